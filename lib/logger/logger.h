// Component loggers. Every module logs through its own named logger; at start-up all
// of them are bound to one rotating file with CR LF line ends, each at the level the
// levels file gives it. Until then they write to standard output.
//
//   logger::Get("lib_db").Info("Unable to open {} ({})", path, err);
//
// Lines: time=... level=... msg=... func=... file=name.cpp:line
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "lib/utils/error.h"
#include "platform/fs.h"

namespace k7::logger {

// The place of a call. clang 14 over libstdc++ 12 has no std::source_location (the
// library needs a builtin that compiler lacks); its older builtins give the same facts,
// except that a lambda's function is "operator()".
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                          uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
};
#endif

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// Header-only, so that the sign-in module's own logger shares it.
constexpr std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

// A format text checked at compile time, with the place of the call.
template <class... Args>
struct Format {
  fmt::format_string<Args...> text;
  SourceLocation loc;
  template <class S>
  consteval Format(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
};

class Sink;

class Logger {
 public:
  explicit Logger(std::string component);

  const std::string& component() const { return component_; }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(std::memory_order_relaxed); }
  std::string path() const;

  template <class... Args>
  void Log(Level level, Format<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(level)) return;
    Write(level, fmt::vformat(f.text, fmt::make_format_args(args...)), f.loc);
  }
#define K7_LOGGER_LEVEL(Name, L)                                              \
  template <class... Args>                                                    \
  void Name(Format<std::type_identity_t<Args>...> f, Args&&... args) {        \
    if (!Enabled(L)) return;                                                  \
    Write(L, fmt::vformat(f.text, fmt::make_format_args(args...)), f.loc);    \
  }
  K7_LOGGER_LEVEL(Panic, Level::kPanic)
  K7_LOGGER_LEVEL(Fatal, Level::kFatal)
  K7_LOGGER_LEVEL(Error, Level::kError)
  K7_LOGGER_LEVEL(Warn, Level::kWarning)
  K7_LOGGER_LEVEL(Info, Level::kInfo)
  K7_LOGGER_LEVEL(Debug, Level::kDebug)
  K7_LOGGER_LEVEL(Trace, Level::kTrace)
#undef K7_LOGGER_LEVEL

  // Writes one entry that is already formatted.
  void Write(Level level, std::string_view msg, const SourceLocation& loc);

  // Binding (used by ResetLogPathAndLogLevel).
  void Bind(const std::string& path, std::shared_ptr<Sink> sink);

 private:
  std::string component_;
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  mutable std::mutex mu_;  // the engine's output lock
  std::string path_;
  std::shared_ptr<Sink> sink_;
};

// The component logger of that name, created on first use. A logger created after
// ResetLogPathAndLogLevel is bound at once like the others.
Logger& Get(std::string_view component);

// Binds every component logger to `log_path`, at the level of `levels_path`.
void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& levels_path);

// Command-line tools: every component logger, those made later included, writes to
// standard error up to `level`; with none, the loggers write nothing (a tool's own
// output is what its user reads; --verbose asks for the lines).
void UseStandardError(std::optional<Level> level);

// The service's console beside its log file (Linux: standard error, which systemd
// takes into the journal): warnings and errors are also written there, one line each
// with the message alone. `journal`: each line starts with the journal's "<N>"
// priority. An unopened file turns it off.
void SetConsole(platform::File file, bool journal);
// A line for the console alone: what an administrator should do about a failure the
// log file records in its own words.
void ToConsole(Level level, std::string_view text);

// Parses a levels file: "component=level" lines, later lines winning.
std::vector<std::pair<std::string, int>> ParseLevels(std::string_view content);

// The text of one entry without the line end, as written to the file.
std::string FormatEntry(Level level, std::string_view msg, const SourceLocation& loc);
// "func" of an entry: the bare name of the calling function.
std::string_view FunctionName(std::string_view full);

// Every formatted entry (with its line end) is also handed to this observer;
// tests use it to read what was logged. Pass nullptr to remove.
using Observer = std::function<void(std::string_view component, Level level, std::string_view line)>;
void SetObserver(Observer observer);

}  // namespace k7::logger
