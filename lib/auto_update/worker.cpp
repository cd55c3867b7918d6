/*
 * Runs orders one at a time on a thread started by the first Submit. Submit, the thread and the
 * stop callback meet in State, whose order slots and `ending` flag are guarded by `mu`. A newer
 * order waits in `pending` while the one in `running` is told to stop. The job and its report run
 * without the lock, so Submit need not wait for them.
 */
#include "lib/auto_update/worker.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/auto_update/log.h"

namespace k7::auto_update {

struct Worker::State {
  Job job;
  Done done;
  StopSignal stop;  // the service's
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Order> pending, running;
  StopSignal cancel;  // of the order in progress
  bool ending = false;

  void Run() {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return ending || pending.has_value(); });
      // Tested before an order is taken, so one still waiting at the end is never run.
      if (ending) return;
      running = std::move(pending);
      // A moved-from optional still holds a value, so without the reset the loop would run an
      // emptied order.
      pending.reset();
      cancel = StopSignal();
      const Order order = *running;
      const StopSignal order_cancel = cancel;
      l.unlock();
      {
        // Linked and unlinked outside `mu`: unlinking waits for a running stop
        // callback, and the service's stop callback takes `mu`.
        const LinkedSignal order_stop(order_cancel, stop);
        Error err = job(order, order_stop.signal());
        done(order, err);
      }
      l.lock();
      // Cleared only after `done` returns, so WaitIdle cannot report idle before the outcome is
      // told.
      running.reset();
      cv.notify_all();
    }
  }
};

Worker::Worker(Job job, Done done, const StopSignal& stop) : state_(std::make_shared<State>()) {
  state_->job = std::move(job);
  state_->done = std::move(done);
  state_->stop = stop;
  State* s = state_.get();
  on_stop_ = stop.OnRaise([s] {
    std::lock_guard l(s->mu);
    s->ending = true;
    s->cv.notify_all();
  });
}

Worker::~Worker() {
  {
    std::lock_guard l(state_->mu);
    state_->ending = true;
    state_->cancel.Raise();
    state_->cv.notify_all();
  }
  // Joined without `mu`, which Run must take again to finish.
  if (thread_.joinable()) thread_.join();
}

void Worker::Submit(Order order) {
  std::lock_guard l(state_->mu);
  if (state_->ending) return;
  // A repeat is dropped only if nothing waits: with A running and B waiting, a new A replaces B,
  // because the running A was already told to stop.
  if (state_->running && *state_->running == order && !state_->pending) {
    Log().Info("deviceUpgrade to build '{}' is in progress already", order.build_number);
    return;
  }
  if (state_->running) {
    Log().Info("deviceUpgrade to build '{}' ends the one to build '{}' in progress", order.build_number,
               state_->running->build_number);
    state_->cancel.Raise();
  }
  state_->pending = std::move(order);
  if (!thread_.joinable()) thread_ = std::thread([s = state_] { s->Run(); });
  state_->cv.notify_all();
}

bool Worker::WaitIdle(Duration timeout) {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return !state_->pending && !state_->running; });
}

}  // namespace k7::auto_update
