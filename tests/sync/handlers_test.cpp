#include "lib/handler/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "lib/activity/activity.h"
#include "lib/auto_update/auto_update.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/protector.h"
#include "lib/db/stores.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/utils/device_status.h"
#include "lib/utils/encoding.h"
#include "lib/utils/system_lock.h"
#include "lib/websocket/envelope.h"
#include "tests/support/platform_gaps.h"
#include "tests/support/support.h"
#include "tests/sync/local_computer.h"

namespace k7::handler {
namespace {

using namespace std::chrono_literals;
using k7test::LocalComputer;

// The directory's end of the connection: the test pushes its messages and reads what
// the agent sent.
class FakeDirectory final : public websocket::ConnectionInterface {
 public:
  // Closing the channel makes ReadMessage fail, which ends the conversation's loop and lets
  // TearDown join its thread. TearDown calls this again on a connection that a handler has already
  // closed.
  k7::Error Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    inbound_.Close();
    cv_.notify_all();
    return {};
  }
  // Whatever stops the channel from giving a message is reported as a closed connection.
  Result<websocket::WsMessage> ReadMessage() override {
    std::string m;
    if (inbound_.Receive(m) != ChanStatus::kOk) return k7::Error::New("connection closed");
    return websocket::WsMessage{websocket::TextMessage, std::move(m)};
  }
  // The conversation's thread writes here while the test waits in TakeUntil, so the data is copied
  // under the lock and the waiter is woken. Once closed, nothing more is recorded.
  k7::Error WriteMessage(int, std::string_view data) override {
    std::lock_guard l(mu_);
    if (closed_) return k7::Error::New("connection closed");
    sent_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  void Push(std::string_view channel, std::string_view data) {
    // ASSERT needs a void function and leaves only this one; the caller goes on after a failure.
    ASSERT_EQ(inbound_.Send(websocket::EncodeEnvelope(channel, data), nullptr, 5s), ChanStatus::kOk);
  }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Envelopes sent before `marker`, which is taken out with them.
  std::vector<std::string> TakeUntil(const std::string& marker) {
    std::unique_lock l(mu_);
    std::vector<std::string> out;
    // On a time-out sent_ stays as it was. ADD_FAILURE is used because ASSERT cannot return from a
    // function that gives a value.
    if (!cv_.wait_for(l, 5s, [&] { return std::find(sent_.begin(), sent_.end(), marker) != sent_.end(); })) {
      ADD_FAILURE() << "the marker never arrived";
      return out;
    }
    auto it = std::find(sent_.begin(), sent_.end(), marker);
    out.assign(sent_.begin(), it);
    // Takes the marker along and keeps what came after it: from {A, B, marker, C} the caller gets
    // {A, B} and {C} stays.
    sent_.erase(sent_.begin(), it + 1);
    return out;
  }

 private:
  // Guards sent_ and closed_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Channel<std::string> inbound_{16};
  std::vector<std::string> sent_;
  bool closed_ = false;
};

// Stands in for the sync service: keeps the argument of each call and answers with `result`, which
// is success until a test changes it. It has no lock, so `calls` may be read only after the
// handler has finished.
class RecordingSync final : public ISyncService {
 public:
  k7::Error SyncUser(bool syncLocally) override {
    calls.push_back(syncLocally);
    return result;
  }
  std::vector<bool> calls;
  k7::Error result;
};

// A provisioned device: key2, random and activity stores, the verifier store open
// with one stored user, and the process-wide conversation running over a directory
// stand-in. The local computer holds the agent's account as its only enabled
// administrator and bob as a disabled one, so a quit procedure shows in bob's state.
class HandlersTest : public ::testing::Test {
 protected:
  // Besides the framework, tests with a case table call this after TearDown, on the same data
  // folder but with a new dir_. A skip returns from here before the thread is started.
  void SetUp() override {
    K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
    // The resets come before any Init, so that nothing an earlier test left in the process is
    // taken over.
    quit_manager::ResetForTest();
    db::ResetStoresForTest();
    crypto::ResetKey2ManagerForTest();
    utils::Flags().set(false, {utils::VerifierDbReady, utils::MasterKeyReady, utils::DeviceStatusReady,
                               utils::WebsocketConnected, utils::DisconnectedMock});
    db::SetCleanUpLockTimeout(utils::kCriticalTimeout);
    // The file must be there before crypto::Init. It holds key2_, the key under which the
    // deviceMetaKey test encrypts the master key it sends.
    df_.Write("k2", R"({"version":1,"b":")" + Base64Encode(key2_) + R"("})");
    // An Error converts to true when something failed, so ASSERT_FALSE here means "no error".
    ASSERT_FALSE(crypto::Init());
    ASSERT_FALSE(db::RandomDb().Init());
    ASSERT_FALSE(db::ActivityDb().Init());
    // This row lets StoresCleaned see a clean-up: the user list is empty only after it is gone.
    ASSERT_FALSE(db::RandomDb().InsertUser({db::RandomDbUserCtx{"id-alice", "alice", "Alice", false, "", "", 0}}));
    std::filesystem::create_directories(df_.Path("data"));
    crypto::Protector holder;
    Bytes key(32, 0x21);
    ASSERT_FALSE(holder.Set(key));
    ASSERT_FALSE(db::VerifierDb()->Init(holder));
    utils::Flags().set(true, {utils::VerifierDbReady});
    user::UserCtx alice;
    alice.UserID = "id-alice";
    alice.Username = "alice";
    // The stored version is what the agent quotes when it asks for alice again, as the expected
    // "version":7 of the user change test shows.
    alice.Version = 7;
    ASSERT_FALSE(db::VerifierDb()->Insert({alice}));
    ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));

    // The connection is handed over before the loop starts, so a test that wants another one has
    // to replace dir_ before it calls SetUp.
    websocket::GetConversation().SetConnection(dir_);
    run_ = std::thread([] { websocket::GetConversation().Run(); });
  }
  // Closing comes first, since the loop ends only when its read fails and join would otherwise
  // wait forever. The stores are reset after the join, when the loop can no longer reach them.
  void TearDown() override {
    (void)dir_->Close();
    if (run_.joinable()) run_.join();  // not started when the test was skipped
    // The conversation outlives the test, so the test's handlers, and the sync service they share,
    // are let go here.
    websocket::GetConversation().SetRouteMap({});
    db::ResetStoresForTest();
    crypto::ResetKey2ManagerForTest();
    quit_manager::ResetForTest();
  }

  // What the agent sent since the last call, once everything queued before has gone out.
  std::vector<std::string> Sent() {
    // The marker goes through the same queue as the agent's own messages, so what was queued
    // before it arrives before it.
    const std::string marker = websocket::EncodeEnvelope("marker", "{}");
    // A conversation that is over gives a value no test expects, so the comparison fails with a
    // readable text.
    if (websocket::GetConversation().BufferRawResponse("marker", "{}")) return {"<conversation over>"};
    return dir_->TakeUntil(marker);
  }
  // Delivers one message through the conversation and waits until it was handled.
  void Deliver(std::string_view channel, std::string_view data) {
    const std::string done = fmt::format("Handle message '{}' done", channel);
    // A test may send several messages on one channel, so an earlier "done" line must not count:
    // if one is there already, the wait lasts until there are two. The lines come from logs_, so
    // no other LogCapture may have been started before this call.
    const size_t before = Count(done);
    dir_->Push(channel, data);
    ASSERT_TRUE(k7test::Eventually([&] { return Count(done) > before; }, 10s)) << channel << " " << data;
  }
  // Counts lines, not occurrences, and searches the raw line without undoing its escapes.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (auto& line : logs_.Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  size_t Activities() {
    auto list = db::ActivityDb().ListActivityCache(100);
    EXPECT_TRUE(list.ok()) << list.error();
    return list.ok() ? list->size() : 0;
  }
  // True only when all three traces are gone: the verifier file, the stored users and the ready
  // flag. False therefore tells only that at least one of them is left.
  bool StoresCleaned() {
    auto users = db::RandomDb().ListUsers();
    return !df_.Exists("data/verifier.db") && users.ok() && users->empty() &&
           !utils::Flags().Get(utils::VerifierDbReady);
  }

  // Declared first, so it is built before the other members and removed after them.
  k7test::TempDataFolder df_;
  k7test::LogCapture logs_;
  LocalComputer pc_{{{"bob", true, false}}};
  Bytes key2_ = Bytes(32, 0x5C);
  // Shared with the conversation, so a test can put in a new one for its next case.
  std::shared_ptr<FakeDirectory> dir_ = std::make_shared<FakeDirectory>();
  std::thread run_;
};

// ---- userChangedEvent ----

TEST_F(HandlersTest, UserChangeAsksForKnownUsersOnly) {
  // carol has a local account but is in no store, unlike alice, who is stored, and dan, who is
  // neither.
  pc_.model().PutAccount({.name = "carol"});
  struct Case {
    const char* message;
    std::vector<std::string> sent;
  };
  const std::string by_id = websocket::EncodeEnvelope("user", R"({"users":[{"id":"id-alice","version":7}],"idType":"ID"})");
  const std::string carol = websocket::EncodeEnvelope("user", R"({"users":[{"id":"carol","version":0}],"idType":"Username"})");
  for (const Case& c : {
           // The stored entry decides: alice is found by id, so the event's own name and its
           // version 99 are ignored and the request carries the stored 7. carol is found only by
           // her local name and is asked for with version 0.
           Case{R"({"id":"id-alice","username":"whatever","version":99})", {by_id}},
           Case{R"({"id":"id-carol","username":"carol"})", {carol}},
           Case{R"({"username":"carol"})", {carol}},  // an empty id matches no stored user
           Case{R"({"id":"id-dan","username":"dan"})", {}},
           Case{R"({"id":"id-guest","username":"GUEST"})", {}},  // Guest exists locally, yet is never asked for
       }) {
    SCOPED_TRACE(c.message);
    UserChange().Handle(c.message);
    EXPECT_EQ(Sent(), c.sent);
  }
}

TEST_F(HandlersTest, UserChangeLookupFailuresSendNothing) {
  // id-carol is not stored, so the handler goes on to the local account lookup, which is made to
  // fail here.
  pc_.Fail("GetUserInfo1", "carol");
  UserChange().Handle(R"({"id":"id-carol","username":"carol"})");
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "user IsExists failed "));
  db::ResetStoresForTest();  // the verifier store closed
  UserChange().Handle(R"({"id":"id-alice","username":"alice"})");
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "GetByUserID failed "));
  EXPECT_TRUE(Sent().empty());
  // DBCritical was left both times.
  ASSERT_FALSE(utils::DBCritical().TryLock(100ms));
  EXPECT_FALSE(utils::DBCritical().Unlock());
}

// ---- groupChangedEvent and notifyDevice ----

TEST_F(HandlersTest, GroupChangeSyncsWithTheDirectory) {
  auto sync = std::make_shared<RecordingSync>();
  GroupChange h(sync);
  h.Handle(R"({"event":"member_added","version":3})");
  // false asks for a sync with the directory, not a local one.
  EXPECT_EQ(sync->calls, std::vector<bool>{false});
  sync->result = k7::Error::New("directory busy");
  // An empty object is a valid message and still starts a sync; only the sync's own error is
  // logged.
  h.Handle("{}");
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "Fail to do Sync, directory busy"));
}

TEST_F(HandlersTest, NotifyDeviceActions) {
  struct Case {
    const char* action;
    bool verifier_ready;
    bool with_sync;
    bool closes;
    bool syncs;
    const char* log;  // a warning, when any
  };
  for (const Case& c : {
           // The first four actions close the connection whatever the flag and the service are.
           // fullsync needs both the flag and a service, and lacking either gives the same
           // warning. Names are compared exactly, so "FullSync" is unknown.
           Case{"remove", true, true, true, false, nullptr},
           Case{"approve", true, true, true, false, nullptr},
           Case{"restrict", true, true, true, false, nullptr},
           Case{"unrestrict", false, false, true, false, nullptr},
           Case{"fullsync", true, true, false, true, nullptr},
           Case{"fullsync", false, true, false, false, "verifier DB not ready, no fullsync"},
           Case{"fullsync", true, false, false, false, "verifier DB not ready, no fullsync"},
           Case{"FullSync", true, true, false, false, "Unknown notify action: FullSync"},
           Case{"", true, true, false, false, "Unknown notify action: "},
       }) {
    SCOPED_TRACE(std::string(c.action) + (c.verifier_ready ? " ready" : "") + (c.with_sync ? " sync" : ""));
    // A fresh connection per case: closing ends the conversation.
    TearDown();
    dir_ = std::make_shared<FakeDirectory>();
    SetUp();
    // Set after SetUp, which raises this flag itself.
    utils::Flags().set(c.verifier_ready, {utils::VerifierDbReady});
    auto sync = std::make_shared<RecordingSync>();
    // Takes the log over from logs_, so a warning from an earlier case cannot satisfy this one.
    k7test::LogCapture logs;
    NotifyDevice(c.with_sync ? sync : nullptr).Handle(fmt::format(R"({{"action":"{}"}})", c.action));
    EXPECT_EQ(dir_->closed(), c.closes);
    EXPECT_EQ(sync->calls.size(), c.syncs ? 1u : 0u);
    if (c.syncs) {
      EXPECT_FALSE(sync->calls[0]) << "a sync with the directory";
    }
    if (c.log) {
      EXPECT_TRUE(logs.Contains(logger::Level::kWarning, c.log));
    }
  }
}

TEST_F(HandlersTest, FullSyncFailureIsLogged) {
  auto sync = std::make_shared<RecordingSync>();
  // The verifier flag is up from SetUp, so the sync is really called and its error is what gets
  // logged.
  sync->result = k7::Error::New("no answer");
  NotifyDevice(sync).Handle(R"({"action":"fullsync"})");
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "Fail to do Sync3, no answer"));
}

// ---- deviceStatus ----

TEST_F(HandlersTest, DeviceStatusStoresTheVerdict) {
  struct Case {
    const char* before;
    const char* received;
    const char* after;
    size_t activities;  // "agent_approved" recorded
    bool tracked;
  };
  for (const Case& c : {
           // "updated" and "non-updated" are both stored as "approved"; other words are stored as
           // received. The activity marks the change to approved: init to approved records one,
           // approved to approved none, though the latter is tracked as well.
           Case{"init", "updated", "approved", 1, true},
           Case{"staged", "non-updated", "approved", 1, true},
           Case{"approved", "updated", "approved", 0, true},
           Case{"init", "staged", "staged", 0, false},
           Case{"approved", "restricted", "restricted", 0, false},
           Case{"init", "Updated", "Updated", 0, false},  // exact comparison
       }) {
    SCOPED_TRACE(std::string(c.before) + " + " + c.received);
    // Removed so that the file's presence at the end of a case was caused by that case.
    std::filesystem::remove(df_.Path("quit_manager"));
    ASSERT_FALSE(utils::SetDeviceStatus(c.before));
    utils::Flags().set(false, {utils::DeviceStatusReady});
    const size_t before = Activities();
    DeviceStatus().Handle(fmt::format(R"({{"status":"{}"}})", c.received));
    EXPECT_EQ(df_.Read("device_status"), c.after);
    EXPECT_EQ(utils::GetDeviceStatus(), c.after);
    EXPECT_TRUE(utils::Flags().Get(utils::DeviceStatusReady));
    // The activity store keeps growing over the cases, so only the difference counts.
    EXPECT_EQ(Activities() - before, c.activities);
    EXPECT_EQ(df_.Exists("quit_manager"), c.tracked);
    EXPECT_TRUE(pc_.FlagWrites().empty()) << "no quit procedure";
  }
  auto list = db::ActivityDb().ListActivityCache(100);
  ASSERT_TRUE(list.ok());
  for (auto& a : *list) EXPECT_EQ(a.Event, "agent_approved");
}

TEST_F(HandlersTest, ApprovalGoesOnWhenTrackingFails) {
  {
    // The tracking file's path was fixed while the data folder was elsewhere.
    k7test::ScopedEnv gone("PROGRAMDATA", df_.root() + "/gone");
    ASSERT_TRUE(quit_manager::TrackingFilePath().ok());
  }
  // PROGRAMDATA is back by now, so the status lands in the real data folder while tracking still
  // aims at the folder that does not exist. The failure is logged, and the status, the flag and
  // the activity follow all the same.
  DeviceStatus().Handle(R"({"status":"updated"})");
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "quit_manager.Track failed "));
  EXPECT_EQ(df_.Read("device_status"), "approved");
  EXPECT_TRUE(utils::Flags().Get(utils::DeviceStatusReady));
  EXPECT_EQ(Activities(), 1u);
}

TEST_F(HandlersTest, ConsoleRemovalQuitsAndCleansTheStores) {
  DeviceStatus().Handle(R"({"status":"console-removed"})");
  // The word is stored as "removed", the same status that error code 3 leaves; unlike that code,
  // this message keeps the connection open.
  EXPECT_EQ(df_.Read("device_status"), "removed");
  EXPECT_TRUE(utils::Flags().Get(utils::DeviceStatusReady));
  EXPECT_TRUE(pc_.Enabled("bob")) << "the quit procedure ran";
  EXPECT_TRUE(StoresCleaned());
  EXPECT_FALSE(dir_->closed());
}

TEST_F(HandlersTest, FailedStatusWriteLeavesDeviceStatusReady) {
  std::filesystem::remove(df_.Path("device_status"));
  // A folder in the file's place makes the write fail. The file has to go first, as a folder
  // cannot be created over it.
  std::filesystem::create_directories(df_.Path("device_status"));
  DeviceStatus().Handle(R"({"status":"staged"})");
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "Fail to SetDeviceStatus: "));
  // SetUp lowered the flag and the failed write does not raise it. The "init" below cannot come
  // from the path, which is a folder now, so it is the value kept in memory.
  EXPECT_FALSE(utils::Flags().Get(utils::DeviceStatusReady));
  EXPECT_EQ(utils::GetDeviceStatus(), "init");
}

// ---- error ----

TEST_F(HandlersTest, ErrorCodes) {
  struct Case {
    const char* message;
    const char* status;  // the status afterwards
    bool quits;
    bool cleans;
    bool closes;
    const char* warning = nullptr;
  };
  for (const Case& c : {
           // Codes 3 and 4 quit, clean the stores and close the connection, each with its own
           // status; code 5 quits but keeps stores and connection. Any other code in the table
           // changes nothing, and a message without a code reads as code 0.
           Case{R"({"code":3,"message":"gone","timestamp":1})", "removed", true, true, true},
           Case{R"({"code":4})", "device_uuid_duplicated", true, true, true},
           Case{R"({"code":5})", "restricted", true, false, false},
           Case{R"({"code":7})", "init", false, false, false, "Unknown error code: 7"},
           Case{R"({"message":"no code"})", "init", false, false, false, "Unknown error code: 0"},
       }) {
    SCOPED_TRACE(c.message);
    // The codes that clean and close leave neither stores nor connection for the next case, so the
    // whole device is built anew. SetUp also puts back the "init" status and lowers
    // DeviceStatusReady, which the checks below rely on.
    TearDown();
    dir_ = std::make_shared<FakeDirectory>();
    // The administrators as they were: the last quit enabled them.
    pc_.SetEnabled("bob", false);
    pc_.SetEnabled("Administrator", false);
    pc_.model().ClearCalls();
    SetUp();
    k7test::LogCapture logs;
    ErrorHandler().Handle(c.message);
    EXPECT_EQ(df_.Read("device_status"), c.status);
    // In this table the flag goes up in exactly the cases that quit.
    EXPECT_EQ(utils::Flags().Get(utils::DeviceStatusReady), c.quits);
    EXPECT_EQ(pc_.Enabled("bob"), c.quits);
    EXPECT_EQ(StoresCleaned(), c.cleans);
    EXPECT_EQ(dir_->closed(), c.closes);
    if (c.warning) {
      EXPECT_TRUE(logs.Contains(logger::Level::kWarning, c.warning));
    }
  }
}

TEST_F(HandlersTest, QuitRunsEvenWhenTheStatusCannotBeWritten) {
  std::filesystem::remove(df_.Path("device_status"));
  std::filesystem::create_directories(df_.Path("device_status"));
  ErrorHandler().Handle(R"({"code":5})");
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "SetDeviceStatus: "));
  // The failed write keeps the flag down, yet bob is enabled: the quit procedure does not depend
  // on the stored status.
  EXPECT_FALSE(utils::Flags().Get(utils::DeviceStatusReady));
  EXPECT_TRUE(pc_.Enabled("bob"));
}

// ---- deviceMetaKey ----

TEST_F(HandlersTest, DeviceMetaKeyHoldsTheMasterKey) {
  auto master = crypto::RandomBytes(32);
  ASSERT_TRUE(master.ok());
  auto under_other_key = crypto::Encrypt(*master, Bytes(32, 0x11));
  // Text that is not base64, a proper ciphertext under a key other than key2_, and an empty key
  // all end in the same error.
  for (const std::string& bad : {std::string("not base64!"), Base64Encode(*under_other_key), std::string()}) {
    SCOPED_TRACE(bad);
    k7test::LogCapture logs;
    DeviceMetaKey().Handle(fmt::format(R"({{"key":"{}"}})", bad));
    EXPECT_TRUE(logs.Contains(logger::Level::kError, "DecryptMasterKey failed: "));
    EXPECT_FALSE(utils::Flags().Get(utils::MasterKeyReady));
    // Readiness is kept in two places, the flag and the key manager, and the two must agree.
    EXPECT_FALSE(crypto::IsMasterKeyReady());
  }
  k7test::LogCapture logs;  // one capture at a time: the loop's ended the fixture's
  DeviceMetaKey().Handle(fmt::format(R"({{"key":"{}"}})", Base64Encode(*crypto::Encrypt(*master, key2_))));
  EXPECT_TRUE(utils::Flags().Get(utils::MasterKeyReady));
  EXPECT_TRUE(crypto::IsMasterKeyReady());
  EXPECT_TRUE(logs.Contains(logger::Level::kInfo, "master key ready"));
}

// ---- deviceUpgrade, command, Dummy ----

TEST_F(HandlersTest, DeviceUpgradePassesTheOrderOnAndReportsRefusals) {
  std::vector<std::string> got;
  k7::Error result;
  DeviceUpgrade h([&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                      const std::string& e, const std::string& f, const StopSignal&) {
    got = {a, b, c, d, e, f};
    return result;
  });
  const char* order =
      R"({"major":"1","minor":"2","hotfix":"3","build_number":"00400","url":"https://dl/x.msi","checksum":"ab"})";
  h.Handle(order);
  ASSERT_TRUE(h.WaitIdle(10s)) << "the order was never carried out";
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "00400", "https://dl/x.msi", "ab"}));
  EXPECT_FALSE(logs_.Contains("Failed to update"));

  // A failure is logged only; a refusal is also reported to the directory.
  result = k7::Error::New("download failed");
  h.Handle("{}");
  ASSERT_TRUE(h.WaitIdle(10s));
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "Failed to update, download failed"));
  EXPECT_EQ(Activities(), 0u);
  result = auto_update::Refused(auto_update::Refusal::kWrongSigner, "signed by someone else");
  h.Handle(order);
  ASSERT_TRUE(h.WaitIdle(10s));
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "Failed to update, signed by someone else"));
  auto list = db::ActivityDb().ListActivityCache(100);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Event, "agent_upgrade_refused");
  EXPECT_EQ((*list)[0].Level, 2);
  EXPECT_EQ((*list)[0].DisplayArgs, (std::vector<std::string>{activity::HostName(), "00400", "signed by someone else"}));
  auto text = activity::ToMessage((*list)[0]);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->Event, "Agent on " + activity::HostName() + " refused the upgrade to build 00400: signed by someone else.");
}

// A download that takes long keeps no other message of the directory waiting.
TEST_F(HandlersTest, DeviceUpgradeDoesNotHoldUpTheConversation) {
  StopSignal release;
  std::atomic<bool> running{false};
  auto upgrade = std::make_shared<DeviceUpgrade>([&](const std::string&, const std::string&, const std::string&,
                                                     const std::string&, const std::string&, const std::string&,
                                                     const StopSignal& stop) {
    running = true;
    while (!release.WaitFor(10ms) && !stop.IsRaised()) {
    }
    return k7::Error();
  });
  websocket::MessageRoute route;
  route.routeMap = {{"deviceUpgrade", upgrade}, {"deviceStatus", std::make_shared<DeviceStatus>()}};
  websocket::GetConversation().SetRouteMap(route);
  Deliver("deviceUpgrade", R"({"build_number":"00400","url":"https://dl/x.msi","checksum":"ab"})");
  ASSERT_TRUE(k7test::Eventually([&] { return running.load(); }, 10s)) << "the order never started";
  Deliver("deviceStatus", R"({"status":"staged"})");
  EXPECT_EQ(df_.Read("device_status"), "staged");
  EXPECT_FALSE(upgrade->WaitIdle(0ms)) << "the order ended before it was released";
  release.Raise();
  EXPECT_TRUE(upgrade->WaitIdle(10s));
  websocket::GetConversation().SetRouteMap({});
}

TEST_F(HandlersTest, DeviceUpgradeRunsTheSelfUpgrade) {
  DeviceUpgrade h;
  h.Handle(R"({"major":"1","minor":"0","hotfix":"0","build_number":"00302","url":"http://127.0.0.1:1/a.msi","checksum":"00"})");
  ASSERT_TRUE(h.WaitIdle(10s));
  EXPECT_TRUE(logs_.Contains("deviceUpgrade version is the same as current version 00302"));
  EXPECT_FALSE(logs_.Contains("Failed to update"));
  // A plain-http address is refused before anything is asked, and reported.
  h.Handle(R"({"major":"1","minor":"0","hotfix":"0","build_number":"00303","url":"http://127.0.0.1:1/a.msi","checksum":"00"})");
  ASSERT_TRUE(h.WaitIdle(10s));
  EXPECT_TRUE(logs_.Contains(logger::Level::kError,
                             "Failed to update, the installer's url 'http://127.0.0.1:1/a.msi' is not an https address"));
  EXPECT_EQ(Activities(), 1u);
}

TEST_F(HandlersTest, CommandsAreNeverRun) {
  // The message is well formed, so it is not a parse error that keeps the script from running. No
  // answer, status change or call on the modelled computer may follow.
  Command().Handle(R"({"uuid":"u1","script":"rm -rf /","action":"run","timestamp":5})");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(df_.Read("device_status"), "init");
  EXPECT_TRUE(pc_.model().Calls().empty());
}

TEST_F(HandlersTest, DummyDropsTheMessage) {
  // The entry is written at debug level, so the level is lowered for this call and put back, as
  // the logger is shared by the process.
  auto& log = logger::Get("lib_handler");
  const auto level = log.level();
  log.SetLevel(logger::Level::kDebug);
  // The deviceStatus handler would quit on this text, so an unchanged status shows that it was
  // dropped.
  Dummy().Handle(R"({"status":"console-removed"})");
  log.SetLevel(level);
  EXPECT_TRUE(logs_.Contains(logger::Level::kDebug, "Handle Dummy"));
  EXPECT_EQ(df_.Read("device_status"), "init");
  EXPECT_TRUE(Sent().empty());
}

// ---- bad input ----

TEST_F(HandlersTest, UndecodableMessagesAreLoggedAndDropped) {
  auto sync = std::make_shared<RecordingSync>();
  std::vector<std::pair<std::shared_ptr<websocket::MessageHandlerInterface>, std::string>> handlers = {
      {std::make_shared<UserChange>(), "Fail to parse user change: "},
      {std::make_shared<GroupChange>(sync), "Fail to parse group change: "},
      {std::make_shared<NotifyDevice>(sync), "Fail to parse notify device: "},
      {std::make_shared<DeviceStatus>(), "Fail to parse device status: "},
      {std::make_shared<DeviceMetaKey>(), "Fail to parse device meta key: "},
      {std::make_shared<ErrorHandler>(), "Fail to parse error: "},
      {std::make_shared<Command>(), "Fail to parse command: "},
      {std::make_shared<DeviceUpgrade>(), "Fail to parse device upgrade: "},
  };
  for (auto& [h, log] : handlers) {
    // Broken JSON, nothing at all, and two valid JSON values that are not objects.
    for (const char* data : {"{not json", "", "[1,2]", "\"status\""}) {
      SCOPED_TRACE(log + data);
      const size_t before = Count(log);
      h->Handle(data);
      // One line for each bad message, no more. The count is relative because each handler logs
      // the same prefix four times.
      EXPECT_EQ(Count(log), before + 1);
    }
  }
  EXPECT_TRUE(sync->calls.empty());
  EXPECT_EQ(df_.Read("device_status"), "init");
  EXPECT_FALSE(utils::Flags().Get(utils::DeviceStatusReady));
  EXPECT_TRUE(pc_.FlagWrites().empty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(HandlersTest, WrongTypesOnTheConversationAreDroppedAndItGoesOn) {
  auto sync = std::make_shared<RecordingSync>();
  websocket::MessageRoute route;
  route.routeMap = {
      {"userChangedEvent", std::make_shared<UserChange>()},  {"groupChangedEvent", std::make_shared<GroupChange>(sync)},
      {"notifyDevice", std::make_shared<NotifyDevice>(sync)}, {"deviceStatus", std::make_shared<DeviceStatus>()},
      {"deviceMetaKey", std::make_shared<DeviceMetaKey>()},   {"error", std::make_shared<ErrorHandler>()},
      {"command", std::make_shared<Command>()},               {"deviceUpgrade", std::make_shared<DeviceUpgrade>()},
      {"user", std::make_shared<Dummy>()},
  };
  // Deliver goes through this map, whereas the tests above call their handlers directly.
  websocket::GetConversation().SetRouteMap(route);
  struct Case {
    const char* channel;
    const char* data;
    const char* log;
  };
  for (const Case& c : {
           // A wrong type is refused, not converted: "3" and 3.5 must not pass for code 3, which
           // would quit the device. -3 is a proper number and only unknown, and null reads as a
           // message without an action. The "user" route leads to Dummy, which does not look at
           // the data, so just the "done" line is expected.
           Case{"userChangedEvent", R"({"id":["id-alice"]})", "Fail to parse user change: "},
           Case{"groupChangedEvent", R"({"version":"3"})", "Fail to parse group change: "},
           Case{"notifyDevice", R"({"action":5})", "Fail to parse notify device: "},
           Case{"notifyDevice", "null", "Unknown notify action: "},
           Case{"deviceStatus", R"({"status":true})", "Fail to parse device status: "},
           Case{"deviceMetaKey", R"({"key":{}})", "Fail to parse device meta key: "},
           Case{"error", R"({"code":"3"})", "Fail to parse error: "},
           Case{"error", R"({"code":3.5})", "Fail to parse error: "},
           Case{"error", R"({"code":-3})", "Unknown error code: -3"},
           Case{"command", R"({"timestamp":"now"})", "Fail to parse command: "},
           Case{"deviceUpgrade", R"({"url":1})", "Fail to parse device upgrade: "},
           Case{"user", R"({"users":5})", "Handle message 'user' done"},
       }) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.data);
    const size_t before = Count(c.log);
    // Returns only after the handler has finished, so its log line is there to be counted.
    Deliver(c.channel, c.data);
    EXPECT_GT(Count(c.log), before);
  }
  EXPECT_TRUE(sync->calls.empty());
  EXPECT_EQ(df_.Read("device_status"), "init");
  EXPECT_TRUE(pc_.FlagWrites().empty());
  EXPECT_FALSE(dir_->closed());
  // The conversation still handles the next message.
  Deliver("deviceStatus", R"({"status":"staged"})");
  // Staged is stored through the same loop, which shows that none of the bad messages ended it.
  EXPECT_EQ(df_.Read("device_status"), "staged");
  EXPECT_TRUE(utils::Flags().Get(utils::DeviceStatusReady));
}

}  // namespace
}  // namespace k7::handler
