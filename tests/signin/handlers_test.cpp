// The action handlers on their own: the random key cache, the set_connected waits,
// the router by device status, and the dispatcher's bookkeeping around a handler.
#include "lib/ipc/handler/handlers.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/crypto/aes_gcm.h"
#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/ipc/handler/dispatcher.h"
#include "lib/ipc/server.h"
#include "lib/service/ipc_thread.h"
#include "lib/utils/device_status.h"
#include "tests/signin/signin_fixture.h"
#include "tests/support/pipe_name.h"

namespace k7::ipc {
namespace {

using namespace std::chrono_literals;

json::RawJson raw(const char* text) { return json::RawJson{text}; }

std::string keyResponse(const Bytes& key) { return R"({"key":")" + Base64Encode(key) + "\"}"; }

TEST(RandomKeyCache, LivesWhileRequestsUseItAndIsReadAgainAfterwards) {
  k7test::DeviceStores stores;
  GetRandomKeyHandler h;
  const Bytes first = stores.randomKey();
  auto r1 = h.Handle(raw(R"({"username":"alice"})"));
  auto r2 = h.Handle(raw(R"({"username":"bob"})"));
  EXPECT_TRUE(r1.Success);
  EXPECT_EQ(r1.Data.text, keyResponse(first));
  EXPECT_EQ(r2.Data.text, r1.Data.text) << "every caller gets the same key";
  EXPECT_TRUE(h.Cached());
  EXPECT_EQ(h.RefCount(), 2u);

  // A new key in the store is not seen while the cached one is in use.
  const Bytes second = *crypto::RandomBytes(32);
  stores.StoreRandomKey(second);
  auto r3 = h.Handle(raw("{}"));
  EXPECT_EQ(r3.Data.text, keyResponse(first));
  for (const auto* r : {&r1, &r2}) {
    h.AfterHandle(*r);
    EXPECT_TRUE(h.Cached());
  }
  h.AfterHandle(r3);
  EXPECT_FALSE(h.Cached()) << "destroyed after the last AfterHandle";
  EXPECT_EQ(h.RefCount(), 0u);
  auto r4 = h.Handle(raw("{}"));
  EXPECT_EQ(r4.Data.text, keyResponse(second));
  h.AfterHandle(r4);

  // A bad argument holds a reference too, released by its AfterHandle.
  auto bad = h.Handle(raw(R"({"username":7})"));
  EXPECT_EQ(json::Encode(bad), R"({"success":false,"data":{"code":2,"reason":"request error"}})");
  EXPECT_EQ(h.RefCount(), 1u);
  h.AfterHandle(bad);
  EXPECT_EQ(h.RefCount(), 0u);
  EXPECT_FALSE(h.Cached());
}

TEST(RandomKeyCache, MissingOrForeignKeyRowIsADbAccessError) {
  k7test::DeviceStores stores;
  k7test::LogCapture logs;
  GetRandomKeyHandler h;
  // Encrypted under another master key.
  {
    auto c = db::Conn::Open(stores.folder().Path("random.db"));
    ASSERT_TRUE(c.ok());
    auto st = c->Prepare("UPDATE random SET value = ? WHERE type = 1");
    ASSERT_FALSE(st->Run(*crypto::Encrypt(stores.randomKey(), Bytes(32, 3))));
  }
  auto r = h.Handle(raw("{}"));
  EXPECT_EQ(json::Encode(r), R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  h.AfterHandle(r);
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "getMasterEncryptedKey ("));
  ASSERT_FALSE(db::RandomDb().DeleteAllUsers());
  r = h.Handle(raw("{}"));
  EXPECT_EQ(json::Encode(r), R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  h.AfterHandle(r);
  EXPECT_FALSE(h.Cached());
}

// The dispatcher runs AfterHandle once per Handle, and never for a refused request.
TEST(Dispatcher, ConcurrentKeyRequestsShareTheCacheUntilTheLastIsAnswered) {
  k7test::DeviceStores stores;
  k7test::TempDir dir;
  const std::string pipe = k7test::TestPipeName(dir);
  auto handler = std::make_shared<GetRandomKeyHandler>();
  auto router = std::make_shared<Router>();
  router->routeMap["get_random_key"] = {false, handler};
  router->routeMap["get_random_key_auth"] = {true, handler};
  auto server = NewServer(pipe, NewRequestHandler(router));
  ASSERT_TRUE(server.ok());
  std::thread loop([&] {
    while (!(*server)->Handle()) {
    }
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      auto c = signin::Client::Dial(pipe, 5s);
      std::string all;
      for (int j = 0; j < 5; ++j) {
        auto r = (*c)->Call("get_random_key", "{}");
        if (!r.ok() || r->Data.text != keyResponse(stores.randomKey())) return std::string("bad answer");
      }
      return std::string("ok");
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "ok");
  // The last AfterHandle runs just after the last answer is written.
  EXPECT_TRUE(k7test::Eventually([&] { return handler->RefCount() == 0; }, 2s));
  EXPECT_FALSE(handler->Cached());

  // Refused before the handler: the cache and the count stay untouched.
  auto c = signin::Client::Dial(pipe, 5s);
  EXPECT_EQ(json::Encode(*(*c)->Call("get_random_key_auth")),
            R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
  EXPECT_EQ(handler->RefCount(), 0u);
  c->reset();
  (void)(*server)->Close();
  loop.join();
}

TEST(SetConnected, FollowsTheCloudConnectionBothWays) {
  k7test::DeviceStores stores;
  StopSignal stop;
  SetConnectedHandler h(stop, 3s);
  auto& flags = utils::Flags();
  std::optional<k7test::CloudSession> cloud;
  cloud.emplace();

  // Off: marks the switch, closes the connection, returns once the connection thread
  // has seen it drop.
  auto off = std::async(std::launch::async, [&] { return h.Handle(raw(R"({"connected":false})")); });
  ASSERT_TRUE(k7test::Eventually([&] { return cloud->directory().Closed(); }, 10s));
  EXPECT_TRUE(flags.Get(utils::DisconnectedMock));
  EXPECT_EQ(off.wait_for(300ms), std::future_status::timeout) << "returned before the connection dropped";
  cloud.reset();  // the connection thread: conversation over, WebsocketConnected cleared
  ASSERT_EQ(off.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(json::Encode(off.get()), R"({"success":true,"data":{"connected":false}})");

  // On: clears the switch at once, returns once connected again.
  auto on = std::async(std::launch::async, [&] { return h.Handle(raw(R"({"connected":true})")); });
  ASSERT_TRUE(k7test::Eventually([&] { return !flags.Get(utils::DisconnectedMock); }, 10s));
  EXPECT_EQ(on.wait_for(300ms), std::future_status::timeout);
  cloud.emplace();
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(json::Encode(on.get()), R"({"success":true,"data":{"connected":true}})");

  // A connection that does not come: the wait ends after its bound with the state
  // reached, and so does one cut short by the stop signal.
  cloud.reset();
  const auto start = Clock::now();
  EXPECT_EQ(json::Encode(h.Handle(raw(R"({"connected":true})"))), R"({"success":false,"data":{"connected":false}})");
  EXPECT_GE(Clock::now() - start, 2900ms);
  SetConnectedHandler patient(stop, 1h);
  auto stuck = std::async(std::launch::async, [&] { return patient.Handle(raw(R"({"connected":true})")); });
  EXPECT_EQ(stuck.wait_for(300ms), std::future_status::timeout);
  stop.Raise();
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stuck.get().Success);
}

TEST(Router, ActionsFollowTheDeviceStatus) {
  StopSignal stop;
  // "status" (for administrators) is there in every device status, like "set_connected".
  const std::set<std::string> all = {"set_connected",    "get_random_key", "check_websocket_connected",
                                     "check_master_key", "check_login",    "add_activity", "status"};
  const std::set<std::string> blocked = {"set_connected", "status"};
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"init", all},           {"staged", all},           {"approved", all},
      {"reboot_needed", all},  {"uninstalling", all},     {"removed", blocked},
      {"restricted", blocked}, {"device_uuid_duplicated", blocked}, {"device_signature_changed", blocked},
  };
  for (const auto& [status, want] : cases) {
    Router r = service::getIpcRouteMap(status, stop);
    std::set<std::string> got;
    for (const auto& [action, config] : r.routeMap) {
      got.insert(action);
      EXPECT_EQ(config.NeedAuthenticated, action == "get_random_key") << action;
      EXPECT_NE(config.Handler, nullptr);
    }
    EXPECT_EQ(got, want) << status;
  }
}

}  // namespace
}  // namespace k7::ipc
