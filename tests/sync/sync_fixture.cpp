#include "tests/sync/sync_fixture.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>

#include "platform/linux/run_tool.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/activity/activity.h"
#include "lib/crypto/protector.h"
#include "lib/db/stores.h"
#include "lib/handler/sync.h"
#include "lib/handler/user.h"
#include "lib/user/account_map.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/device_status.h"
#include "lib/utils/system_lock.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/envelope.h"
#include "platform/fs.h"
#include "tests/support/linux_root.h"
#include "tests/support/platform_gaps.h"

namespace k7test {

using namespace k7;
using namespace std::chrono_literals;
namespace acc = platform::accounts;

// ---- DirectoryPeer ----

std::vector<DirectoryPeer::Sent> DirectoryPeer::SentMessages() const {
  // Returns a copy taken under the lock, so a test can walk it while the agent's thread goes on
  // sending.
  std::lock_guard l(mu_);
  return sent_;
}

std::vector<protocol::GetUsers> DirectoryPeer::Queries() const {
  std::vector<protocol::GetUsers> out;
  for (const auto& s : SentMessages()) {
    if (s.channel != protocol::kChannelUser) continue;
    protocol::GetUsers q;
    // A message that does not decode fails the test but still takes its place in the result, so
    // positions match the messages sent on the user channel.
    EXPECT_FALSE(json::Decode(s.data, q)) << s.data;
    out.push_back(std::move(q));
  }
  return out;
}

void DirectoryPeer::Push(const std::string& channel, const std::string& data_json) {
  std::lock_guard l(mu_);
  // The channel is quoted here, but data_json is inserted as it stands and must already be valid
  // JSON: user and {"a":1} give {"channel":"user","data":{"a":1}}.
  incoming_.push_back(R"({"channel":)" + json::Dump(json::Json(channel)) + R"(,"data":)" + data_json + "}");
  cv_.notify_all();
}

void DirectoryPeer::SetAnswerer(Answerer answer) {
  std::lock_guard l(mu_);
  answer_ = std::move(answer);
}

Error DirectoryPeer::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  // Wakes a ReadMessage that is blocked in its wait; without this the reading thread would sleep
  // on.
  cv_.notify_all();
  return {};
}

Result<websocket::WsMessage> DirectoryPeer::ReadMessage() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !incoming_.empty(); });
  // Closing wins over the queue: messages not yet read are dropped.
  if (closed_) return Error::New("use of closed network connection");
  websocket::WsMessage m{websocket::TextMessage, std::move(incoming_.front())};
  incoming_.pop_front();
  return m;
}

Error DirectoryPeer::WriteMessage(int, std::string_view data) {
  auto env = websocket::ParseEnvelope(data);
  if (!env.ok()) return env.error();
  // The answerer is copied under the lock and called after it is released, because Push takes the
  // same mutex.
  Answerer answer;
  {
    std::lock_guard l(mu_);
    if (closed_) return Error::New("use of closed network connection");
    sent_.push_back({env->channel, std::string(env->data)});
    answer = answer_;
  }
  if (answer && env->channel == protocol::kChannelUser) {
    protocol::GetUsers q;
    // A query that does not decode, or an answerer that returns nothing, leaves the agent without
    // a reply, yet the write still succeeds. A reply is queued before this call returns, so the
    // loop may read it before the sender has moved on.
    if (!json::Decode(env->data, q)) {
      if (auto reply = answer(q)) Push(std::string(protocol::kChannelUser), json::Encode(*reply));
    }
  }
  return {};
}

// ---- SyncWorld ----

std::string AccountsName(Accounts a) { return a == Accounts::kModel ? "Model" : "Linux"; }

// Returns an empty string when the tests can change Linux accounts, otherwise the reason to give
// for skipping.
std::string LinuxAccountsUnusable() {
#ifdef _WIN32
  return "the Linux account files and their tools are Linux's";
#else
  if (::geteuid() != 0) return "changing Linux accounts needs root";
  const acc::SystemOptions tools;
  for (const std::string& tool : {tools.useradd, tools.usermod, tools.chpasswd}) {
    if (::access(tool.c_str(), X_OK) != 0) return tool + " is missing";
  }
  return "";
#endif
}

SyncWorld::SyncWorld(Accounts kind) : kind_(kind) {
  // Without a verifier store there is no device to sync: the tests skip with the reason.
  unusable_ = ProxyPermissionsMissing();
  if (!unusable_.empty()) return;
  db::ResetStoresForTest();
  std::filesystem::create_directories(df_.Path("data"));
  EXPECT_FALSE(db::RandomDb().Init());
  EXPECT_FALSE(db::ActivityDb().Init());
  crypto::Protector holder;
  Bytes key(32, 0x3C);
  EXPECT_FALSE(holder.Set(key));
  EXPECT_FALSE(db::VerifierDb()->Init(holder));

  if (kind == Accounts::kLinux) unusable_ = LinuxAccountsUnusable();
  if (kind == Accounts::kModel || !unusable_.empty()) {
    model_ = std::make_shared<acc::AccountsModel>();
    users_ = std::make_shared<user::UserPlatform>(model_);
  } else {
    root_.emplace();
    MakeLinuxRoot(root_->path());
    // The machine's accounts under another root, as the test build of the agent chooses
    // them; a test that holds the account files' locks waits 2 s for them, not 15.
    acc::SystemOptions o;
    o.root = root_->path();
    o.files_lock_timeout = std::chrono::seconds(2);
    users_ = std::make_shared<user::UserPlatform>(acc::OpenSystemAccounts(o));
    // The accounts a Windows computer has from the start: the built-in administrator and
    // guest (both disabled) and the agent's own.
    AddAccount("Administrator", true, false);
    AddAccount("Guest", false, false);
    AddAccount("zarnk7iaaccount", true);
  }
  previous_ = user::Replace(users_);
  handler::ResetLastLocalUsernamesForTest();
  user::ResetClaimsForTest();

  dir_ = std::make_shared<DirectoryPeer>();
  websocket::MessageRoute route;
  route.routeMap[std::string(protocol::kChannelUser)] = std::make_shared<handler::User>();
  websocket::GetConversation().SetRouteMap(route);
  websocket::GetConversation().SetConnection(dir_);
  run_ = std::thread([] { websocket::GetConversation().Run(); });
  utils::Flags().set(true, {utils::WebsocketConnected});
}

SyncWorld::~SyncWorld() {
  if (!dir_) return;  // never set up
  utils::Flags().set(false, {utils::WebsocketConnected});
  websocket::GetConversation().Abort();
  (void)dir_->Close();
  run_.join();
  websocket::GetConversation().SetRouteMap({});
  user::Replace(previous_);
  handler::ResetLastLocalUsernamesForTest();
  user::ResetClaimsForTest();
  handler::SetCriticalTimeout(utils::kCriticalTimeout);
  db::ResetStoresForTest();
}

void SyncWorld::AddAccount(const std::string& name, bool admin, bool enabled) {
  user::UserCtx c;
  c.Username = name;
  c.Privilege = admin ? "administrator" : "general";
  // A failed ASSERT leaves this helper but not its caller, which carries on without the account.
  ASSERT_FALSE(users_->Create(c, "Local-Secret-1")) << name;
  if (!enabled) {
    ASSERT_FALSE(users_->SetEnabled(name, false)) << name;
  }
}

void SyncWorld::AddAccountWithTheSystemsTool(const std::string& name) {
#ifdef _WIN32
  ADD_FAILURE() << "Linux only";
#else
  ASSERT_TRUE(root_) << "Linux accounts only";
  auto run = platform::linux_impl::RunTool("/usr/sbin/useradd", {"-P", root_->path(), "-m", "-s", "/bin/bash", "--", name}, {});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->output;
#endif
}

std::string SyncWorld::Sid(const std::string& name) {
  auto id = users_->GetIdentity(name);
  if (!id.ok() || !*id || (*id)->name != name) return "";
  return (*id)->sid;
}

std::vector<std::string> SyncWorld::Names() {
  auto names = users_->List();
  EXPECT_TRUE(names.ok()) << names.error();
  return names.ok() ? *names : std::vector<std::string>{};
}

// Meant for comparing before and after: equal texts mean that the accounts did not change. A Linux
// file that cannot be read counts as empty.
std::string SyncWorld::Snapshot() {
  if (model_) return json::Encode(model_->state());
  std::string all;
  for (const char* f : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
    all += platform::ReadFile(root_->path() + f).value_or("");
  }
  return all;
}

// Puts the user in both stores under the same id, like one synced earlier. The dirty mark and last
// login exist only in the random store's row.
void SyncWorld::Store(const user::UserCtx& u, bool pwDirty, int64_t lastLogin) {
  ASSERT_FALSE(db::VerifierDb()->Insert({u}));
  ASSERT_FALSE(db::RandomDb().InsertUser(
      {db::RandomDbUserCtx{u.UserID, u.Username, u.DisplayName, pwDirty, u.HashType, u.HashMeta, lastLogin}}));
}

std::vector<std::string> SyncWorld::StoredNames() {
  std::vector<std::string> out;
  auto rows = db::VerifierDb()->ListUsers();
  EXPECT_TRUE(rows.ok()) << rows.error();
  if (rows.ok()) {
    for (const auto& u : *rows) out.push_back(u.Username);
  }
  // Sorted, so expected lists do not depend on the order of the rows.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<user::UserCtx> SyncWorld::StoredRecord(const std::string& id) {
  auto r = db::VerifierDb()->GetByUserID(id);
  // Any error gives nullopt, not just a missing user; Row does the same.
  if (!r.ok()) return std::nullopt;
  return *r;
}

std::optional<db::RandomDbUserCtx> SyncWorld::Row(const std::string& id) {
  auto r = db::RandomDb().GetUser(id, "");
  if (!r.ok()) return std::nullopt;
  return *r;
}

std::vector<std::string> SyncWorld::TakeActivities() {
  auto list = db::ActivityDb().ListActivityCache(1000);
  EXPECT_TRUE(list.ok()) << list.error();
  std::vector<std::string> out;
  std::vector<uint64_t> ids;
  for (const auto& a : *list) {
    std::string text = a.Event;
    for (const auto& arg : a.DisplayArgs) {
      // The host name differs between machines and is left out, so an event with the arguments
      // host and alice reads as the event followed by alice.
      if (arg != activity::HostName()) text += " " + arg;
    }
    out.push_back(std::move(text));
    ids.push_back(a.ID);
  }
  // Deleting what was read makes the next call return only newer activities.
  EXPECT_FALSE(db::ActivityDb().DeleteActivityCache(ids));
  return out;
}

void SyncWorld::Deliver(const std::string& data_json) {
  auto handled = [&] {
    size_t n = 0;
    for (const auto& line : logs_.Lines()) n += line.find("Handle message 'user' done") != std::string::npos;
    return n;
  };
  // Counted before the push, or a quick handler could finish first and the wait would run out.
  // With two such lines already logged, it waits for a third. Any handled user message adds a
  // line, so earlier ones should be finished before this call.
  const size_t before = handled();
  dir_->Push(std::string(protocol::kChannelUser), data_json);
  ASSERT_TRUE(Eventually([&] { return handled() > before; }, 20s)) << "the answer was not handled";
}

bool SyncWorld::WaitSent(size_t n) {
  // n counts messages since the peer was made, not since the last call.
  return Eventually([&] { return dir_->SentMessages().size() >= n; }, 10s);
}

// ---- records ----

user::UserCtx DirUser(const std::string& name, const std::string& id, const std::string& status,
                      const std::string& privilege) {
  user::UserCtx u;
  // DirUser("alice") gets id-alice; pass an id to give the same name another identity, or one
  // identity a new name.
  u.UserID = id.empty() ? "id-" + name : id;
  u.Username = name;
  u.DisplayName = name + " (directory)";
  u.HashType = "pbkdf2";
  u.HashMeta = "{\"iterations\":2}";
  u.SrpVerifier = "verifier-1";
  u.SrpSalt = "salt-1";
  u.UserStatus = status;
  u.Privilege = privilege;
  u.Version = 1;
  return u;
}

std::string Answer(const std::vector<user::UserCtx>& users, const std::vector<std::string>& notFound,
                   const std::vector<std::string>& forbidden, const std::string& idType) {
  protocol::UserInfos a;
  a.Users = users;
  a.NotFound = notFound;
  a.Forbidden = forbidden;
  a.IDType = idType;
  // Gives just the data part; Deliver and Push add the envelope.
  return json::Encode(a);
}

}  // namespace k7test
