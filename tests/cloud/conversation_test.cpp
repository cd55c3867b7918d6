/*
 * Checks how a conversation routes incoming envelopes to handlers, sends buffered records, masks
 * secrets in the log and comes to an end. The fixture dials a real loopback server, installs the
 * connection in conv_ and normally starts Run on a second thread, while the test body plays the
 * server through peer_. Handlers are called away from the test's thread, so results are awaited
 * with a time limit. TearDown closes the connection first, because that is what makes Run return
 * and lets its thread be joined.
 */
#include "lib/websocket/conversation.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "lib/protocol/messages.h"
#include "tests/cloud/cloud_fixture.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;
using k7::websocket::Conversation;
using k7::websocket::MessageHandlerInterface;
using k7::websocket::MessageRoute;

class Recorder : public MessageHandlerInterface {
 public:
  // Stores a copy, since the view need not outlive the call, and wakes a test blocked in WaitFor.
  void Handle(std::string_view data) override {
    std::lock_guard l(mu_);
    got_.emplace_back(data);
    cv_.notify_all();
  }
  // After 5 s it returns whatever has arrived, so a missing message shows up as a failed
  // comparison and not as a hang. The result can hold more than n records.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Stands for a faulty handler: its exception should be logged and the conversation should carry
// on.
class Thrower : public MessageHandlerInterface {
 public:
  void Handle(std::string_view) override { throw std::runtime_error("handler bug"); }
};

// A conversation on a real connection to the loopback server, with Run on its own thread.
class ConversationTest : public CloudTest {
 protected:
  void Connect(bool run = true) {
    auto link = Open(server_);
    ASSERT_TRUE(link);
    peer_ = link.peer;
    conv_.SetConnection(link.conn);
    if (run) StartRun();
  }
  // runner_ must not be joinable here, because assigning to a joinable std::thread terminates the
  // process. ran_ is set after Run returns, which gives tests something to wait for with a limit;
  // join has none.
  void StartRun() {
    runner_ = std::thread([this] {
      conv_.Run();
      ran_ = true;
    });
  }
  bool WaitRunReturned(std::chrono::milliseconds timeout) {
    return Eventually([&] { return ran_.load(); }, timeout);
  }
  // Destroying a joinable thread would terminate the process. Tests that joined the runner
  // themselves skip this.
  void TearDown() override {
    if (runner_.joinable()) {
      (void)conv_.CloseConnection();
      runner_.join();
    }
  }
  // Lines of the capture that contain `text`.
  int CountLines(const std::string& text) {
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    int n = 0;
    for (const auto& l : logs_.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  WsServer server_{SharedCa()};
  std::shared_ptr<ServerConn> peer_;
  // The time BufferResponse may wait for room in the queue; the timeout test below measures it.
  Conversation conv_{300ms};
  std::thread runner_;
  std::atomic<bool> ran_{false};
};

TEST_F(ConversationTest, RoutesEachChannelToItsHandlerWithTheRawRecord) {
  auto status = std::make_shared<Recorder>();
  auto users = std::make_shared<Recorder>();
  conv_.SetRouteMap(MessageRoute{{{"deviceStatus", status}, {"error", std::make_shared<Thrower>()}}});
  Connect();

  // The odd spacing would be lost if the record were parsed and written again, so it proves that
  // the handler gets the original text.
  const std::string spaced = R"({ "status" :  "approved" })";
  ASSERT_TRUE(peer_->SendEnvelope("deviceStatus", spaced));
  // An unknown channel and a throwing handler sit between two good messages. The second good one
  // arrives only if neither ended the conversation, and waiting for it also lets the log checks
  // for the two run without a wait.
  ASSERT_TRUE(peer_->SendEnvelope("bogus", "{}"));
  ASSERT_TRUE(peer_->SendEnvelope("error", R"({"code":1})"));
  ASSERT_TRUE(peer_->SendEnvelope("deviceStatus", R"({"status":"staged"})"));
  EXPECT_EQ(status->WaitFor(2), (std::vector<std::string>{spaced, R"({"status":"staged"})"}));
  EXPECT_TRUE(logs_.Contains(k7::logger::Level::kWarning, "Unknown message 'bogus'"));
  EXPECT_TRUE(logs_.Contains(k7::logger::Level::kError, "Handle message 'error' failed: handler bug"));
  EXPECT_TRUE(logs_.Contains("Handle message 'deviceStatus' start"));
  EXPECT_TRUE(logs_.WaitFor("Handle message 'deviceStatus' done", 2000ms));

  // A new route map applies to the next message; the conversation is still running.
  conv_.SetRouteMap(MessageRoute{{{"user", users}}});
  ASSERT_TRUE(peer_->SendEnvelope("user", R"({"users":null})"));
  // The new map replaces the old one and is not merged with it, so deviceStatus has become an
  // unknown channel.
  ASSERT_TRUE(peer_->SendEnvelope("deviceStatus", R"({"status":"late"})"));
  EXPECT_EQ(users->WaitFor(1).size(), 1u);
  EXPECT_TRUE(logs_.WaitFor("Unknown message 'deviceStatus'", 2000ms));
  EXPECT_FALSE(ran_);
}

TEST_F(ConversationTest, SecretsOfUsersAndTheMasterKeyStayOutOfTheLog) {
  auto users = std::make_shared<Recorder>();
  auto meta = std::make_shared<Recorder>();
  conv_.SetRouteMap(MessageRoute{{{"user", users}, {"deviceMetaKey", meta}}});
  Connect();
  const std::string user =
      R"({"users":[{"id":"u1","username":"alice","hashType":"hash-type-x","hashMeta":"hash-meta-x",)"
      R"("srpVerifier":"verifier-x","srpSalt":"salt-x","totpKey":"totp-x"}],"idType":"ID"})";
  ASSERT_TRUE(peer_->SendEnvelope("user", user));
  ASSERT_TRUE(peer_->SendEnvelope("deviceMetaKey", R"({"key":"master-key-x"})"));
  EXPECT_EQ(users->WaitFor(1), std::vector<std::string>{user}) << "the handler gets the record unmasked";
  EXPECT_EQ(meta->WaitFor(1), std::vector<std::string>{R"({"key":"master-key-x"})"});

  // The log shows a rebuilt record, not the raw text: notFound and forbidden were not in the
  // message, and secret fields appear as six asterisks.
  EXPECT_TRUE(logs_.Contains(R"(<<< [user] {"notFound":null,"forbidden":null,"users":[{"id":"u1","username":"alice")"));
  EXPECT_TRUE(logs_.Contains(R"("hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******")"));
  bool meta_line = false;
  for (const auto& line : logs_.Lines()) {
    // Looks through all captured lines, so a secret that leaks through some other log message is
    // found too.
    for (const char* secret : {"hash-type-x", "hash-meta-x", "verifier-x", "salt-x", "totp-x", "master-key-x"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The quote directly after the prefix shows that nothing of the record follows it.
    meta_line |= line.find("msg=\"<<< [deviceMetaKey] \"") != std::string::npos;
  }
  EXPECT_TRUE(meta_line) << "the master key message is logged as its prefix alone";
}

// The cases run one after another on the same conv_, which also shows that a finished conversation
// can take a new connection and run again.
TEST_F(ConversationTest, BadInputOrALostConnectionEndsTheConversation) {
  struct Case {
    const char* name;
    std::function<void(ServerConn&)> act;
    std::string logged;
  } cases[] = {
      {"not JSON", [](ServerConn& p) { p.SendText("this is not json"); }, "Fail to load message json: invalid character"},
      {"binary", [](ServerConn& p) { p.SendBinary(R"({"channel":"x","data":{}})"); }, "Fail to get text message"},
      {"server closes", [](ServerConn& p) { p.Close(); }, "websocket read:"},
      {"connection drops", [](ServerConn& p) { p.Drop(); }, "websocket read:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before Connect starts the next run; a value left from the previous case would make
    // WaitRunReturned succeed at once.
    ran_ = false;
    Connect();
    c.act(*peer_);
    // No further message arrives: Run must end on its own.
    ASSERT_TRUE(WaitRunReturned(3000ms));
    // Makes runner_ assignable again for the next case.
    runner_.join();
    EXPECT_TRUE(logs_.Contains(k7::logger::Level::kWarning, c.logged));
    EXPECT_TRUE(conv_.Done().IsRaised());
    EXPECT_TRUE(peer_->WaitClosed(3000ms)) << "the agent closes the connection of a finished conversation";
  }
  // One line from each thread for each of the four cases, so all three threads ended in every run.
  EXPECT_EQ(CountLines("readConn thread done"), 4);
  EXPECT_EQ(CountLines("handle message thread done"), 4);
  EXPECT_EQ(CountLines("send response thread done"), 4);
}

TEST_F(ConversationTest, BufferedRecordsReachTheServerAsEnvelopes) {
  Connect();
  // An Error is true when something failed, so ASSERT_FALSE means that the record was accepted.
  ASSERT_FALSE(conv_.BufferResponse("deviceStatus", k7::protocol::GetDeviceStatus{}));
  ASSERT_FALSE(conv_.BufferResponse("log", std::vector<k7::protocol::ActivityMessage>{{"info", 1, "alice", "x"}}));
  auto a = peer_->Receive(5s);
  auto b = peer_->Receive(5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(b->data, R"({"channel":"log","data":[{"level":"info","timestamp":1,"actor":"alice","event":"x"}]})");
  EXPECT_TRUE(logs_.Contains(">>> [deviceStatus] {}"));
  EXPECT_TRUE(logs_.Contains(R"(>>> [log] [{"level":"info")"));
}

TEST_F(ConversationTest, SecondBufferResponseTimesOutWhileNothingSends) {
  // With Run not started nothing empties the queue, which has room for one envelope: the first
  // call returns at once and the second waits out the limit.
  Connect(/*run=*/false);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(conv_.BufferResponse("systemStatus", k7::protocol::SystemStatus{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "the first one fits in the queue";
  start = std::chrono::steady_clock::now();
  k7::Error err = conv_.BufferResponse("systemInfo", k7::protocol::SystemInfo{});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(k7::websocket::ErrWebsocketTimeout())) << err;
  EXPECT_EQ(err.message(), "websocket timeout");
  // The limit is 300 ms; 10 ms of slack is left below it and plenty above for a busy machine.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);

  // Without a send loop the queued envelope is written directly.
  ASSERT_FALSE(conv_.SendResponse());
  auto got = peer_->Receive(5s);
  ASSERT_TRUE(got);
  // rfind with position 0 tests for a prefix, so the remaining status fields are left open.
  EXPECT_EQ(got->data.rfind(R"({"channel":"systemStatus","data":{"uptime":0,)", 0), 0u) << got->data;
  EXPECT_FALSE(peer_->Receive(200ms)) << "the timed-out message was not queued";
}

TEST_F(ConversationTest, MessagesBufferedWhenNoConversationRunsAreReportedDropped) {
  // Nothing installed yet, here and in the process-wide conversation.
  EXPECT_TRUE(conv_.BufferResponse("deviceStatus", k7::protocol::GetDeviceStatus{}).Is(k7::websocket::ErrConversationOver()));
  EXPECT_TRUE(k7::websocket::BufferResponse("deviceStatus", k7::protocol::GetDeviceStatus{})
                  .Is(k7::websocket::ErrConversationOver()));
  EXPECT_FALSE(conv_.SendResponse()) << "nothing to send is not an error";

  Connect();
  ASSERT_FALSE(conv_.CloseConnection());
  ASSERT_TRUE(WaitRunReturned(3000ms));
  runner_.join();
  const auto start = std::chrono::steady_clock::now();
  k7::Error err = conv_.BufferResponse("deviceStatus", k7::protocol::GetDeviceStatus{});
  EXPECT_TRUE(err.Is(k7::websocket::ErrConversationOver())) << err;
  // Less than the 300 ms limit, so the call was refused outright and did not wait for room in the
  // queue.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(peer_->Receive(200ms));
}

}  // namespace
}  // namespace k7test
