// The websocket thread against a real TLS websocket server on loopback.
#include "lib/service/ws_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/crypto/key2.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/platform_gaps.h"

namespace k7::service {
namespace {

using namespace std::chrono_literals;

// Counts what reaches it; the route-map tests only need to tell handlers apart.
struct Named : websocket::MessageHandlerInterface {
  explicit Named(std::string n) : name(std::move(n)) {}
  void Handle(std::string_view) override {}
  std::string name;
};

// Gives each handler slot its own name, so a channel wired to the wrong handler shows up as a
// wrong string rather than passing unnoticed.
Handlers NamedHandlers() {
  Handlers h;
  auto mk = [](const char* n) { return std::make_shared<Named>(n); };
  h.dummy = mk("dummy");
  h.user = mk("user");
  h.userChange = mk("userChange");
  h.groupChange = mk("groupChange");
  h.notifyDevice = mk("notifyDevice");
  h.notifyDeviceNoSync = mk("notifyDeviceNoSync");
  h.deviceStatus = mk("deviceStatus");
  h.deviceMetaKey = mk("deviceMetaKey");
  h.error = mk("error");
  h.command = mk("command");
  h.deviceUpgrade = mk("deviceUpgrade");
  return h;
}

// Turns a route into channel-to-handler-name pairs. The unchecked static_cast is valid only for
// routes built from NamedHandlers, where every handler is a Named.
std::map<std::string, std::string> Names(const websocket::MessageRoute& r) {
  std::map<std::string, std::string> out;
  for (auto& [ch, h] : r.routeMap) out[ch] = static_cast<Named&>(*h).name;
  return out;
}

TEST(RouteMaps, EachStatusAndPhaseRoutesItsChannelsAndDropsTheRestQuietly) {
  const auto h = NamedHandlers();
  const std::vector<std::string> all = {"notifyDevice", "deviceStatus",      "deviceMetaKey", "user",         "userChangedEvent",
                                        "groupChangedEvent", "command",    "error",         "deviceUpgrade"};
  // Compares a route with the channels expected to be live. The size check rules out extra
  // channels, and a missing channel fails too, because got[ch] then yields an empty string instead
  // of "dummy".
  auto expect = [&](const websocket::MessageRoute& r, std::map<std::string, std::string> real) {
    auto got = Names(r);
    ASSERT_EQ(got.size(), all.size());
    for (auto& ch : all) EXPECT_EQ(got[ch], real.count(ch) ? real[ch] : "dummy") << ch;
  };
  // The same route object is refilled for each status, so leftovers would be caught: deviceUpgrade
  // is live for "staged" and has to be back on the dummy for "restricted".
  websocket::MessageRoute r;
  ASSERT_TRUE(routeMapForStatus("staged", h, r));
  expect(r, {{"notifyDevice", "notifyDevice"}, {"error", "error"}, {"deviceUpgrade", "deviceUpgrade"}});
  ASSERT_TRUE(routeMapForStatus("restricted", h, r));
  expect(r, {{"notifyDevice", "notifyDevice"}, {"error", "error"}});
  ASSERT_TRUE(routeMapForStatus("approved", h, r));
  expect(r, {{"notifyDevice", "notifyDevice"},
             {"user", "user"},
             {"userChangedEvent", "userChange"},
             {"groupChangedEvent", "groupChange"},
             {"command", "command"},
             {"error", "error"},
             {"deviceUpgrade", "deviceUpgrade"}});
  // A status without a route is reported by returning false. The match is exact, including case,
  // so "Approved" fails where "approved" succeeds.
  for (const char* s : {"init", "removed", "reboot_needed", "Approved", ""}) EXPECT_FALSE(routeMapForStatus(s, h, r)) << s;
  // In the two waiting phases the notifyDevice channel stays open but goes to the
  // notifyDeviceNoSync handler, unlike in the status routes above.
  expect(masterKeyRouteMap(h), {{"deviceMetaKey", "deviceMetaKey"}, {"error", "error"}, {"notifyDevice", "notifyDeviceNoSync"}});
  expect(deviceStatusRouteMap(h), {{"deviceStatus", "deviceStatus"}, {"error", "error"}, {"notifyDevice", "notifyDeviceNoSync"}});
  expect(getDummyRouteMap(h), {});
}

// A provisioned device: tenant, domain and an encrypted private key in a throw-away
// data folder, and the test authority trusted.
class WebsocketThreadTest : public k7test::CloudTest {
 protected:
  // The key manager, device status and flags outlive a single test, so each is reset here. The
  // reset of the key manager comes before Init and SetPrivateKey, which fill it again.
  void SetUp() override {
    K7_SKIP_WITHOUT(k7test::VolumesMissing);
    crypto::ResetKey2ManagerForTest();
    ASSERT_FALSE(crypto::Init());
    ASSERT_FALSE(crypto::SetPrivateKey(k7test::SharedRsaKey().pkcs1_base64));
    df_.Write("tenant", kTenant);
    utils::ResetDeviceStatusForTest();
    utils::Flags().set(false, {utils::DisconnectedMock, utils::WebsocketConnected, utils::DeviceStatusReady,
                               utils::MasterKeyReady, utils::VerifierDbReady});
  }
  void TearDown() override {
    utils::Flags().set(false, {utils::DisconnectedMock});
    crypto::ResetKey2ManagerForTest();
  }

  // The cache is cleared after the write, so a domain cached earlier cannot send the thread to a
  // previous server.
  void Point(const k7test::WsServer& server) {
    df_.Write("domain", server.Address());
    utils::Config().ClearCache();
  }

  // Shrinks the waits so that a run takes seconds, while the one-hour reporter period and uploader
  // pause keep their repeats out of it. With jitter off, the sleep times in the log are exact and
  // can be compared as text.
  WebsocketOptions Options() {
    WebsocketOptions o;
    o.handlers = NamedHandlers();
    o.device_id = [] { return std::string(kDevice); };
    o.backoff_unit = 20ms;
    o.jitter = false;
    o.init_wait = 300ms;
    o.mock_pause = 50ms;
    o.reporter.period = 1h;
    o.uploader.pause = 1h;
    return o;
  }

  // Runs the thread until `until` holds, then stops it and checks it ends promptly.
  void RunUntil(const WebsocketOptions& o, const std::function<bool()>& until) {
    // The thread captures stop and o by reference, so it has to be joined before this function
    // returns.
    StopSignal stop;
    std::thread t([&] { websocketThread(stop, o); });
    // A failed wait is recorded without returning: leaving here with the thread still joinable
    // would terminate the whole test program.
    EXPECT_TRUE(k7test::Eventually(until, 10s));
    // Timing starts just before the stop signal, so the two-second limit covers only the shutdown
    // and not the wait for the condition.
    const auto start = Clock::now();
    stop.Raise();
    t.join();
    EXPECT_LT(Clock::now() - start, 2s);
  }

  k7test::TempDataFolder df_;
};

TEST_F(WebsocketThreadTest, RefusedDialsBackOffOneThreeSevenTenSeconds) {
  k7test::WsServer server(k7test::SharedCa(), {.mode = k7test::WsServer::Mode::kRefuse});
  Point(server);
  // By the sixth request at least five sleeps have been logged: 0, 1, 3, 7 and 10 units. At 20 ms
  // a unit, 7 units read as 0.14s and 10 units as 0.2s.
  RunUntil(Options(), [&] { return server.requests().size() >= 6; });
  // In units of 20 ms: 0, 1, 3, 7, 10, 10.
  for (const char* s : {"sleep 0s", "sleep 0.02s", "sleep 0.06s", "sleep 0.14s", "sleep 0.2s"}) {
    EXPECT_TRUE(logs_.Contains(s)) << s;
  }
  EXPECT_TRUE(logs_.Contains("create connection failed: "));
  EXPECT_TRUE(logs_.Contains(fmt::format("connect to server '{}'", server.Address())));
}

TEST_F(WebsocketThreadTest, MockedDisconnectionNeverDials) {
  k7test::WsServer server(k7test::SharedCa());
  Point(server);
  utils::Flags().set(true, {utils::DisconnectedMock});
  // Waiting for four log lines lets the thread run for a while before the absence of a connection
  // is checked.
  RunUntil(Options(), [&] { return logs_.Lines().size() >= 4; });
  EXPECT_TRUE(logs_.Contains("DisconnectedMock set, don't connect"));
  EXPECT_EQ(server.tcp_accepts(), 0);
}

TEST_F(WebsocketThreadTest, FinalStatusesEndTheTaskWithoutDialling) {
  k7test::WsServer server(k7test::SharedCa());
  Point(server);
  // The awaited line contains the status, so a line logged for the previous status cannot satisfy
  // the wait. One server serves all three runs, and its accept count is checked once at the end.
  for (const char* status : {"removed", "device_signature_changed", "device_uuid_duplicated"}) {
    ASSERT_FALSE(utils::SetDeviceStatus(status));
    const std::string line = fmt::format("deviceStatus go into {}, break", status);
    RunUntil(Options(), [&] { return logs_.Contains(line); });
  }
  EXPECT_EQ(server.tcp_accepts(), 0);
}

TEST_F(WebsocketThreadTest, DirectoryThatNeverSendsTheMasterKeyIsRedialled) {
  k7test::WsServer server(k7test::SharedCa());
  Point(server);
  ASSERT_FALSE(utils::SetDeviceStatus("init"));
  std::vector<std::shared_ptr<k7test::ServerConn>> peers;
  std::string first_connection;  // every message of the first connection
  RunUntil(Options(), [&] {
    // The condition also plays the server: each poll accepts at most one connection, on the test's
    // own thread.
    if (auto p = server.Accept(50ms)) {
      // Only the first connection is read. Reading ends at the first 200 ms without a message or
      // when the connection ends, and the text is kept for the channel checks below.
      if (peers.empty()) {
        while (auto m = p->Receive(200ms)) first_connection += m->data + "\n";
      }
      // The connection is held until the test ends, so the server side does not let go of it while
      // the second dial is awaited.
      peers.push_back(p);
    }
    return peers.size() >= 2;
  });
  EXPECT_TRUE(logs_.Contains("getInitInfo failed: master key is not ready in time"));
  EXPECT_NE(first_connection.find("\"channel\":\"deviceMetaKey\""), std::string::npos) << first_connection;
  EXPECT_NE(first_connection.find("\"channel\":\"systemInfo\""), std::string::npos) << first_connection;
  EXPECT_TRUE(logs_.Contains("Conversation start"));
  // RunUntil has joined the thread by now, so this checks the state it leaves behind.
  EXPECT_FALSE(utils::Flags().Get(utils::WebsocketConnected));
}

TEST_F(WebsocketThreadTest, StopDuringAHangingDialEndsAtOnce) {
  k7test::WsServer server(k7test::SharedCa(), {.mode = k7test::WsServer::Mode::kSilent});
  Point(server);
  // The condition holds as soon as TCP is accepted, while the silent server leaves the dial
  // waiting. The stop then falls inside the dial, and the time limit in RunUntil is the actual
  // check.
  RunUntil(Options(), [&] { return server.tcp_accepts() >= 1; });
}

}  // namespace
}  // namespace k7::service
