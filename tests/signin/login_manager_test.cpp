// The login manager against the real conversation, with a directory stand-in at the
// other end of the cloud connection.
#include "lib/login_manager/login_manager.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/utils/device_status.h"
#include "lib/websocket/conversation.h"
#include "tests/signin/signin_fixture.h"

namespace k7::login_manager {
namespace {

using namespace std::chrono_literals;

// Each test gets its own manager and stop signal, but the connection flag and the conversation are
// reached through global accessors and outlive the fixture. TearDown therefore lowers the flag, so
// that a test which raised it cannot change what the next one sees.
class LoginManagerTest : public testing::Test {
 protected:
  void TearDown() override { utils::Flags().set(false, {utils::WebsocketConnected}); }

  // Waits until `n` requests are pending.
  bool pending(size_t n) { return k7test::Eventually([&] { return mgr.Pending() == n; }, 10s); }

  k7test::LogCapture logs;
  // Must stay declared before `mgr`, which is constructed from it: members are built in this order
  // and destroyed in reverse.
  StopSignal stop;
  loginManager mgr{stop};
};

TEST_F(LoginManagerTest, CloudDownFailsAtOnceWithoutAQuery) {
  utils::Flags().set(false, {utils::WebsocketConnected});
  const auto start = Clock::now();
  // The 30 s time-out is far above the 10 s bound below, so a Request that waited it out would
  // fail the test.
  auto r = mgr.Request("alice", 30s);
  EXPECT_LT(Clock::now() - start, 10s) << "waited for the time-out";
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
  EXPECT_EQ(r.error().message(), "login request timeout");
  EXPECT_EQ(mgr.Pending(), 0u);
}

TEST_F(LoginManagerTest, OneAnswerWakesEveryRequestForTheUserInAnyCase) {
  k7test::CloudSession cloud;
  // A silent directory leaves the requests pending, and the test plays the answer itself through
  // Done.
  cloud.directory().SetSilent(true);
  auto a = std::async(std::launch::async, [&] { return mgr.Request("alice", 30s); });
  auto b = std::async(std::launch::async, [&] { return mgr.Request("Alice", 30s); });
  // bob's 3 s must outlast the checks up to the last Pending() below, yet end soon enough for the
  // test to collect his time-out.
  auto c = std::async(std::launch::async, [&] { return mgr.Request("bob", 3s); });
  // Done must not run before all three requests are registered. If this fails, the futures'
  // destructors still wait for their threads, so `mgr` and `cloud` outlive them.
  ASSERT_TRUE(pending(3));
  // Three queries for three requests: "alice" and "Alice" are not merged, and each goes out
  // spelled as it was asked.
  ASSERT_TRUE(k7test::Eventually([&] { return cloud.directory().RawQueries().size() == 3; }, 2s));
  for (const auto& raw : cloud.directory().RawQueries()) {
    EXPECT_TRUE(raw == R"({"users":[{"id":"alice","version":0}],"idType":"Username"})" ||
                raw == R"({"users":[{"id":"Alice","version":0}],"idType":"Username"})" ||
                raw == R"({"users":[{"id":"bob","version":0}],"idType":"Username"})")
        << raw;
  }
  user::UserCtx rec;
  rec.UserID = "u-1";
  // A spelling neither caller used, so a match needs case ignored on both sides.
  rec.Username = "ALICE";
  rec.UserStatus = "Active";
  mgr.Done(rec, false);
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, rec);
  }
  // bob is still waiting; an answer for nobody's user changes nothing.
  EXPECT_EQ(mgr.Pending(), 1u);
  rec.Username = "carol";
  mgr.Done(rec, false);
  EXPECT_EQ(mgr.Pending(), 1u);
  // get() blocks until bob's own 3 s have run out.
  EXPECT_TRUE(c.get().error().Is(ErrLoginRequestTimeout()));
}

TEST_F(LoginManagerTest, ForbiddenAnswerRefusesTheUser) {
  k7test::CloudSession cloud;
  cloud.directory().SetSilent(true);
  auto a = std::async(std::launch::async, [&] { return mgr.Request("mallory", 30s); });
  ASSERT_TRUE(pending(1));
  // Only the name is filled in, so the refusal has to find its request by Username alone.
  user::UserCtx nameOnly;
  nameOnly.Username = "mallory";
  mgr.Done(nameOnly, true);
  auto r = a.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrUserForbidden()));
  EXPECT_EQ(r.error().message(), "user forbidden");
  // A refusal is still an answer, so unlike a time-out it leaves the connection open.
  EXPECT_FALSE(cloud.directory().Closed());
}

TEST_F(LoginManagerTest, NoAnswerInTimeClosesTheCloudConnection) {
  k7test::CloudSession cloud;
  cloud.directory().SetSilent(true);
  const auto start = Clock::now();
  auto r = mgr.Request("alice", 300ms);
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
  EXPECT_TRUE(cloud.directory().Closed());
  EXPECT_EQ(mgr.Pending(), 0u);
  // A late answer finds nobody.
  user::UserCtx late;
  late.Username = "alice";
  mgr.Done(late, false);
  EXPECT_EQ(mgr.Pending(), 0u);
}

TEST_F(LoginManagerTest, QueueFailuresMapToTheFixedErrors) {
  auto dir = std::make_shared<k7test::FakeDirectory>();
  auto& conv = websocket::GetConversation();
  // No CloudSession raises the flag here. With it down, Request would fail as in
  // CloudDownFailsAtOnceWithoutAQuery and never reach the queue.
  utils::Flags().set(true, {utils::WebsocketConnected});

  // The send queue stays full (no send loop runs): the conversation's send time-out.
  conv.SetConnection(dir);
  conv.SetBufferTimeout(100ms);
  // This message has to be accepted, as it takes up the room that the query then waits 100 ms for.
  ASSERT_FALSE(conv.BufferRawResponse("systemStatus", "{}"));
  auto start = Clock::now();
  auto r = mgr.Request("alice", 30s);
  EXPECT_LT(Clock::now() - start, 10s) << "waited for the time-out";
  EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
  EXPECT_FALSE(dir->Closed()) << "nothing was asked, so nothing timed out";
  EXPECT_EQ(mgr.Pending(), 0u);
  // The conversation is shared, so the shortened time-out would otherwise carry over to later
  // tests.
  conv.SetBufferTimeout(websocket::kBufferResponseTimeout);

  // The conversation is over while the session flag is still up (between a dropped
  // connection and the next): no answer can come, at once, and nothing is logged as an error.
  conv.Abort();
  start = Clock::now();
  r = mgr.Request("alice", 30s);
  EXPECT_LT(Clock::now() - start, 10s) << "waited for the time-out";
  EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
  // The capture spans the whole test, so this covers the full queue above as well.
  EXPECT_FALSE(logs.Contains(logger::Level::kError, "failed to buffer response "));
  EXPECT_EQ(mgr.Pending(), 0u);
}

TEST_F(LoginManagerTest, ServiceStopEndsTheWait) {
  k7test::CloudSession cloud;
  cloud.directory().SetSilent(true);
  auto a = std::async(std::launch::async, [&] { return mgr.Request("alice", 30s); });
  ASSERT_TRUE(pending(1));
  const auto start = Clock::now();
  // Raised only once the request is pending, so this ends a wait in progress rather than one that
  // never began.
  stop.Raise();
  auto r = a.get();
  EXPECT_LT(Clock::now() - start, 10s) << "waited for the time-out";
  EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
  EXPECT_FALSE(cloud.directory().Closed()) << "a stopping service is no dead session";
}

}  // namespace
}  // namespace k7::login_manager
