#include "lib/utils/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace k7 {
namespace {

using namespace std::chrono_literals;

auto Elapsed(Clock::time_point since) { return Clock::now() - since; }

TEST(StopSignal, OneShotSharedByCopiesAndWakesWaiters) {
  StopSignal s;
  StopSignal copy = s;
  EXPECT_FALSE(s.WaitFor(20ms));
  std::thread t([copy] {
    std::this_thread::sleep_for(50ms);
    copy.Raise();
  });
  auto start = Clock::now();
  EXPECT_TRUE(s.WaitFor(5s));
  EXPECT_LT(Elapsed(start), 2s);
  t.join();
  s.Raise();  // raising twice is harmless
  EXPECT_TRUE(s.IsRaised());
}

TEST(StopSignal, SubscriptionRunsOnceAndCanBeDropped) {
  StopSignal s;
  std::atomic<int> fired{0}, dropped{0};
  auto keep = s.OnRaise([&] { ++fired; });
  { auto gone = s.OnRaise([&] { ++dropped; }); }
  s.Raise();
  s.Raise();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Subscribing after the raise runs at once.
  auto late = s.OnRaise([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(LinkedSignal, RaisedByEitherParentOnly) {
  StopSignal service, connection;
  {
    LinkedSignal both(service, connection);
    EXPECT_FALSE(both.signal().IsRaised());
    connection.Raise();
    EXPECT_TRUE(both.signal().WaitFor(1s));
    EXPECT_FALSE(service.IsRaised());
  }
  StopSignal other;
  LinkedSignal l2(service, other);
  service.Raise();
  EXPECT_TRUE(l2.signal().IsRaised());
}

TEST(WaitGroup, WaitsForCountToReachZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(20ms));
  std::thread a([&] { wg.Done(); });
  std::thread b([&] {
    std::this_thread::sleep_for(30ms);
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(2s));
  a.join();
  b.join();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(Channel, HandOverCompletesOnlyWhenTaken) {
  Channel<std::string> ch(0);
  // Nobody receives: the send gives up and the value is withdrawn.
  auto start = Clock::now();
  EXPECT_EQ(ch.Send("lost", nullptr, 50ms), ChanStatus::kTimeout);
  EXPECT_GE(Elapsed(start), 50ms);
  std::string got;
  EXPECT_EQ(ch.Receive(got, nullptr, 10ms), ChanStatus::kTimeout) << "a withdrawn value must not be delivered";

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.Send("hello"), ChanStatus::kOk);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "a hand-over send returns only after the receiver took the value";
  ASSERT_EQ(ch.Receive(got, nullptr, 1s), ChanStatus::kOk);
  EXPECT_EQ(got, "hello");
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CapacityOneTakesOneWithoutWaiting) {
  Channel<int> ch(1);
  auto start = Clock::now();
  EXPECT_EQ(ch.Send(1, nullptr, 100ms), ChanStatus::kOk);
  EXPECT_LT(Elapsed(start), 50ms);
  EXPECT_EQ(ch.Send(2, nullptr, 100ms), ChanStatus::kTimeout);
  EXPECT_GE(Elapsed(start), 100ms);
  int v = 0;
  EXPECT_EQ(ch.Receive(v), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
}

TEST(Channel, StopSignalEndsSendAndReceive) {
  StopSignal stop;
  Channel<int> full(1);
  ASSERT_EQ(full.Send(1), ChanStatus::kOk);
  Channel<int> empty(0);
  std::thread raiser([stop] {
    std::this_thread::sleep_for(50ms);
    stop.Raise();
  });
  auto start = Clock::now();
  EXPECT_EQ(full.Send(2, &stop), ChanStatus::kStopped);
  int v;
  EXPECT_EQ(empty.Receive(v, &stop), ChanStatus::kStopped);
  EXPECT_LT(Elapsed(start), 2s);
  raiser.join();
}

TEST(Channel, CloseWakesWaiters) {
  Channel<int> ch(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    ch.Close();
  });
  int v;
  EXPECT_EQ(ch.Receive(v), ChanStatus::kClosed);
  closer.join();
  EXPECT_EQ(ch.Send(1), ChanStatus::kClosed);
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(0);
  constexpr int kPer = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_EQ(ch.Send(p * kPer + i), ChanStatus::kOk);
    });
  }
  std::vector<bool> seen(4 * kPer, false);
  for (int i = 0; i < 4 * kPer; ++i) {
    int v = -1;
    ASSERT_EQ(ch.Receive(v, nullptr, 5s), ChanStatus::kOk);
    ASSERT_FALSE(seen[v]);
    seen[v] = true;
  }
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace k7
