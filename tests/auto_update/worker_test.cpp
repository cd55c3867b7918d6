// The upgrade worker: orders carried out on its own thread, repeats dropped, the latest
// order winning, the stop ending the order in progress.
#include "lib/auto_update/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/support/support.h"

namespace k7::auto_update {
namespace {

using namespace std::chrono_literals;

Order Build(const std::string& build) { return Order{"1", "0", "0", build, "https://dl/" + build + ".msi", "00"}; }

// A job that runs until released or stopped (or, `stubborn`, until released only), and
// records what happened to each order.
class Jobs {
 public:
  explicit Jobs(bool stubborn = false) : stubborn_(stubborn) {}
  Worker::Job job() {
    return [this](const Order& o, const StopSignal& stop) {
      {
        std::lock_guard l(mu_);
        started_.push_back(o.build_number);
      }
      while (!(stop.IsRaised() && !stubborn_) && !release_.WaitFor(5ms)) {
      }
      return stop.IsRaised() ? Error::New("stopped") : Error();
    };
  }
  Worker::Done done() {
    return [this](const Order& o, const Error& err) {
      std::lock_guard l(mu_);
      outcomes_.push_back(o.build_number + (err ? " " + err.message() : " ok"));
    };
  }
  std::vector<std::string> started() const {
    std::lock_guard l(mu_);
    return started_;
  }
  std::vector<std::string> outcomes() const {
    std::lock_guard l(mu_);
    return outcomes_;
  }
  bool WaitStarted(size_t n) const {
    return k7test::Eventually([&] { return started().size() >= n; }, 10s);
  }
  void Release() { release_.Raise(); }

 private:
  const bool stubborn_;
  mutable std::mutex mu_;
  std::vector<std::string> started_, outcomes_;
  StopSignal release_;
};

class UpgradeWorker : public ::testing::Test {
 protected:
  Jobs jobs;
  StopSignal service;
  Worker w{jobs.job(), jobs.done(), service};
};

TEST_F(UpgradeWorker, CarriesOrdersOutOnItsOwnThread) {
  EXPECT_TRUE(w.WaitIdle(0ms));
  const auto start = Clock::now();
  w.Submit(Build("303"));
  EXPECT_LT(Clock::now() - start, 1s) << "Submit waited for the order";
  ASSERT_TRUE(jobs.WaitStarted(1));
  EXPECT_FALSE(w.WaitIdle(50ms));
  // The same order again, while it runs: dropped.
  w.Submit(Build("303"));
  jobs.Release();
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_EQ(jobs.started(), std::vector<std::string>{"303"});
  EXPECT_EQ(jobs.outcomes(), std::vector<std::string>{"303 ok"});
  // Once done, the same order is carried out again.
  w.Submit(Build("303"));
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_EQ(jobs.outcomes(), (std::vector<std::string>{"303 ok", "303 ok"}));
}

TEST_F(UpgradeWorker, TheLatestOrderEndsTheOneInProgress) {
  w.Submit(Build("303"));
  ASSERT_TRUE(jobs.WaitStarted(1));
  w.Submit(Build("304"));
  ASSERT_TRUE(jobs.WaitStarted(2));
  w.Submit(Build("305"));
  ASSERT_TRUE(jobs.WaitStarted(3));
  jobs.Release();
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_EQ(jobs.outcomes(), (std::vector<std::string>{"303 stopped", "304 stopped", "305 ok"}));
}

// At most one order waits: of two that come while one runs, the later one counts.
TEST(UpgradeWorkerQueue, OnlyTheLatestOrderWaits) {
  Jobs jobs(/*stubborn=*/true);
  StopSignal service;
  Worker w(jobs.job(), jobs.done(), service);
  w.Submit(Build("303"));
  ASSERT_TRUE(jobs.WaitStarted(1));
  w.Submit(Build("304"));
  w.Submit(Build("305"));
  jobs.Release();
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_EQ(jobs.started(), (std::vector<std::string>{"303", "305"}));
  EXPECT_EQ(jobs.outcomes(), (std::vector<std::string>{"303 stopped", "305 ok"}));
}

TEST_F(UpgradeWorker, TheStopEndsTheOrderInProgressAndTakesNoMore) {
  w.Submit(Build("303"));
  ASSERT_TRUE(jobs.WaitStarted(1));
  service.Raise();
  ASSERT_TRUE(w.WaitIdle(10s)) << "the stop did not end the order";
  EXPECT_EQ(jobs.outcomes(), std::vector<std::string>{"303 stopped"});
  w.Submit(Build("304"));
  EXPECT_TRUE(w.WaitIdle(0ms));
  EXPECT_EQ(jobs.started(), std::vector<std::string>{"303"});
}

TEST(UpgradeWorkerLife, DestroyingItEndsTheOrderInProgress) {
  Jobs jobs;
  StopSignal service;
  {
    Worker w(jobs.job(), jobs.done(), service);
    w.Submit(Build("303"));
    ASSERT_TRUE(jobs.WaitStarted(1));
  }
  EXPECT_EQ(jobs.outcomes(), std::vector<std::string>{"303 stopped"});
}

}  // namespace
}  // namespace k7::auto_update
