/*
 * Formats log entries as key=value lines and routes each to its logger's sink, with copies for an
 * observer and, from warning up, for a console. One process-wide registry owns the loggers, the
 * binding in force, the observer and the console. A binding is applied to the loggers that exist
 * and then kept, so that Get can apply it to those created later. The registry, the observer, the
 * console and each logger have a mutex of their own, so writing an entry does not wait for the
 * registry's.
 */
#include "lib/logger/logger.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "lib/logger/report.h"
#include "lib/logger/stderr_file.h"
#include "lib/logger/writer.h"
#include "lib/utils/config.h"
#include "platform/fs.h"
#include "platform/local_time.h"

namespace k7::logger {
namespace {

struct Binding {
  std::string log_path;
  std::map<std::string, int, std::less<>> levels;
  // Tools: standard error at this level for every logger (-1: nothing) instead of a file.
  bool to_stderr = false;
  // -1 lies below kPanic (0), so Enabled refuses even a panic entry.
  int stderr_level = -1;
};

// Standard error, for the tools' --verbose.
class StderrSink : public Sink {
 public:
  Error Write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size()) {
      return Error::New("write to standard error failed");
    }
    return {};
  }
};

// The mutex is held across the write, so lines from different loggers do not mix and SetConsole
// cannot replace the file halfway through one.
struct Console {
  std::mutex mu;
  platform::File file;
  bool journal = false;
};

struct Registry {
  std::mutex mu;
  // Held by pointer, so the references Get returns stay valid when the vector grows.
  std::vector<std::unique_ptr<Logger>> loggers;  // creation order
  // Empty until the first binding; a logger created before that keeps its initial sink and level.
  std::optional<Binding> binding;
  std::mutex observer_mu;
  Observer observer;
  Console console;
};

Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static objects
  return *r;
}

// An empty value counts as needing quotes, so it shows as "" instead of leaving nothing after the
// equals sign.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out += v;
    return;
  }
  out += '"';
  // Unsigned, so bytes from 0x80 up do not compare as below 0x20; the parts of a UTF-8 character
  // pass through unescaped.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string LocalTimeRFC3339() {
  const auto local = platform::LocalTimeOf(std::time(nullptr));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.tm);
  long off = local.utc_offset;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // For an offset of -12600 seconds the sign is '-', 12600 / 3600 gives 3 and 3600 goes into the
  // remainder 1800 / 60 as 30: "-03:30".
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::shared_ptr<Sink> SinkFor(const std::string& path) {
  return std::make_shared<CRLFSink>(WriterFor(path));
}

void ApplyBinding(Logger& l, const Binding& b) {
  if (b.to_stderr) {
    l.SetLevel(static_cast<Level>(b.stderr_level));
    l.Bind("", std::make_shared<StderrSink>());
    return;
  }
  auto it = b.levels.find(l.component());
  l.SetLevel(static_cast<Level>(it != b.levels.end() ? it->second : static_cast<int>(Level::kInfo)));
  // A logger that already has a path keeps it, and a later binding then changes only its level.
  // Binding to standard error empties the path.
  std::string path = l.path().empty() ? b.log_path : l.path();
  l.Bind(path, SinkFor(path));
}

}  // namespace

std::string_view FunctionName(std::string_view full) {
  // "void k7::service::Program::run()" -> "run";
  // "k7::service::Program::Start()::<lambda()>" -> "Start".
  auto paren = full.find('(');
  // The argument list goes first, because its types may contain the spaces and "::" that the next
  // cuts search for from the right.
  if (paren != std::string_view::npos) full = full.substr(0, paren);
  auto space = full.rfind(' ');
  if (space != std::string_view::npos) full = full.substr(space + 1);
  auto colon = full.rfind("::");
  if (colon != std::string_view::npos) full = full.substr(colon + 2);
  auto tmpl = full.find('<');
  // A name that begins with '<' is kept, as cutting there would leave nothing.
  if (tmpl != std::string_view::npos && tmpl > 0) full = full.substr(0, tmpl);
  return full;
}

std::string FormatEntry(Level level, std::string_view msg, const SourceLocation& loc) {
  std::string out;
  out.reserve(msg.size() + 128);
  out += "time=";
  AppendValue(out, LocalTimeRFC3339());
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  out += " func=";
  AppendValue(out, FunctionName(loc.function_name()));
  out += " file=";
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  // The colon is not a plain character, so the value comes out quoted, as in file="server.cpp:88".
  AppendValue(out, fmt::format("{}:{}", file, loc.line()));
  return out;
}

Logger::Logger(std::string component) : component_(std::move(component)), sink_(std::make_shared<StdoutSink>()) {}

std::string Logger::path() const {
  std::lock_guard l(mu_);
  return path_;
}

// Path and sink change under the lock that Write holds while writing, so an entry goes whole to
// either the old sink or the new one.
void Logger::Bind(const std::string& path, std::shared_ptr<Sink> sink) {
  std::lock_guard l(mu_);
  path_ = path;
  sink_ = std::move(sink);
}

// Does not check the level itself: the logging templates call Enabled first, and a direct caller
// has to do the same.
void Logger::Write(Level level, std::string_view msg, const SourceLocation& loc) {
  std::string line = FormatEntry(level, msg, loc);
  line += '\n';
  // The hook sees every entry the logger writes, up to debug.
  if (level <= Level::kError) NotifyErrorFired();
  {
    Registry& r = Reg();
    std::lock_guard l(r.observer_mu);
    // Runs with observer_mu held, so an observer must neither log an entry nor call SetObserver:
    // either would lock the same mutex again.
    if (r.observer) r.observer(component_, level, line);
  }
  if (level <= Level::kWarning) ToConsole(level, msg);
  k7::Error err;
  {
    std::lock_guard l(mu_);
    err = sink_->Write(line);
  }
  // Reported after mu_ is released, so other threads can use this logger meanwhile.
  if (err) WriteStderrFile(fmt::format("Failed to write to log, {}", err));  // the writer ends the line
}

// Search, creation and binding happen under one lock, so two threads asking for the same new name
// get the same logger, and no new logger misses a binding being set.
Logger& Get(std::string_view component) {
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  for (auto& lg : r.loggers) {
    if (lg->component() == component) return *lg;
  }
  r.loggers.push_back(std::make_unique<Logger>(std::string(component)));
  Logger& lg = *r.loggers.back();
  if (r.binding) ApplyBinding(lg, *r.binding);
  return lg;
}

// "lib_db=5" yields ("lib_db", 5), while a line such as "a=b=5" is skipped. Duplicates are all
// returned in file order; the caller lets the last one win.
std::vector<std::pair<std::string, int>> ParseLevels(std::string_view content) {
  std::vector<std::pair<std::string, int>> out;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Exactly one "=", then an optional sign and decimal digits, nothing else.
    auto eq = line.find('=');
    if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos) {
      int64_t level = 0;
      // A number beyond 64 bits is unusable; within, any level past the ends means the same as the end.
      if (utils::ParseDecimal(line.substr(eq + 1), level)) {
        // 5000000000 fits 64 bits but not an int, so it becomes INT_MAX, which enables every level
        // just the same.
        out.emplace_back(std::string(line.substr(0, eq)), static_cast<int>(std::clamp<int64_t>(level, INT_MIN, INT_MAX)));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& levels_path) {
  Binding b;
  b.log_path = log_path;
  // If the file cannot be read, the map stays empty and each logger gets the info level.
  if (auto content = platform::ReadFile(levels_path); content.ok()) {
    for (auto& [name, level] : ParseLevels(*content)) b.levels[name] = level;
  }
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  for (auto& lg : r.loggers) ApplyBinding(*lg, b);
  // Stored under the same lock as the loop above, and only after it, since the move empties b.
  r.binding = std::move(b);
}

void UseStandardError(std::optional<Level> level) {
  Binding b;
  b.to_stderr = true;
  b.stderr_level = level ? static_cast<int>(*level) : -1;
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  for (auto& lg : r.loggers) ApplyBinding(*lg, b);
  r.binding = std::move(b);
}

void SetConsole(platform::File file, bool journal) {
  Console& c = Reg().console;
  std::lock_guard l(c.mu);
  c.file = std::move(file);
  c.journal = journal;
}

void ToConsole(Level level, std::string_view text) {
  Console& c = Reg().console;
  std::lock_guard l(c.mu);
  if (!c.file.is_open()) return;
  // syslog priorities: 2 critical, 3 error, 4 warning, 6 informational.
  int priority = 6;
  if (level <= Level::kFatal) priority = 2;
  else if (level == Level::kError) priority = 3;
  else if (level == Level::kWarning) priority = 4;
  // A warning "disk full" becomes "<4>disk full" for the journal and "warning: disk full"
  // otherwise.
  std::string line = c.journal ? fmt::format("<{}>", priority) : fmt::format("{}: ", LevelName(level));
  // One entry, one line: the journal would split it at every line feed.
  for (char ch : text) line += (ch == '\n' || ch == '\r') ? ' ' : ch;
  line += '\n';
  (void)c.file.Write(line);
}

// Waits for a running observer call to finish, so once this returns the previous observer is no
// longer in use.
void SetObserver(Observer observer) {
  Registry& r = Reg();
  std::lock_guard l(r.observer_mu);
  r.observer = std::move(observer);
}

}  // namespace k7::logger
