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
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/utils/error.h"

namespace k7::logger {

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
  std::source_location loc;
  template <class S>
  consteval Format(const S& s, std::source_location l = std::source_location::current())  // NOLINT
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
  void Write(Level level, std::string_view msg, const std::source_location& loc);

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

// Parses a levels file: "component=level" lines, later lines winning.
std::vector<std::pair<std::string, int>> ParseLevels(std::string_view content);

// The text of one entry without the line end, as written to the file.
std::string FormatEntry(Level level, std::string_view msg, const std::source_location& loc);
// "func" of an entry: the bare name of the calling function.
std::string_view FunctionName(std::string_view full);

// Every formatted entry (with its line end) is also handed to this observer;
// tests use it to read what was logged. Pass nullptr to remove.
using Observer = std::function<void(std::string_view component, Level level, std::string_view line)>;
void SetObserver(Observer observer);

}  // namespace k7::logger
