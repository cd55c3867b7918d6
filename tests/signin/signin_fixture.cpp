#include "tests/signin/signin_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/ipc/server.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/messages.h"
#include "lib/service/ipc_thread.h"
#include "lib/user/user.h"
#include "lib/utils/device_status.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/envelope.h"
#include "tools/signin_client/password.h"

namespace k7test {

using namespace k7;
using namespace std::chrono_literals;

// ---- FakeDirectory ----

void FakeDirectory::Add(const user::UserCtx& u) {
  std::lock_guard l(mu_);
  users_.push_back(u);
}

// Affects later writes only: a query swallowed while silent is recorded but gets no answer when
// silence ends.
void FakeDirectory::SetSilent(bool silent) {
  std::lock_guard l(mu_);
  silent_ = silent;
}

std::vector<std::string> FakeDirectory::Queries() const {
  std::lock_guard l(mu_);
  return queries_;
}

std::vector<std::string> FakeDirectory::RawQueries() const {
  std::lock_guard l(mu_);
  return raw_;
}

bool FakeDirectory::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

Error FakeDirectory::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

// Blocks until Close and then fails, so no message is ever delivered this way. The predicate also
// covers a Close that came before the wait.
Result<websocket::WsMessage> FakeDirectory::ReadMessage() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_; });
  return Error::New("use of closed network connection");
}

// Envelopes for other channels are accepted and ignored, while a malformed envelope or query is
// returned as an error.
Error FakeDirectory::WriteMessage(int, std::string_view data) {
  auto env = websocket::ParseEnvelope(data);
  if (!env.ok()) return env.error();
  if (env->channel != protocol::kChannelUser) return {};
  protocol::GetUsers q;
  if (auto err = json::Decode(env->data, q)) return err;
  std::vector<std::pair<user::UserCtx, bool>> answers;
  {
    std::lock_guard l(mu_);
    if (closed_) return Error::New("use of closed network connection");
    // Recorded before the silent and ID type checks, so tests can see queries that get no answer.
    raw_.emplace_back(env->data);
    for (const auto& u : q.Users) queries_.push_back(u.ID);
    if (silent_ || q.IDType != protocol::kIDTypeUsername) return {};
    for (const auto& asked : q.Users) {
      user::UserCtx found;
      // An unknown user is answered with a record holding just the name asked for, marked
      // forbidden.
      found.Username = asked.ID;
      bool known = false;
      for (const auto& u : users_) {
        if (user::SameUsername(u.Username, asked.ID)) {
          found = u;
          known = true;
        }
      }
      answers.emplace_back(found, !known);
    }
  }
  // Done runs after mu_ is released. The mutex is not recursive, so a call back into this object
  // on the same thread would otherwise deadlock.
  for (const auto& [u, forbidden] : answers) login_manager::GetLoginManager().Done(u, forbidden);
  return {};
}

// ---- CloudSession ----

CloudSession::CloudSession() : dir_(std::make_shared<FakeDirectory>()) {
  // The connection must be in place before the thread starts Run.
  websocket::GetConversation().SetConnection(dir_);
  run_ = std::thread([] { websocket::GetConversation().Run(); });
  utils::Flags().set(true, {utils::WebsocketConnected});
}

CloudSession::~CloudSession() {
  // Close has to precede join, because a reader blocked in ReadMessage wakes only once closed_ is
  // set.
  utils::Flags().set(false, {utils::WebsocketConnected});
  (void)dir_->Close();
  run_.join();
}

// ---- users ----

TestUser MakeUser(const std::string& name, const std::string& password, const std::string& status,
                  const std::string& saltHex) {
  // An empty saltHex draws a new salt; a given one makes the salt repeatable and is stored exactly
  // as passed.
  auto salt = saltHex.empty() ? signin::NewSaltHex() : Result<std::string>(saltHex);
  auto rec = signin::MakePasswordRecord(password, *salt, signin::kHashTypePbkdf2, signin::HashMeta(2));
  EXPECT_TRUE(rec.ok()) << rec.error();
  TestUser u;
  u.password = password;
  u.ctx.UserID = "id-" + name;
  u.ctx.Username = name;
  u.ctx.DisplayName = name + " display";
  u.ctx.HashType = rec->HashType;
  u.ctx.HashMeta = rec->HashMeta;
  u.ctx.SrpVerifier = rec->VerifierHex;
  u.ctx.SrpSalt = saltHex.empty() ? rec->SaltHex : saltHex;
  u.ctx.UserStatus = status;
  u.ctx.Privilege = "general";
  u.ctx.Version = 1;
  return u;
}

// ---- DeviceStores ----

DeviceStores::DeviceStores() {
  crypto::ResetKey2ManagerForTest();
  db::ResetStoresForTest();
  // The k2 file has to exist before crypto::Init, and the master key can be unwrapped only after
  // that. Encrypt takes the data first and the key second.
  df_.Write("k2", R"({"version":1,"b":")" + Base64Encode(key2_) + R"("})");
  EXPECT_FALSE(crypto::Init());
  master_ = *crypto::RandomBytes(32);
  EXPECT_FALSE(crypto::DecryptMasterKey(Base64Encode(*crypto::Encrypt(master_, key2_))));
  EXPECT_FALSE(db::RandomDb().Init());
  EXPECT_FALSE(db::ActivityDb().Init());
  StoreRandomKey(*crypto::RandomBytes(32));
}

DeviceStores::~DeviceStores() {
  utils::Flags().set(false, {utils::VerifierDbReady, utils::WebsocketConnected, utils::DisconnectedMock});
  db::ResetStoresForTest();
  crypto::ResetKey2ManagerForTest();
}

// Writes through a connection of its own, so RandomDb().Init must already have created the table.
// Deleting the type 1 rows first leaves one current key. A failed ASSERT returns from this helper,
// not from the calling test.
void DeviceStores::StoreRandomKey(const Bytes& key) {
  randomKey_ = key;
  auto c = db::Conn::Open(df_.Path("random.db"));
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_FALSE(c->ExecBatch("DELETE FROM random WHERE type = 1;"));
  auto st = c->Prepare("INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,?)");
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_FALSE(st->Run("device", *crypto::Encrypt(key, master_), 1, "aes-gcm"));
}

void DeviceStores::OpenVerifierDb() {
  std::filesystem::create_directories(df_.Path("data"));
  crypto::Protector holder;
  // Set gets a local copy, so randomKey_ stays intact for randomKey().
  Bytes key = randomKey_;
  ASSERT_FALSE(holder.Set(key));
  Error err = db::VerifierDb()->Init(holder);
  ASSERT_FALSE(err) << err.message();
  utils::Flags().set(true, {utils::VerifierDbReady});
}

// Call OpenVerifierDb first, as inserting into an unopened store fails. The verifier and salt go
// to the verifier store alone.
void DeviceStores::AddLocalUser(const user::UserCtx& u) {
  ASSERT_FALSE(db::RandomDb().InsertUser({db::RandomDbUserCtx{u.UserID, u.Username, u.DisplayName, false, u.HashType,
                                                              u.HashMeta, 0}}));
  ASSERT_FALSE(db::VerifierDb()->Insert({u}));
}

// ---- PipeService ----

PipeService::PipeService() = default;

PipeService::~PipeService() { Stop(); }

void PipeService::StartOnly(const service::IpcOptions& options) {
  // The thread holds its own copy of options. Calling this while thread_ is still joinable would
  // terminate the process.
  thread_ = std::thread([stop = stop_, options] { service::ipcThread(stop, options); });
}

void PipeService::Start() {
  StartOnly({});
  const std::string path = platform::PipePath(ipc::kPipeName);
  EXPECT_TRUE(Eventually([&] { return platform::DialPipe(path).ok(); }, 5s)) << "the pipe is not served";
}

void PipeService::Stop() {
  stop_.Raise();
  // The joinable check lets the destructor call Stop again after an explicit Stop.
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<signin::Client> PipeService::Dial() {
  auto c = signin::Client::Dial(ipc::kPipeName, 10s);
  EXPECT_TRUE(c.ok()) << c.error();
  // A failed dial is recorded and yields a null pointer, which the caller has to check.
  return c.ok() ? std::move(*c) : nullptr;
}

// A literal JSON null from the service looks the same as a failed exchange.
json::Json RoundTrip(signin::Client& c, const std::string& message) {
  if (c.Send(message)) return nullptr;
  auto text = c.Receive();
  if (!text.ok()) return nullptr;
  auto j = json::Parse(*text);
  return j.ok() ? *j : json::Json(nullptr);
}

long CodeOf(const Error& err) {
  auto e = err.Find(signin::kServiceErrorDomain);
  return e ? e->code() : -1;
}

}  // namespace k7test
