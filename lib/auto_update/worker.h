// Upgrade orders carried out on a thread of their own: a download can take long, and
// meanwhile the directory's other messages (a user disabled, a device removed) must
// still be handled at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::auto_update {

// The six fields of a "deviceUpgrade" order.
struct Order {
  std::string major, minor, hotfix, build_number, url, checksum;
  bool operator==(const Order&) const = default;
};

class Worker {
 public:
  // Carries out one order; `stop` is raised when the order is to end early.
  using Job = std::function<Error(const Order&, const StopSignal& stop)>;
  // Told the outcome of each order carried out, on the worker's thread.
  using Done = std::function<void(const Order&, const Error&)>;

  // `stop` (the service stop signal) ends the worker and the order in progress. The
  // thread starts with the first order.
  Worker(Job job, Done done, const StopSignal& stop);
  // Ends the order in progress and waits for the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands an order over and returns at once. The same order as the one in progress is
  // dropped (the directory repeats orders); any other ends the one in progress and
  // runs next, so the directory's latest word counts. At most one order waits.
  void Submit(Order order);
  // True once no order waits or runs, within `timeout`.
  bool WaitIdle(Duration timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
  StopSignal::Subscription on_stop_;
  std::thread thread_;
};

}  // namespace k7::auto_update
