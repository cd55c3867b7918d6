/*
 * Checks how stored activities become log messages and how they travel from the activity store to
 * the cloud conversation. Recording an activity inserts a row and raises the Pending flag; the
 * uploader waits for that flag and for WebsocketConnected, lists rows in batches and hands them to
 * uploadActivity, which renders them, sends them and deletes the rows after success. Some tests
 * put a recording sender in place of the conversation, others play its send loop from the test
 * thread while uploadActivity waits in another. Stores, flags and conversation are process-wide,
 * so the tests depend on the fixture's resets.
 */
#include "lib/activity/activity.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "lib/db/stores.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/json.h"
#include "lib/websocket/conversation.h"
#include "tests/support/support.h"

namespace k7::activity {
namespace {

using namespace std::chrono_literals;

// The ID is left at 0 and the store numbers the rows itself. The fixed time has a millisecond
// part, so a timestamp cut to whole seconds would show.
db::ActivityCtx Act(std::string event, std::vector<std::string> args, int level = 0) {
  return db::ActivityCtx{0, level, db::TimePoint(std::chrono::milliseconds(1700000000123)), "system",
                         std::move(event), std::move(args)};
}

TEST(Activity, RenderingTemplates) {
  // A placeholder is digits in brackets, so [x], [-1], [] and an unclosed [0 stay as text.
  // Inserted text is not scanned again: an argument that reads [1] comes out as [1]. Surplus
  // arguments are ignored, while a missing one fails. The 20-digit index already fails as a
  // number; the 11-digit one parses and then fails the range check.
  struct Case {
    std::string tmpl;
    std::vector<std::string> args;
    std::string want;  // or the error text after "!"
  } cases[] = {
      {"no placeholders", {"a"}, "no placeholders"},
      {"[0] and [1]", {"a", "b", "unused"}, "a and b"},
      {"[1][0][1]", {"x", "y"}, "yxy"},
      {"[x] [-1] [] [0", {"a"}, "[x] [-1] [] [0"},
      {"[0] [1] [0]", {"a", "[1]"}, "a [1] a"},
      {"[2] is missing", {"a", "b"}, "!index out of range"},
      {"[0]", {}, "!index out of range"},
      {"[99999999999999999999]", {"a"}, "!strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"[99999999999]", {"a"}, "!index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto got = replaceWithArgs(c.tmpl, c.args);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Activity, WireForm) {
  auto m = ToMessage(Act("user_privilege_changed",
                         {"alice", PrivilegeDisplayName("Administrator"), PrivilegeDisplayName("general"), "PC1"}));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->Event, "alice's privilege has been changed from admin to general user on PC1 successfully.");
  EXPECT_EQ(m->Level, "info");
  EXPECT_EQ(m->Timestamp, 1700000000123);
  EXPECT_EQ(m->Actor, "system");
  EXPECT_EQ(PrivilegeDisplayName("Sudo"), "admin (password required sudo)");
  // A privilege that is not recognised is shown as a general user instead of failing.
  EXPECT_EQ(PrivilegeDisplayName("local_admin"), "general user");

  EXPECT_EQ(ToMessage(Act("user_enabled", {"bob", "PC1"}))->Event,
            "bob has been taken over by K7 Identity successfully.");
  // Levels 0, 1 and 2 become info, warning and error. A level beyond them gives an empty text, and
  // the message is still built.
  EXPECT_EQ(ToMessage(Act("user_enabled", {"bob", "PC1"}, 7))->Level, "");
  EXPECT_EQ(ToMessage(Act("user_login_failed", {"bob", "PC1"}, 2))->Level, "error");
  // This event does not render although AddUserRenamed stores it, so such a row reaches the
  // uploader and is dropped there.
  EXPECT_FALSE(ToMessage(Act("user_renamed", {"old", "new"})).ok());
  EXPECT_FALSE(ToMessage(Act("no_such_event", {})).ok());
}

class UploadTest : public ::testing::Test {
 protected:
  // Starts with an empty open store, nothing pending and the session marked as up. The stores are
  // reset first because an earlier test may have left one open on another folder.
  void SetUp() override {
    db::ResetStoresForTest();
    ASSERT_FALSE(db::ActivityDb().Init());
    Pending().Set(false);
    utils::Flags().set(true, {utils::WebsocketConnected});
  }
  // Runs before data_ is destroyed, so the store is closed while its folder still exists.
  void TearDown() override {
    utils::Flags().set(false, {utils::WebsocketConnected});
    db::ResetStoresForTest();
    Pending().Set(false);
  }
  // Dereferences the listing, so the store must be open. The limit of 1000 lies well above the 250
  // rows of the largest test.
  size_t Stored() { return db::ActivityDb().ListActivityCache(1000)->size(); }

  // A sender that records every batch.
  struct Recorder {
    // The sender runs on the uploader's thread while the test reads the batches, so both sides
    // take this lock.
    std::mutex mu;
    std::vector<std::vector<protocol::ActivityMessage>> batches;
    std::vector<Clock::time_point> times;
    // While set, the sender returns this error and records nothing, as if queuing had failed.
    Error fail;
    Sender sender() {
      // The returned function holds a pointer to this Recorder, which must therefore outlive the
      // uploader thread; the tests join that thread first.
      return [this](const std::vector<protocol::ActivityMessage>& b) {
        std::lock_guard l(mu);
        if (fail) return fail;
        batches.push_back(b);
        times.push_back(Clock::now());
        return Error();
      };
    }
    size_t count() {
      std::lock_guard l(mu);
      return batches.size();
    }
  };

  k7test::TempDataFolder data_;
};

TEST_F(UploadTest, RecordersStoreAndFlagPending) {
  AddUserEnabled("bob");
  AddUserPrivilegeChanged("alice", "administrator", "sudo");
  AddUserRenamed("old", "new");
  EXPECT_TRUE(Pending().Get());
  auto list = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // The recorder adds the host name itself, as the last argument.
  EXPECT_EQ((*list)[0].DisplayArgs, (std::vector<std::string>{"bob", HostName()}));
  EXPECT_EQ((*list)[1].DisplayArgs,
            (std::vector<std::string>{"alice", "admin", "admin (password required sudo)", HostName()}));
  EXPECT_EQ((*list)[2].Event, "user_renamed");
  EXPECT_EQ((*list)[2].Actor, "system");
  EXPECT_LT(std::chrono::system_clock::now() - (*list)[2].LogTime, 10s);
}

TEST_F(UploadTest, BatchDropsWhatCannotRenderAndDeletesAllOnceQueued) {
  // Of these three rows just the first can be rendered.
  ASSERT_FALSE(db::ActivityDb().InsertActivityCache(
      {Act("user_enabled", {"bob", "PC1"}), Act("user_renamed", {"a", "b"}), Act("nope", {"x"})}));
  auto list = *db::ActivityDb().ListActivityCache(100);
  k7test::LogCapture log;
  Recorder rec;
  rec.fail = Error::New("queue full");
  uploadActivity(list, rec.sender());
  EXPECT_TRUE(log.Contains(logger::Level::kError, "upload activity failed: queue full"));
  EXPECT_EQ(Stored(), 3u) << "nothing is deleted when queuing failed";

  rec.fail = Error();
  uploadActivity(list, rec.sender());
  ASSERT_EQ(rec.count(), 1u);
  ASSERT_EQ(rec.batches[0].size(), 1u);
  EXPECT_EQ(rec.batches[0][0].Event, "bob has been taken over by K7 Identity successfully.");
  // Each dropped activity is logged with its record.
  EXPECT_TRUE(log.Contains(logger::Level::kError, "convert to activity message failed: {ID:2 "));
  EXPECT_TRUE(log.Contains(logger::Level::kError, "Event:nope DisplayArgs:[x]}"));
  // The two rows that cannot render are deleted with the one that was sent. If they stayed, they
  // would be listed and fail again on each pass.
  EXPECT_EQ(Stored(), 0u);
}

// A peer that takes what the conversation sends.
class CapturingConnection : public websocket::ConnectionInterface {
 public:
  Error Close() override { return {}; }
  Result<websocket::WsMessage> ReadMessage() override { return Error::New("no reads here"); }
  Error WriteMessage(int, std::string_view data) override {
    written.emplace_back(data);
    return {};
  }
  // The answer decides whether a written batch counts as delivered and may leave the store.
  bool WaitAcknowledged(Duration) override { return acknowledges; }
  std::vector<std::string> written;
  std::atomic<bool> acknowledges{true};
};

TEST_F(UploadTest, QueuedOnTheConversationAsOneList) {
  ASSERT_FALSE(db::ActivityDb().InsertActivityCache({Act("agent_upgraded", {"PC1", "1.0.0-00302"}, 1)}));
  auto list = *db::ActivityDb().ListActivityCache(100);

  // No conversation running: the batch stays for the next attempt.
  uploadActivity(list);
  // With no connection uploadActivity returns without waiting, so it can be called on the test's
  // own thread here.
  EXPECT_EQ(Stored(), 1u);

  auto conn = std::make_shared<CapturingConnection>();
  websocket::GetConversation().SetConnection(conn);
  // The batch leaves the store only once the send loop has written it.
  std::thread up([&] { uploadActivity(list); });
  // Gives the other thread time to queue its batch and start waiting, so the check that follows
  // sees the row in its undelivered state.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Stored(), 1u) << "deleted before it was written";
  EXPECT_FALSE(websocket::GetConversation().SendResponse());
  up.join();
  ASSERT_EQ(conn->written.size(), 1u);
  auto env = json::Parse(conn->written[0]);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ((*env)["channel"], "log");
  EXPECT_EQ(json::Dump((*env)["data"]),
            R"([{"level":"warning","timestamp":1700000000123,"actor":"system",)"
            R"("event":"Agent on PC1 has been upgraded to 1.0.0-00302 successfully."}])");
  EXPECT_EQ(Stored(), 0u);

  // A batch in which nothing renders still goes out, as an empty list.
  ASSERT_FALSE(db::ActivityDb().InsertActivityCache({Act("nope", {})}));
  std::thread up2([&] { uploadActivity(*db::ActivityDb().ListActivityCache(100)); });
  EXPECT_FALSE(websocket::GetConversation().SendResponse());
  up2.join();
  ASSERT_EQ(conn->written.size(), 2u);
  // The row that could not render is gone as well, so it does not come back with the next batch.
  EXPECT_EQ(Stored(), 0u);

  // A conversation that ends with the batch still queued keeps it in the store.
  ASSERT_FALSE(db::ActivityDb().InsertActivityCache({Act("agent_upgraded", {"PC1", "1.0.0-00302"}, 1)}));
  std::thread up3([&] { uploadActivity(*db::ActivityDb().ListActivityCache(100)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Ends the wait inside uploadActivity with a failure; without it the join below would not
  // return.
  websocket::GetConversation().Abort();
  up3.join();
  EXPECT_EQ(conn->written.size(), 2u);
  EXPECT_EQ(Stored(), 1u) << "a batch that never went out was deleted";
  EXPECT_EQ(json::Dump((*json::Parse(conn->written[1]))["data"]), "[]");

  // Written but never acknowledged by the directory's system: it may not have arrived,
  // so it stays for the next attempt.
  auto deaf = std::make_shared<CapturingConnection>();
  deaf->acknowledges = false;
  // Sets the conversation up again after the Abort above, this time with a peer that does not
  // acknowledge.
  websocket::GetConversation().SetConnection(deaf);
  std::thread up4([&] { uploadActivity(*db::ActivityDb().ListActivityCache(100)); });
  EXPECT_FALSE(websocket::GetConversation().SendResponse());
  up4.join();
  EXPECT_EQ(deaf->written.size(), 1u);
  EXPECT_EQ(Stored(), 1u) << "an unacknowledged batch was deleted";
}

TEST_F(UploadTest, UploaderSendsBatchesOfAHundredOnePauseApart) {
  std::vector<db::ActivityCtx> many;
  // 250 rows make batches of 100, 100 and 50.
  for (int i = 0; i < 250; ++i) many.push_back(Act("user_enabled", {"u" + std::to_string(i), "PC1"}));
  ASSERT_FALSE(db::ActivityDb().InsertActivityCache(many));
  utils::Flags().set(false, {utils::WebsocketConnected});
  // Rows inserted straight into the store do not raise Pending as the Add functions do, so the
  // flag has to be taken from the store.
  ASSERT_FALSE(InitPendingFlag());
  EXPECT_TRUE(Pending().Get()) << "activities of an earlier run are pending at start";

  Recorder rec;
  StopSignal stop;
  WaitGroup done;
  // Counted before the thread starts, so the zero checked at the end shows that RunUploader signed
  // off.
  done.Add(1);
  k7test::LogCapture log;
  std::thread t([&] { RunUploader(stop, done, UploaderOptions{300ms, rec.sender()}); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(), 0u) << "nothing goes out while the cloud session is down";
  utils::Flags().set(true, {utils::WebsocketConnected});
  ASSERT_TRUE(k7test::Eventually([&] { return rec.count() == 3; }, 5s));
  {
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.batches[0].size(), 100u);
    EXPECT_EQ(rec.batches[1].size(), 100u);
    EXPECT_EQ(rec.batches[2].size(), 50u);
    EXPECT_EQ(rec.batches[0][0].Event, "u0 has been taken over by K7 Identity successfully.");
    // The pause is 300 ms; the bound leaves 10 ms for timer inaccuracy.
    EXPECT_GE(rec.times[1] - rec.times[0], 290ms);
    EXPECT_GE(rec.times[2] - rec.times[1], 290ms);
  }
  EXPECT_EQ(Stored(), 0u);

  // A new activity wakes the uploader.
  AddUserSignedOut("carol");
  ASSERT_TRUE(k7test::Eventually([&] { return rec.count() == 4; }, 3s));
  // The thread uses stop, done and rec by reference, so it has to be stopped and joined before
  // they go out of scope.
  stop.Raise();
  t.join();
  EXPECT_EQ(done.Count(), 0);
  EXPECT_TRUE(log.Contains("[activity upload thread] start"));
  EXPECT_TRUE(log.Contains("[activity upload thread] stop"));
}

TEST_F(UploadTest, PendingStartsFromTheStore) {
  // An empty store gives no error and leaves the flag down.
  ASSERT_FALSE(InitPendingFlag());
  EXPECT_FALSE(Pending().Get());
  ASSERT_FALSE(db::ActivityDb().InsertActivityCache({Act("user_enabled", {"a", "b"})}));
  ASSERT_FALSE(InitPendingFlag());
  EXPECT_TRUE(Pending().Get());
  db::ResetStoresForTest();
  EXPECT_TRUE(InitPendingFlag()) << "a store that is not open cannot tell";
}

TEST_F(UploadTest, ListingFailureIsRetriedAfterThePause) {
  db::ResetStoresForTest();  // the store is closed: listing fails
  // Raised by hand, since with the store closed nothing could be recorded to raise it.
  Pending().Set(true);
  Recorder rec;
  StopSignal stop;
  WaitGroup done;
  done.Add(1);
  k7test::LogCapture log;
  std::thread t([&] { RunUploader(stop, done, UploaderOptions{200ms, rec.sender()}); });
  ASSERT_TRUE(log.WaitFor("ListActivityCache: DB", 2s));
  ASSERT_FALSE(db::ActivityDb().Init());
  // This insert does not raise Pending, so the delivery below shows that the flag survived the
  // failed listing.
  ASSERT_FALSE(db::ActivityDb().InsertActivityCache({Act("user_enabled", {"a", "b"})}));
  ASSERT_TRUE(k7test::Eventually([&] { return rec.count() == 1; }, 3s));
  stop.Raise();
  t.join();
}

TEST_F(UploadTest, AgentVersionChange) {
  // No version file exists yet in the fresh data folder, and that counts as a change: the version
  // is written and one activity is recorded.
  UpdateIfAgentUpgraded("1.0.0-00302");
  EXPECT_EQ(data_.Read("agent_version"), "1.0.0-00302");
  auto list = *db::ActivityDb().ListActivityCache(10);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Event, "agent_upgraded");
  EXPECT_EQ(list[0].DisplayArgs, (std::vector<std::string>{HostName(), "1.0.0-00302"}));
  UpdateIfAgentUpgraded("1.0.0-00302");
  EXPECT_EQ(Stored(), 1u) << "the same version records nothing";
}

}  // namespace
}  // namespace k7::activity
