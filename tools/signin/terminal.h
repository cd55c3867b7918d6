// Reading a password from the terminal without showing it.
#pragma once

#include <string>

#include "lib/utils/error.h"

namespace k7::signin {

// Prints `prompt` to standard error and reads one line from the terminal with echo
// off. When standard input is no terminal (a pipe in a script), the line is read
// from it as it is. The line end is not part of the result.
Result<std::string> ReadPassword(const std::string& prompt);

}  // namespace k7::signin
