// Fixtures of the sync tests: real stores in a throw-away data folder, local accounts
// on the in-memory model of a Windows computer or on Linux account files under a
// throw-away root (the real shadow tools), and the process-wide conversation running
// over a directory stand-in whose received messages the test reads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/db/records.h"
#include "lib/protocol/messages.h"
#include "lib/user/user.h"
#include "lib/websocket/connection.h"
#include "platform/accounts.h"
#include "tests/support/support.h"

namespace k7test {

// The directory's end of the cloud connection: keeps every envelope the agent sends
// and hands the conversation the envelopes the test pushes. With an answerer, each
// "user" query is answered on channel "user" as the directory would.
class DirectoryPeer final : public k7::websocket::ConnectionInterface {
 public:
  using Answerer = std::function<std::optional<k7::protocol::UserInfos>(const k7::protocol::GetUsers&)>;
  struct Sent {
    std::string channel;
    std::string data;
  };
  std::vector<Sent> SentMessages() const;
  // The "user" queries received so far.
  std::vector<k7::protocol::GetUsers> Queries() const;
  void Push(const std::string& channel, const std::string& data_json);
  void SetAnswerer(Answerer answer);

  k7::Error Close() override;
  k7::Result<k7::websocket::WsMessage> ReadMessage() override;
  k7::Error WriteMessage(int type, std::string_view data) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::deque<std::string> incoming_;
  Answerer answer_;
  bool closed_ = false;
};

enum class Accounts { kModel, kLinux };
std::string AccountsName(Accounts a);
// Why the Linux accounts cannot be changed on this machine (not root, a shadow tool
// missing); empty when they can.
std::string LinuxAccountsUnusable();

// One device: stores open, accounts in place (the model's default computer, or a Linux
// root with the reserved accounts), the conversation running with the "user" route.
class SyncWorld {
 public:
  explicit SyncWorld(Accounts kind);
  ~SyncWorld();

  Accounts kind() const { return kind_; }
  // Why this world's accounts cannot be used here (the test skips); empty when they can.
  const std::string& unusable() const { return unusable_; }
  k7::user::UserInterface& users() { return *users_; }
  k7::platform::accounts::AccountsModel* model() { return model_.get(); }
  DirectoryPeer& directory() { return *dir_; }
  const LogCapture& logs() const { return logs_; }
  const TempDataFolder& folder() const { return df_; }
  // The root of the Linux account files (empty for the model).
  std::string linuxRoot() const { return root_ ? root_->path() : std::string(); }

  // A local account as an administrator would make it.
  void AddAccount(const std::string& name, bool admin = false, bool enabled = true);
  // On Linux: an account made with the system's own tool, which (unlike the agent's
  // account layer) lets a name differ from another only by letter case.
  void AddAccountWithTheSystemsTool(const std::string& name);
  // The identity (SID) of the account of exactly that name; empty when there is none.
  std::string Sid(const std::string& name);
  // The names of the local accounts.
  std::vector<std::string> Names();
  // What the accounts look like (account files or the model's state), to tell that
  // nothing changed.
  std::string Snapshot();

  // Stores a record in both stores, as an earlier sync would have.
  void Store(const k7::user::UserCtx& u, bool pwDirty = false, int64_t lastLogin = 0);
  // The user names held by the verifier store, sorted.
  std::vector<std::string> StoredNames();
  std::optional<k7::user::UserCtx> StoredRecord(const std::string& id);
  std::optional<k7::db::RandomDbUserCtx> Row(const std::string& id);

  // Recorded activities as "event arg arg..." (the host name left out), and forgets them.
  std::vector<std::string> TakeActivities();

  // Hands one "user" answer to the conversation and waits until it was handled.
  void Deliver(const std::string& data_json);
  // Waits until the directory received `n` messages in all.
  bool WaitSent(size_t n);

 private:
  Accounts kind_;
  std::string unusable_;
  TempDataFolder df_;
  std::optional<TempDir> root_;
  std::shared_ptr<k7::platform::accounts::AccountsModel> model_;
  std::shared_ptr<k7::user::UserInterface> users_;
  std::shared_ptr<k7::user::UserInterface> previous_;
  std::shared_ptr<DirectoryPeer> dir_;
  std::thread run_;
  LogCapture logs_;
};

// A directory record.
k7::user::UserCtx DirUser(const std::string& name, const std::string& id = "", const std::string& status = "Active",
                          const std::string& privilege = "general");
// The JSON text of an answer.
std::string Answer(const std::vector<k7::user::UserCtx>& users, const std::vector<std::string>& notFound = {},
                   const std::vector<std::string>& forbidden = {}, const std::string& idType = "ID");

}  // namespace k7test
