/*
 * Decides when an error report is due and gathers the log tails for it. NotifyErrorFired arms the
 * report, NeedReport tests two waits against the given time, and SetLastErrorSent disarms it and
 * starts the daily pause. These three share two optional times under one mutex.
 */
#include "lib/logger/report.h"

#include "platform/fs.h"

namespace k7::logger {

void ErrorReport::NotifyErrorFired(WallClock::time_point now) {
  std::lock_guard l(mu_);
  // Later errors do not move the time; otherwise a steady stream of them would keep the 10 seconds
  // from ever passing.
  if (!first_unreported_) first_unreported_ = now;
}

bool ErrorReport::NeedReport(WallClock::time_point now) {
  using std::chrono::hours;
  using std::chrono::seconds;
  std::lock_guard l(mu_);
  if (!first_unreported_) return false;
  // With a report sent at 12:00 and an error at 13:00, the answer stays false until 12:00 the next
  // day, then is true at once, the 10 seconds being long past.
  if (last_sent_ && now - *last_sent_ < hours(24)) return false;
  return now - *first_unreported_ >= seconds(10);
}

void ErrorReport::SetLastErrorSent(WallClock::time_point when) {
  std::lock_guard l(mu_);
  last_sent_ = when;
  first_unreported_.reset();
}

ErrorReport& Report() {
  static auto* r = new ErrorReport();
  return *r;
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder) {
  static constexpr const char* kFiles[] = {"install.log", "servicectrl.log", "stderr.txt", "service.log", "login.log"};
  constexpr size_t kTail = 50;
  std::map<std::string, std::vector<std::string>> out;
  for (const char* name : kFiles) {
    auto content = platform::ReadFile(folder + "/" + name);
    if (!content.ok()) continue;
    std::vector<std::string_view> pieces;
    std::string_view rest = *content;
    for (;;) {
      auto nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        pieces.push_back(rest);
        break;
      }
      pieces.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    // A final line feed leaves an empty last piece, which counts: "a\nb\n" gives three. With 120
    // pieces, from is 70.
    size_t from = pieces.size() > kTail ? pieces.size() - kTail : 0;
    auto& lines = out[name];
    for (size_t i = from; i < pieces.size(); ++i) {
      // A previous report was logged as an outgoing line; never send it again.
      if (pieces[i].find(">>> [deviceLog]") != std::string_view::npos) {
        lines.emplace_back("[deviceLog] (content)");
      } else {
        lines.emplace_back(TrimSpace(pieces[i]));
      }
    }
  }
  return out;
}

}  // namespace k7::logger
