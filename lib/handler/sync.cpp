#include "lib/handler/sync.h"

#include <atomic>
#include <unordered_set>

#include "lib/db/stores.h"
#include "lib/handler/log.h"
#include "lib/handler/user.h"
#include "lib/login_manager/login_manager.h"
#include "lib/user/account_map.h"
#include "lib/protocol/messages.h"
#include "lib/user/user.h"
#include "lib/utils/system_lock.h"
#include "lib/websocket/conversation.h"
#include "platform/accounts.h"

namespace k7::handler {
namespace {

// Holds a tick count of Duration, so SetCriticalTimeout and CriticalTimeout must convert through
// that same type. Being atomic, it can be changed while another thread reads it.
std::atomic<int64_t> g_critical_timeout_ns{std::chrono::duration_cast<Duration>(utils::kCriticalTimeout).count()};

// Guarded by SyncCritical.
std::vector<std::string>& lastNames() {
  // Allocated once and never freed, so no destructor runs at process exit while a thread might
  // still use the list.
  static auto* names = new std::vector<std::string>();
  return *names;
}

// A dropped message of a conversation that is over counts as queued: the next session
// runs a sync of its own.
Error bufferQuery(const protocol::GetUsers& query) {
  Error err = websocket::BufferResponse(protocol::kChannelUser, query);
  if (err && err.Is(websocket::ErrConversationOver())) return {};
  return err;
}

}  // namespace

std::vector<std::string> lastLocalUsernames() { return lastNames(); }
void ResetLastLocalUsernamesForTest() { lastNames().clear(); }

void SetCriticalTimeout(Duration timeout) { g_critical_timeout_ns = timeout.count(); }
Duration CriticalTimeout() { return Duration(g_critical_timeout_ns.load()); }

SyncSection::SyncSection() {
  if (Error err = utils::EnterCritical(utils::SyncCritical(), CriticalTimeout())) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock user.SyncCritical, service aborted");
    } else {
      Log().Error("lock user.SyncCritical, {}", err);
    }
    return;
  }
  held_ = true;
}

SyncSection::~SyncSection() {
  if (!held_) return;
  if (Error err = utils::SyncCritical().Unlock()) Log().Error("unlock user.SyncCritical, {}", err);
}

bool DbSection::Enter() {
  if (held_) return true;
  if (Error err = utils::EnterCritical(utils::DBCritical(), CriticalTimeout())) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock db.DBCritical, service aborted");
    } else {
      Log().Error("lock db.DBCritical, {}", err);
    }
    return false;
  }
  held_ = true;
  return true;
}

void DbSection::Leave() {
  if (!held_ || kept_) return;
  held_ = false;
  if (Error err = utils::DBCritical().Unlock()) Log().Error("unlock db.DBCritical, {}", err);
}

StoreBatches::StoreBatches(db::verifierDb& verifier) {
  auto joint = verifier.BeginJointBatch(db::RandomDb());
  if (joint.ok()) {
    joint_.emplace(std::move(*joint));
    return;
  }
  Log().Warn("joint store transaction ({}), each store commits on its own", joint.error());
  // A batch that cannot start leaves its optional empty, and Commit passes over it.
  if (auto b = verifier.BeginBatch(); b.ok()) verifier_.emplace(std::move(*b));
  if (auto b = db::RandomDb().BeginBatch(); b.ok()) random_.emplace(std::move(*b));
}

void StoreBatches::Commit() {
  // Without the joint batch the verifier store commits last. Pruning finds its work in the
  // verifier list, so a user whose removal was cut off between the two commits is still listed on
  // the next pass.
  for (auto* batch : {&joint_, &random_, &verifier_}) {
    if (*batch) {
      if (Error err = (*batch)->Commit()) Log().Error("commit store changes ({})", err);
      // Emptying the slot makes a second call harmless, such as the destructor's after an explicit
      // Commit. It also happens after a failed commit, which is not retried.
      batch->reset();
    }
  }
}

Error AgentSyncService::SyncUser(bool syncLocally) {
  Log().Info("Sync locally = {}", syncLocally);
  SyncSection sync;
  if (!sync.held()) return {};
  DbSection db;
  if (!db.Enter()) return {};
  // The accounts are read once for the pass and written once, at its end.
  user::AccountsPass accounts;
  // Before the names are compared: a user cut short on its way to a new name would be
  // pruned for the account it has not reached yet.
  FinishInterruptedRenames();

  user::UserInterface& users = user::Get();
  auto listed = users.List();
  if (!listed.ok()) {
    Log().Error("Failed to List local usernames, {}", listed.error());
    return listed.error();
  }
  std::vector<std::string> localNames;
  localNames.reserve(listed->size());
  for (auto& name : *listed) {
    if (!user::IsReservedName(name)) localNames.push_back(std::move(name));
  }
  // Names compared under SameUsername, which is equality of the case-folded texts.
  std::unordered_set<std::string> localFolded;
  for (const auto& name : localNames) localFolded.insert(platform::accounts::FoldCase(name));

  if (syncLocally && !localNames.empty()) {
    std::unordered_set<std::string> seen;
    for (const auto& name : lastNames()) seen.insert(platform::accounts::FoldCase(name));
    for (const auto& name : localNames) {
      if (!seen.count(platform::accounts::FoldCase(name))) {
        Log().Info("user '{}' is a new user, sync remotely", name);
        syncLocally = false;
        break;
      }
    }
  }
  lastNames() = localNames;

  auto verifier = db::VerifierDb();
  db::verifierDb::PublishHold published(*verifier);
  auto stored = verifier->ListUserSummaries();
  if (!stored.ok()) {
    Log().Error("Failed to List db users, {}", stored.error());
    return stored.error();
  }
  // No stored user is removed while a sign-in waits for it, nor in the pass of a
  // connection that a sign-in's time-out closed: the sign-ins that fell back to the
  // local stores then must still find their users there.
  const bool hold = syncLocally ? login_manager::ClosedForTimeout() : login_manager::TakeClosedForTimeout();
  if (hold) Log().Info("no stored user is removed in this pass: it follows a sign-in's time-out");
  auto& manager = login_manager::GetLoginManager();
  {
    std::vector<const user::UserCtx*> gone;
    for (const auto& u : *stored) {
      if (localFolded.count(platform::accounts::FoldCase(u.Username))) continue;
      if (hold) continue;
      if (manager.Waiting(u.Username)) {
        Log().Info("keep {} in the store: a sign-in waits for the directory's answer", u.Username);
        continue;
      }
      gone.push_back(&u);
    }
    // A transaction per piece, each removal its own all-or-nothing step inside it; the
    // sign-ins' lookups get their turn between the pieces.
    for (size_t start = 0; start < gone.size(); start += kAnswerPiece) {
      if (!db.Enter()) return {};
      StoreBatches batches(*verifier);
      for (size_t i = start; i < std::min(gone.size(), start + kAnswerPiece); ++i) {
        const user::UserCtx& u = *gone[i];
        Log().Debug("Remove account {} from db", u.Username);
        if (Error err = verifier->Delete({u})) {
          Log().Error("VerifierDb Delete failed {} {}", u.UserID, err);
          return err;
        }
        db::RandomDbUserCtx row;
        row.UserID = u.UserID;
        if (Error err = db::RandomDb().DeleteUser(row)) {
          Log().Error("RandomDb Delete failed {} {}", u.UserID, err);
          return err;
        }
        // Its claim on the name goes with it: a later user of that name is another's.
        user::ForgetClaim(u.UserID);
      }
      batches.Commit();
      db.Leave();
    }
  }

  if (!db.Enter()) return {};
  stored = verifier->ListUserSummaries();
  if (!stored.ok()) {
    Log().Error("Failed to List db users, {}", stored.error());
    return stored.error();
  }
  // The queries may wait for room on the connection: not with the stores held.
  db.Leave();

  if (!syncLocally) {
    if (!stored->empty()) {
      protocol::GetUsers query;
      query.IDType = std::string(protocol::kIDTypeID);
      query.Users.reserve(stored->size());
      for (const auto& u : *stored) query.Users.push_back({u.UserID, u.Version});
      if (Error err = bufferQuery(query)) {
        Log().Error("Failed to buffer response '{}'", err);
        return err;
      }
    }
    std::unordered_set<std::string> storedFolded;
    for (const auto& u : *stored) storedFolded.insert(platform::accounts::FoldCase(u.Username));
    protocol::GetUsers byName;
    byName.IDType = std::string(protocol::kIDTypeUsername);
    for (const auto& name : localNames) {
      if (!storedFolded.count(platform::accounts::FoldCase(name))) byName.Users.push_back({name, 0});
    }
    if (!byName.Users.empty()) {
      if (Error err = bufferQuery(byName)) {
        Log().Error("Failed to buffer response '{}'", err);
        return err;
      }
    }
    return {};
  }

  Error result;
  for (const auto& u : *stored) {
    // The account the rule gives the user; none, or a conflict, is left alone.
    auto m = user::AccountForUser(users, u.Username, u.UserID);
    if (!m.ok() || m->kind != user::AccountFor::kOne) {
      if (m.ok() && m->kind != user::AccountFor::kNone && m->kind != user::AccountFor::kReserved) {
        Log().Warn("'{}' not applied to a local account: {}", u.Username, m->Describe());
      }
      result = m.ok() ? Error() : m.error();
      if (result) Log().Error("Modify user {} failed {}", u.Username, result);
      continue;
    }
    user::UserCtx applied = u;
    applied.Username = m->account;
    result = users.Modify(applied);
    if (result) Log().Error("Modify user {} failed {}", u.Username, result);
  }
  return result;
}

}  // namespace k7::handler
