// The component loggers of the client code compiled into the module (lib_ipc,
// lib_srp) write to syslog: the agent's realisation writes to standard output until
// it is bound to the agent's log file, and standard output belongs to the calling
// program (the terminal, under login).
#include <fmt/format.h>
#include <security/pam_ext.h>
#include <syslog.h>

#include <memory>
#include <mutex>
#include <vector>

#include "lib/logger/logger.h"
#include "pam/syslog.h"

namespace k7::pam {

namespace {

struct Target {
  pam_handle_t* pamh = nullptr;
  bool debug = false;
};
thread_local Target current;

}  // namespace

ScopedLog::ScopedLog(pam_handle_t* pamh, bool debug) { current = Target{pamh, debug}; }
ScopedLog::~ScopedLog() { current = Target{}; }

std::string Printable(std::string_view text, size_t max, bool backslashes) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    if (c == '\\' && backslashes) {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Syslog(int priority, std::string_view text) {
  if (priority == LOG_DEBUG && !current.debug) return;
  // Names in the text are already escaped by whoever put them there.
  const std::string line = Printable(text, 1024, false);
  if (current.pamh != nullptr) {
    pam_syslog(current.pamh, priority, "%s", line.c_str());
  } else {
    syslog(LOG_AUTHPRIV | priority, "pam_k7: %s", line.c_str());
  }
}

}  // namespace k7::pam

namespace k7::logger {

namespace {

int priorityOf(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal: return LOG_CRIT;
    case Level::kError: return LOG_ERR;
    case Level::kWarning: return LOG_WARNING;
    default: return LOG_DEBUG;  // the client's progress is of interest only when debugging
  }
}

}  // namespace

Logger::Logger(std::string component) : component_(std::move(component)) {}

std::string Logger::path() const { return {}; }

void Logger::Bind(const std::string&, std::shared_ptr<Sink>) {}

void Logger::Write(Level level, std::string_view msg, const SourceLocation&) {
  pam::Syslog(priorityOf(level), fmt::format("{}: {}", component_, msg));
}

Logger& Get(std::string_view component) {
  // Destroyed when the module is unloaded, together with all code that could use them.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Logger>> loggers;
  std::lock_guard l(mu);
  for (auto& lg : loggers) {
    if (lg->component() == component) return *lg;
  }
  loggers.push_back(std::make_unique<Logger>(std::string(component)));
  return *loggers.back();
}

}  // namespace k7::logger
