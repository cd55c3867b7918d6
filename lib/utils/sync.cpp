/*
 * Implements a one-shot signal, which wakes waiters and runs subscribed callbacks, and a counter
 * of running work. Copies of a signal share one state: its mutex m guards the flag and the
 * callback list, while a second mutex, running, is held around the callbacks. Where both are held,
 * running is taken before m; the reverse order could deadlock with Raise.
 */
#include "lib/utils/sync.h"

namespace k7 {

struct StopSignal::State {
  std::mutex m;
  // Held while callbacks run, so that a subscription being destroyed on another
  // thread waits for its callback to finish (recursive: a callback may drop one).
  std::recursive_mutex running;
  std::condition_variable cv;
  bool raised = false;
  std::list<std::function<void()>> callbacks;
};

struct StopSignal::Subscription::State {
  std::weak_ptr<StopSignal::State> signal;
  bool active = false;
};

StopSignal::StopSignal() : s_(std::make_shared<State>()) {}

void StopSignal::Raise() const {
  std::lock_guard run(s_->running);
  std::list<std::function<void()>> callbacks;
  {
    std::lock_guard l(s_->m);
    if (s_->raised) return;
    s_->raised = true;
    // Taking the list out lets the callbacks run without m, so they may call IsRaised or OnRaise
    // on this signal without deadlock.
    callbacks.swap(s_->callbacks);
    s_->cv.notify_all();
  }
  for (auto& fn : callbacks) fn();
}

bool StopSignal::IsRaised() const {
  std::lock_guard l(s_->m);
  return s_->raised;
}

bool StopSignal::WaitFor(Duration timeout) const {
  std::unique_lock l(s_->m);
  return s_->cv.wait_for(l, timeout, [&] { return s_->raised; });
}

void StopSignal::Wait() const {
  std::unique_lock l(s_->m);
  s_->cv.wait(l, [&] { return s_->raised; });
}

StopSignal::Subscription StopSignal::OnRaise(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard l(s_->m);
    if (!s_->raised) {
      sub.state_ = std::make_shared<Subscription::State>();
      sub.state_->signal = s_;
      sub.state_->active = true;
      s_->callbacks.push_back(std::move(fn));
      sub.it_ = std::prev(s_->callbacks.end());
      return sub;
    }
  }
  // Runs after m is released; the returned subscription stays empty, so its destructor has nothing
  // to undo.
  fn();
  return sub;
}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old subscription moves into a local, whose destructor unsubscribes it or waits for its
    // running callback when this block ends.
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    it_ = other.it_;
  }
  return *this;
}

StopSignal::Subscription::~Subscription() {
  if (!state_ || !state_->active) return;
  auto signal = state_->signal.lock();
  if (!signal) return;
  {
    std::lock_guard l(signal->m);
    // Until the raise, it_ points into the shared list; afterwards Raise has swapped the nodes
    // into its own list, so nothing may be erased here.
    if (!signal->raised) {
      signal->callbacks.erase(it_);
      return;
    }
  }
  // Raised: the callback ran or is running; wait for it to finish.
  std::lock_guard run(signal->running);
}

LinkedSignal::LinkedSignal(const StopSignal& a, const StopSignal& b) {
  StopSignal s = s_;
  a_ = a.OnRaise([s] { s.Raise(); });
  b_ = b.OnRaise([s] { s.Raise(); });
}

void WaitGroup::Add(int n) {
  std::lock_guard l(m_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return count_ <= 0; });
}

int WaitGroup::Count() {
  std::lock_guard l(m_);
  return count_;
}

}  // namespace k7
