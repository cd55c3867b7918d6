// Fixtures of the sign-in service tests: a provisioned device (keys and real stores in
// a throw-away data folder), a directory stand-in on the cloud conversation, and the
// sign-in pipe served by the pipe thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/service/ipc_thread.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/sync.h"
#include "lib/websocket/connection.h"
#include "tests/support/support.h"
#include "tools/signin_client/client.h"

namespace k7test {

// The directory at the other end of the cloud connection. It reads the "user" queries
// the login manager queues and hands the answer to the login manager's Done, as the
// full sync does with the directory's reply: the record when it knows the user,
// forbidden otherwise. Silent, it answers nothing.
class FakeDirectory final : public k7::websocket::ConnectionInterface {
 public:
  void Add(const k7::user::UserCtx& user);
  void SetSilent(bool silent);
  // The user names asked for, and the raw "data" of each query.
  std::vector<std::string> Queries() const;
  std::vector<std::string> RawQueries() const;
  bool Closed() const;

  k7::Error Close() override;
  k7::Result<k7::websocket::WsMessage> ReadMessage() override;
  k7::Error WriteMessage(int type, std::string_view data) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<k7::user::UserCtx> users_;
  std::vector<std::string> queries_;
  std::vector<std::string> raw_;
  bool silent_ = false;
  bool closed_ = false;
};

// The cloud session up: the process-wide conversation runs over a FakeDirectory and
// WebsocketConnected is set. Ends both when destroyed.
class CloudSession {
 public:
  CloudSession();
  ~CloudSession();
  FakeDirectory& directory() { return *dir_; }

 private:
  std::shared_ptr<FakeDirectory> dir_;
  std::thread run_;
};

// A directory user with a password under the client's scheme (few iterations).
struct TestUser {
  k7::user::UserCtx ctx;
  std::string password;
};
TestUser MakeUser(const std::string& name, const std::string& password, const std::string& status = "Active",
                  const std::string& saltHex = "");

// A provisioned device: key2 in "k2", the master key received, the random key stored
// under it in the random store, the random and activity stores open. The verifier
// store opens on request (it then counts as ready).
class DeviceStores {
 public:
  DeviceStores();
  ~DeviceStores();
  const TempDataFolder& folder() const { return df_; }
  const k7::Bytes& randomKey() const { return randomKey_; }
  const k7::Bytes& masterKey() const { return master_; }
  // Replaces the stored random key (encrypted under the master key).
  void StoreRandomKey(const k7::Bytes& key);
  // Opens the verifier store with the random key and sets VerifierDbReady.
  void OpenVerifierDb();
  // Stores the user in the random and verifier stores, as a full sync would.
  void AddLocalUser(const k7::user::UserCtx& user);

 private:
  TempDataFolder df_;
  k7::Bytes key2_ = k7::Bytes(32, 0x5C);
  k7::Bytes master_;
  k7::Bytes randomKey_;
};

// The sign-in pipe served by the pipe thread, on a pipe folder of its own.
class PipeService {
 public:
  PipeService();
  ~PipeService();  // Stop
  // Starts the pipe thread and waits until the pipe is served.
  void Start();
  // Starts the pipe thread and returns at once.
  void StartOnly(const k7::service::IpcOptions& options);
  // Raises the thread's stop signal and waits for the thread (which waits for clients).
  void Stop();
  // Raises the stop signal only.
  void RaiseStop() { stop_.Raise(); }
  bool Running() const { return thread_.joinable(); }
  std::unique_ptr<k7::signin::Client> Dial();

 private:
  TempDir pipeDir_;
  ScopedEnv pipeEnv_{"K7_PIPE_DIR", pipeDir_.path()};
  k7::StopSignal stop_;
  std::thread thread_;
};

// One JSON answer to one message, parsed (null when unreadable or none).
k7::json::Json RoundTrip(k7::signin::Client& c, const std::string& message);

// The sign-in code of a client error (-1 when the service did not answer with one).
long CodeOf(const k7::Error& err);

}  // namespace k7test
