#include "lib/ipc/lockout.h"

#include <algorithm>

#include "platform/accounts.h"

namespace k7::ipc {

namespace {
std::string keyOf(std::string_view username) { return platform::accounts::FoldCase(username); }
}  // namespace

std::optional<Clock::time_point> SignInLimiter::LockedUntil(std::string_view username) {
  std::lock_guard l(mu_);
  auto it = users_.find(keyOf(username));
  if (it == users_.end() || it->second.locked_until <= Clock::now()) return std::nullopt;
  return it->second.locked_until;
}

SignInLimiter::Verdict SignInLimiter::Refused(std::string_view username) {
  std::lock_guard l(mu_);
  const auto now = Clock::now();
  trim(now);
  Entry& e = users_[keyOf(username)];
  // A lock-out that has run out, or refusals long past, start the count again.
  if ((e.locked_until != Clock::time_point{} && e.locked_until <= now) || now - e.last > o_.forget_after) {
    e.failures = 0;
    e.locked_until = {};
  }
  ++e.failures;
  e.last = now;
  Verdict v;
  v.failures = e.failures;
  const int doublings = std::min(e.failures - 1, 30);
  v.delay = std::min<Duration>(o_.first_delay * (int64_t{1} << doublings), o_.max_delay);
  if (e.failures >= o_.max_failures && e.locked_until <= now) {
    e.locked_until = now + o_.lock_time;
    v.locked = true;
  }
  return v;
}

void SignInLimiter::Succeeded(std::string_view username) {
  std::lock_guard l(mu_);
  users_.erase(keyOf(username));
}

void SignInLimiter::SetOptions(LockoutOptions options) {
  std::lock_guard l(mu_);
  o_ = options;
  users_.clear();
}

void SignInLimiter::trim(Clock::time_point now) {
  if (users_.size() < o_.max_users) return;
  for (auto it = users_.begin(); it != users_.end();) {
    const bool over = it->second.locked_until <= now && now - it->second.last > o_.forget_after;
    it = over ? users_.erase(it) : std::next(it);
  }
  // Still full: the longest quiet ones go, so a flood of made-up names cannot grow it;
  // lock-outs in force go last.
  while (users_.size() >= o_.max_users) {
    auto oldest = std::min_element(users_.begin(), users_.end(), [&](const auto& a, const auto& b) {
      const bool a_locked = a.second.locked_until > now, b_locked = b.second.locked_until > now;
      if (a_locked != b_locked) return !a_locked;
      return a.second.last < b.second.last;
    });
    users_.erase(oldest);
  }
}

SignInLimiter& SignInLimits() {
  static auto* limiter = new SignInLimiter();
  return *limiter;
}

}  // namespace k7::ipc
