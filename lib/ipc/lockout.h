// Online guessing: each refused proof of a user makes the next answer wait longer, and
// after a few in a row the user may not sign in at all for a while, whatever the
// password. The counts live in the agent's memory only (a restart clears them), so no
// file that a local user can reach resets or fills them; users are told apart by
// their name under the account-name rule (case-insensitive).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/utils/sync.h"

namespace k7::ipc {

struct LockoutOptions {
  // Refused proofs in a row that lock the user out.
  int max_failures = 5;
  // How long a lock-out lasts.
  Duration lock_time = std::chrono::minutes(5);
  // The answer to the n-th refused proof in a row waits first_delay * 2^(n-1), at most
  // max_delay.
  Duration first_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(8);
  // A refused proof older than this no longer counts.
  Duration forget_after = std::chrono::minutes(15);
  // Users tracked at most; the oldest are forgotten beyond it.
  size_t max_users = 10000;
};

class SignInLimiter {
 public:
  explicit SignInLimiter(LockoutOptions options = {}) : o_(options) {}

  struct Verdict {
    Duration delay{0};     // how long the refusal's answer waits
    int failures = 0;      // refused proofs in a row, this one included
    bool locked = false;   // this one locked the user out
  };

  // One sign-in of a user from its start to the proof. Attempts under way count with
  // the refusals before them, so attempts run side by side test no more passwords than
  // the lock-out allows. One that ends neither refused nor proved only stops counting.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept : limiter_(std::exchange(o.limiter_, nullptr)), key_(std::move(o.key_)) {}
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // A refused proof: counted, and perhaps the lock-out.
    Verdict Refused();
    // A good proof: the count starts again (a lock-out in force stays).
    void Succeeded();

   private:
    friend class SignInLimiter;
    Attempt(SignInLimiter* limiter, std::string key) : limiter_(limiter), key_(std::move(key)) {}
    SignInLimiter* limiter_;
    std::string key_;
  };
  // None while the user is locked out, or while as many attempts are under way as
  // refusals are left before the lock-out.
  std::optional<Attempt> Begin(std::string_view username);

  // Until when the user is locked out, if they are.
  std::optional<Clock::time_point> LockedUntil(std::string_view username);

  void SetOptions(LockoutOptions options);
  const LockoutOptions& options() const { return o_; }

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;
    Clock::time_point last{};
    Clock::time_point locked_until{};
  };
  enum class End { kRefused, kSucceeded, kNeither };
  Verdict end(const std::string& key, End how);
  // A lock-out that has run out, or refusals long past, start the count again.
  void expire(Entry& e, Clock::time_point now) const;
  void trim(Clock::time_point now);

  std::mutex mu_;
  LockoutOptions o_;
  std::map<std::string, Entry> users_;  // folded name -> counts
};

// The agent's one limiter.
SignInLimiter& SignInLimits();

}  // namespace k7::ipc
