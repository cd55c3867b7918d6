// The module's log: syslog lines through the PAM handle of the call in progress
// (facility authpriv, tagged with the calling program and the service).
#pragma once

#include <security/pam_modules.h>

#include <string>
#include <string_view>

namespace k7::pam {

// While it lives, log lines of this thread go through `pamh`; debug lines only with
// `debug`.
class ScopedLog {
 public:
  ScopedLog(pam_handle_t* pamh, bool debug);
  ~ScopedLog();
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;
};

// One line at a syslog priority (LOG_ERR, LOG_INFO, ...); LOG_DEBUG lines only when
// debugging. Control characters and bytes above 0x7e are shown as \xNN, so no text
// can forge a line.
void Syslog(int priority, std::string_view text);

// `text` with control characters and bytes above 0x7e as \xNN, cut to `max` bytes
// (for names a caller hands us). With `backslashes`, a backslash shows as \\, so
// that the escaped text reads back unambiguously.
std::string Printable(std::string_view text, size_t max = 64, bool backslashes = true);

}  // namespace k7::pam
