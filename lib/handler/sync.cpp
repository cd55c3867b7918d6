/*
 * Brings the stored users in line with the machine's local accounts. A pass enters both critical
 * sections, lists the accounts, prunes stored users without one, and then either buffers queries
 * to the directory or applies the stored records locally. Names are compared in case-folded form
 * throughout. The list of names from the previous pass outlives the call and decides whether a
 * local pass has to become a remote one.
 */
#include "lib/handler/sync.h"

#include <atomic>
#include <unordered_set>

#include "lib/db/stores.h"
#include "lib/handler/log.h"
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

SyncAndDbCritical::SyncAndDbCritical() {
  if (Error err = utils::EnterCritical(utils::SyncCritical(), CriticalTimeout())) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock user.SyncCritical, service aborted");
    } else {
      Log().Error("lock user.SyncCritical, {}", err);
    }
    return;
  }
  if (Error err = utils::EnterCritical(utils::DBCritical(), CriticalTimeout())) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock db.DBCritical, service aborted");
    } else {
      Log().Error("lock db.DBCritical, {}", err);
    }
    // The first section is given back when the second cannot be entered. The object then holds
    // neither, and the destructor has nothing to undo.
    if (Error uerr = utils::SyncCritical().Unlock()) Log().Error("unlock user.SyncCritical, {}", uerr);
    return;
  }
  // Set only once both sections are entered. Construction does not report failure in any other
  // way, so callers must check held() before touching the stores.
  held_ = true;
}

SyncAndDbCritical::~SyncAndDbCritical() {
  if (!held_) return;
  if (Error err = utils::SyncCritical().Unlock()) Log().Error("unlock user.SyncCritical, {}", err);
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
  // Lives until the function returns, so listing, pruning, queries and account changes all happen
  // under both sections.
  SyncAndDbCritical critical;
  // The pass is skipped without an error; the constructor has already logged the reason.
  if (!critical.held()) return {};

  user::UserInterface& users = user::Get();
  auto listed = users.List();
  if (!listed.ok()) {
    Log().Error("Failed to List local usernames, {}", listed.error());
    return listed.error();
  }
  std::vector<std::string> localNames;
  localNames.reserve(listed->size());
  for (auto& name : *listed) {
    // Reserved names drop out of everything below: they are not asked about, and they do not
    // protect a stored user of that name from pruning.
    if (!user::IsReservedName(name)) localNames.push_back(std::move(name));
  }
  // Names compared under SameUsername, which is equality of the case-folded texts.
  std::unordered_set<std::string> localFolded;
  for (const auto& name : localNames) localFolded.insert(platform::accounts::FoldCase(name));

  // One unseen name is enough to go remote, since no stored record may exist for it. With anna
  // seen last time and anna and bob present now, bob switches the pass. After a process start the
  // list is empty, so the first pass with any account goes remote.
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
  // Remote passes update the list too, so "new" means new since the last pass of either kind that
  // got this far.
  lastNames() = localNames;

  auto verifier = db::VerifierDb();
  auto stored = verifier->ListUsers();
  if (!stored.ok()) {
    Log().Error("Failed to List db users, {}", stored.error());
    return stored.error();
  }
  {
    // One transaction for the whole pruning; each removal stays its own all-or-nothing
    // step inside it.
    std::optional<StoreBatches> batches;
    for (const auto& u : *stored) {
      if (localFolded.count(platform::accounts::FoldCase(u.Username))) continue;
      // Opened at the first removal, so a pass with nothing to prune starts no transaction.
      // Leaving the block commits, also on the error returns.
      if (!batches) batches.emplace(*verifier);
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
    }
  }

  // Read again after the pruning, so that removed users are neither asked about nor applied to
  // accounts.
  stored = verifier->ListUsers();
  if (!stored.ok()) {
    Log().Error("Failed to List db users, {}", stored.error());
    return stored.error();
  }

  // Stored users are asked about by id with the version held, the other local accounts by name
  // with version 0. With anna stored as id 7, version 3, and bob only local, the queries carry {7,
  // 3} and {bob, 0}. Empty queries are not sent, and the answers are not awaited here.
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
  // After the pruning, each record left matches an account listed at the start of this pass, so
  // Modify is not asked to work on users already known to be gone.
  for (const auto& u : *stored) {
    result = users.Modify(u);
    if (result) Log().Error("Modify user {} failed {}", u.Username, result);
  }
  return result;
}

}  // namespace k7::handler
