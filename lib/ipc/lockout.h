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

  // Until when the user is locked out, if they are.
  std::optional<Clock::time_point> LockedUntil(std::string_view username);
  struct Verdict {
    Duration delay{0};     // how long the refusal's answer waits
    int failures = 0;      // refused proofs in a row, this one included
    bool locked = false;   // this one locked the user out
  };
  Verdict Refused(std::string_view username);
  // A good proof: the count starts again.
  void Succeeded(std::string_view username);

  void SetOptions(LockoutOptions options);
  const LockoutOptions& options() const { return o_; }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point locked_until{};
  };
  void trim(Clock::time_point now);

  std::mutex mu_;
  LockoutOptions o_;
  std::map<std::string, Entry> users_;  // folded name -> counts
};

// The agent's one limiter.
SignInLimiter& SignInLimits();

}  // namespace k7::ipc
