// Concurrency building blocks shared by every thread of the agent: a one-shot stop
// signal, a counter of running work and small queues (capacity 0 is a hand-over that
// completes only when the receiver takes the value). Every wait can also end on a
// stop signal or a time-out, so no thread of the agent blocks without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace k7 {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// An in-process mutex that can also be tried for a while. Built on a condition
// variable rather than std::timed_mutex, whose timed lock thread checkers do not see.
class Mutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      held_ = false;
    }
    cv_.notify_one();
  }
  bool TryLock(Duration timeout) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, timeout, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A one-shot signal. Copies share the same signal; it is never lowered again.
class StopSignal {
 public:
  StopSignal();

  void Raise() const;
  bool IsRaised() const;
  // Waits until the signal is raised or `timeout` passes; true when raised.
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // Runs `fn` once when the signal is raised (at once if it already is) for as
  // long as the returned subscription lives.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class StopSignal;
    struct State;
    std::shared_ptr<State> state_;
    std::list<std::function<void()>>::iterator it_;
  };
  [[nodiscard]] Subscription OnRaise(std::function<void()> fn) const;

  friend class LinkedSignal;

 private:
  struct State;
  std::shared_ptr<State> s_;
  friend struct Subscription::State;
};

// A signal of its own that is also raised when either parent is raised. The link
// lasts as long as this object, so a long-lived parent collects no stale callbacks.
class LinkedSignal {
 public:
  LinkedSignal(const StopSignal& a, const StopSignal& b);
  const StopSignal& signal() const { return s_; }

 private:
  StopSignal s_;
  StopSignal::Subscription a_, b_;
};

// Counts running work; Wait returns when the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True when the count reached zero within `timeout`.
  bool WaitFor(Duration timeout);
  int Count();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

enum class ChanStatus { kOk, kTimeout, kStopped, kClosed };

// A queue of bounded capacity. Capacity 0 is a hand-over: Send returns only once a
// receiver has taken the value (or the send gave up, and then the value is withdrawn).
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ChanStatus Send(T value, const StopSignal* stop = nullptr, std::optional<Duration> timeout = {}) {
    // Subscribed before locking: the subscription must outlive the lock (a running
    // stop callback takes the lock).
    Subscription sub = Watch(stop);
    std::unique_lock l(m_);
    const auto deadline = Deadline(timeout);
    if (capacity_ > 0) {
      if (!WaitUntil(l, stop, deadline, [&] { return closed_ || queue_.size() < capacity_; }))
        return GaveUp(stop);
      if (closed_) return ChanStatus::kClosed;
      queue_.push_back(std::move(value));
      cv_.notify_all();
      return ChanStatus::kOk;
    }
    // Hand-over: wait for the single slot, offer the value, wait until it is taken.
    if (!WaitUntil(l, stop, deadline, [&] { return closed_ || !slot_.has_value(); })) return GaveUp(stop);
    if (closed_) return ChanStatus::kClosed;
    const uint64_t ticket = ++next_ticket_;
    slot_.emplace(std::move(value));
    slot_ticket_ = ticket;
    cv_.notify_all();
    if (WaitUntil(l, stop, deadline, [&] { return taken_ >= ticket || closed_; })) {
      if (taken_ >= ticket) return ChanStatus::kOk;
    } else if (taken_ >= ticket) {
      return ChanStatus::kOk;
    }
    slot_.reset();  // not taken: withdraw the offer
    cv_.notify_all();
    return closed_ ? ChanStatus::kClosed : GaveUp(stop);
  }

  ChanStatus Receive(T& out, const StopSignal* stop = nullptr, std::optional<Duration> timeout = {}) {
    Subscription sub = Watch(stop);
    std::unique_lock l(m_);
    const auto deadline = Deadline(timeout);
    auto ready = [&] { return closed_ || !queue_.empty() || slot_.has_value(); };
    if (!WaitUntil(l, stop, deadline, ready)) return GaveUp(stop);
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
    } else if (slot_.has_value()) {
      out = std::move(*slot_);
      slot_.reset();
      taken_ = slot_ticket_;
    } else {
      return ChanStatus::kClosed;
    }
    cv_.notify_all();
    return ChanStatus::kOk;
  }

  // Wakes every waiter; later sends fail, receives drain what is queued.
  void Close() {
    std::lock_guard l(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  using Subscription = StopSignal::Subscription;
  using TimePoint = Clock::time_point;

  Subscription Watch(const StopSignal* stop) {
    if (!stop) return {};
    // Take the lock in the callback so that a raise cannot slip between a waiter's
    // check and its sleep.
    return stop->OnRaise([this] {
      std::lock_guard l(m_);
      cv_.notify_all();
    });
  }
  static std::optional<TimePoint> Deadline(std::optional<Duration> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
  }
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& l, const StopSignal* stop, std::optional<TimePoint> deadline,
                 Pred pred) {
    for (;;) {
      if (pred()) return true;
      if (stop && stop->IsRaised()) return false;
      if (deadline) {
        if (Clock::now() >= *deadline) return false;
        cv_.wait_until(l, *deadline);
      } else {
        cv_.wait(l);
      }
    }
  }
  static ChanStatus GaveUp(const StopSignal* stop) {
    return stop && stop->IsRaised() ? ChanStatus::kStopped : ChanStatus::kTimeout;
  }

  const size_t capacity_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::optional<T> slot_;
  uint64_t slot_ticket_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace k7
