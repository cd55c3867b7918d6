// The standard-error file of the service: start markers, logging failures, crash reports.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace k7::logger {

// Opens (appending) the file, writes the start marker and makes it the process's
// standard error.
Error InitStdErrFile(const std::string& path);
// Appends the text and CR LF to the standard-error file (standard error before
// InitStdErrFile).
void WriteStderrFile(std::string_view text);

}  // namespace k7::logger
