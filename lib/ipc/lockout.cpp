/*
 * Limits password guessing by keeping, per folded user name, the refusals in a row, the attempts
 * under way and any lock-out. Begin admits an attempt and counts it; the attempt then reports its
 * outcome once, through end, which updates the entry and works out the delay. The map is guarded
 * by one mutex, which expire and trim expect their caller to hold.
 */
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

void SignInLimiter::expire(Entry& e, Clock::time_point now) const {
  // A zero locked_until means no lock-out. Without that test it would count as one that has run
  // out, and the failures would be cleared on every call.
  if ((e.locked_until != Clock::time_point{} && e.locked_until <= now) ||
      (e.failures > 0 && now - e.last > o_.forget_after)) {
    e.failures = 0;
    e.locked_until = {};
  }
}

std::optional<SignInLimiter::Attempt> SignInLimiter::Begin(std::string_view username) {
  std::lock_guard l(mu_);
  const auto now = Clock::now();
  // Runs before the entry is created, since a new entry has no attempt under way yet and could
  // itself be dropped.
  trim(now);
  std::string key = keyOf(username);
  Entry& e = users_[key];
  expire(e, now);
  // With a limit of 5, 3 refusals and 1 attempt under way admit another; 3 and 2 do not.
  if (e.locked_until > now || e.failures + e.in_flight >= o_.max_failures) {
    if (e.failures == 0 && e.in_flight == 0) users_.erase(key);
    return std::nullopt;
  }
  ++e.in_flight;
  return Attempt(this, std::move(key));
}

SignInLimiter::Verdict SignInLimiter::end(const std::string& key, End how) {
  std::lock_guard l(mu_);
  const auto now = Clock::now();
  Verdict v;
  auto it = users_.find(key);
  // SetOptions clears the map, so an attempt begun before it may find no entry; it then gets an
  // empty verdict.
  if (it == users_.end()) return v;
  Entry& e = it->second;
  if (e.in_flight > 0) --e.in_flight;
  expire(e, now);
  if (how == End::kRefused) {
    ++e.failures;
    e.last = now;
    v.failures = e.failures;
    // By default refusals 1 to 4 wait 1, 2, 4 and 8 s, and the fifth would wait 16 s but is capped
    // at 8. The bound of 30 keeps the shift within 64 bits.
    const int doublings = std::min(e.failures - 1, 30);
    v.delay = std::min<Duration>(o_.first_delay * (int64_t{1} << doublings), o_.max_delay);
    // A refusal during a lock-out is counted but does not extend it.
    if (e.failures >= o_.max_failures && e.locked_until <= now) {
      e.locked_until = now + o_.lock_time;
      v.locked = true;
    }
  } else if (how == End::kSucceeded && e.locked_until <= now) {
    e.failures = 0;
  }
  if (e.failures == 0 && e.in_flight == 0 && e.locked_until <= now) users_.erase(it);
  return v;
}

SignInLimiter::Attempt::~Attempt() {
  if (limiter_) (void)limiter_->end(key_, End::kNeither);
}

SignInLimiter::Verdict SignInLimiter::Attempt::Refused() {
  // Clearing the pointer first makes the outcome count once: a second call or the destructor then
  // does nothing.
  auto* l = std::exchange(limiter_, nullptr);
  return l ? l->end(key_, End::kRefused) : Verdict{};
}

void SignInLimiter::Attempt::Succeeded() {
  if (auto* l = std::exchange(limiter_, nullptr)) (void)l->end(key_, End::kSucceeded);
}

void SignInLimiter::SetOptions(LockoutOptions options) {
  std::lock_guard l(mu_);
  o_ = options;
  users_.clear();
}

void SignInLimiter::trim(Clock::time_point now) {
  if (users_.size() < o_.max_users) return;
  for (auto it = users_.begin(); it != users_.end();) {
    const bool over = it->second.in_flight == 0 && it->second.locked_until <= now &&
                      now - it->second.last > o_.forget_after;
    it = over ? users_.erase(it) : std::next(it);
  }
  // Still full: the longest quiet ones go, so a flood of made-up names cannot grow it;
  // lock-outs in force go last, attempts under way never.
  auto keep = [&](const Entry& e) { return e.in_flight > 0 ? 2 : e.locked_until > now ? 1 : 0; };
  // Stops one below the limit, leaving room for the entry Begin is about to add.
  while (users_.size() >= o_.max_users) {
    auto oldest = std::min_element(users_.begin(), users_.end(), [&](const auto& a, const auto& b) {
      if (keep(a.second) != keep(b.second)) return keep(a.second) < keep(b.second);
      return a.second.last < b.second.last;
    });
    // If even the lowest-ranked entry has an attempt under way, they all do, and the map may
    // outgrow the limit.
    if (keep(oldest->second) == 2) break;
    users_.erase(oldest);
  }
}

SignInLimiter& SignInLimits() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* limiter = new SignInLimiter();
  return *limiter;
}

}  // namespace k7::ipc
