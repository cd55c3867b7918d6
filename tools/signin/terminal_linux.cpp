// The terminal of a command-line tool: echo is switched off with termios for as long
// as the password is typed, and restored on every path.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "tools/signin/terminal.h"

namespace k7::signin {

Result<std::string> ReadPassword(const std::string& prompt) {
  std::string line;
  if (!::isatty(STDIN_FILENO)) {
    if (!std::getline(std::cin, line)) return Error::New("no password on standard input");
    return line;
  }
  std::cerr << prompt << std::flush;
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return Errorf("terminal: {}", std::strerror(errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return Errorf("terminal: {}", std::strerror(errno));
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  if (!ok) return Error::New("no password typed");
  return line;
}

}  // namespace k7::signin
