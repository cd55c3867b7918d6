// The error report: error-level entries arm it; once a day at most, while connected,
// the tails of the log files are sent to the directory.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace k7::logger {

using WallClock = std::chrono::system_clock;

class ErrorReport {
 public:
  void NotifyErrorFired(WallClock::time_point now);
  bool NeedReport(WallClock::time_point now);
  void SetLastErrorSent(WallClock::time_point when);

 private:
  std::mutex mu_;
  std::optional<WallClock::time_point> first_unreported_;
  std::optional<WallClock::time_point> last_sent_;
};

// The process-wide report.
ErrorReport& Report();
inline void NotifyErrorFired() { Report().NotifyErrorFired(WallClock::now()); }
inline bool NeedReport() { return Report().NeedReport(WallClock::now()); }
inline void SetLastErrorSent(WallClock::time_point when) { Report().SetLastErrorSent(when); }

// The last 50 lines of each log file of the folder that exists, by file name.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder);

}  // namespace k7::logger
