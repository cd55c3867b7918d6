// The console of a command-line tool: echo is switched off with the console mode for
// as long as the password is typed, and restored on every path.
#include <windows.h>

#include <iostream>

#include "tools/signin/terminal.h"

namespace k7::signin {

Result<std::string> ReadPassword(const std::string& prompt) {
  std::string line;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD old = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &old)) {
    // No console (a pipe in a script): the line as it is, without a Windows line end.
    if (!std::getline(std::cin, line)) return Error::New("no password on standard input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::cerr << prompt << std::flush;
  if (!::SetConsoleMode(in, old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    return Errorf("console: error {}", ::GetLastError());
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  ::SetConsoleMode(in, old);
  std::cerr << std::endl;
  if (!ok) return Error::New("no password typed");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace k7::signin
