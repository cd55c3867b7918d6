#include "lib/handler/user.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "lib/activity/activity.h"
#include "lib/db/stores.h"
#include "lib/handler/answer_stream.h"
#include "lib/handler/log.h"
#include "lib/handler/sync.h"
#include "lib/login_manager/login_manager.h"
#include "lib/user/account_map.h"
#include "lib/user/user.h"
#include "lib/utils/files.h"
#include "lib/utils/json.h"
#include "platform/accounts.h"
#include "platform/fs.h"

namespace k7::handler {
namespace {

constexpr const char* kConflictPattern = "%s-%d";
constexpr int kConflictLimit = 999;
// The stored name a renamed record holds while the renames of its answer are applied.
constexpr std::string_view kRenamingPrefix = "k7-renaming:";

// The renames of one answer that pass through stand-in names, written down before the
// first account moves and removed when the last has arrived: a crash between the two
// phases would otherwise leave accounts under names nobody knows, cut off from their
// directory users. The next pass finishes what it finds written.
constexpr const char* kRenameJournal = "rename_journal";
struct JournalEntry {
  std::string Source, Sid, StandIn, Target;  // Sid: the account that left Source
  static constexpr auto Fields() {
    return std::tuple{json::F("source", &JournalEntry::Source), json::F("sid", &JournalEntry::Sid),
                      json::F("stand_in", &JournalEntry::StandIn), json::F("target", &JournalEntry::Target)};
  }
};

Error writeJournal(const std::vector<JournalEntry>& entries) {
  auto path = utils::GetDataFolder(kRenameJournal);
  if (!path.ok()) return path.error();
  return utils::WriteFileAtomic(*path, json::Encode(entries), 0600);
}

void removeJournal() {
  auto path = utils::GetDataFolder(kRenameJournal);
  std::error_code ec;
  if (path.ok()) std::filesystem::remove(utils::PathOf(*path), ec);
}

// Finishes the renames a crash interrupted: both phases again, each skipping what was
// done. An account still under its old name moves only if it is the one written down
// (after the second phase that name may belong to another renamed account).
void finishInterruptedRenames(user::UserInterface& users) {
  auto path = utils::GetDataFolder(kRenameJournal);
  if (!path.ok()) return;
  auto text = platform::ReadFile(*path);
  if (!text.ok()) return;
  std::vector<JournalEntry> entries;
  if (Error err = json::Decode(*text, entries)) {
    Log().Error("the interrupted renames cannot be read ({})", err);
    removeJournal();
    return;
  }
  std::vector<const JournalEntry*> moved;
  for (const auto& e : entries) {
    if (users.IsExists(e.StandIn).value_or(false)) {
      moved.push_back(&e);
      continue;
    }
    auto identity = users.GetIdentity(e.Source);
    if (!identity.ok() || !*identity || e.Sid.empty() || (*identity)->sid != e.Sid) continue;
    if (Error err = users.LogoutWithoutCheck(e.Source)) {
      Log().Error("LogoutWithoutCheck {} ({})", e.Source, err);
      continue;
    }
    if (Error err = users.Rename(e.Source, e.StandIn)) {
      Log().Error("ForceRename from {} to {} ({})", e.Source, e.StandIn, err);
      continue;
    }
    moved.push_back(&e);
  }
  for (const JournalEntry* e : moved) {
    Log().Info("finishing the interrupted rename from {} to {}", e->Source, e->Target);
    if (Error err = users.ForceRename(e->StandIn, e->Target, kConflictPattern, kConflictLimit)) {
      Log().Error("ForceRename from {} to {} ({})", e->Source, e->Target, err);
      (void)users.Rename(e->StandIn, e->Source);
      continue;
    }
    activity::AddUserRenamed(e->Source, e->Target);
  }
  removeJournal();
}

}  // namespace

void FinishInterruptedRenames() { finishInterruptedRenames(user::Get()); }

namespace {

std::atomic<login_manager::ILoginManager*> g_manager_for_test{nullptr};

login_manager::ILoginManager& Manager() {
  login_manager::ILoginManager* observer = g_manager_for_test;
  return observer ? *observer : login_manager::GetLoginManager();
}

// A record without what a log line must not show, kept for the steps after the stores.
user::UserCtx Light(const user::UserCtx& u) {
  user::UserCtx l;
  l.UserID = u.UserID;
  l.Username = u.Username;
  l.DisplayName = u.DisplayName;
  l.UserStatus = u.UserStatus;
  l.Privilege = u.Privilege;
  l.Version = u.Version;
  return l;
}

// Logs a user the rule keeps from every local account, and reports it once.
void notApplied(const std::string& name, const std::string& why) {
  Log().Warn("'{}' not applied to a local account: {}", name, why);
  if (user::FirstReport(platform::accounts::FoldCase(name) + "\n" + why)) activity::AddUserNotApplied(name, why);
}

}  // namespace

void SetLoginManagerForTest(login_manager::ILoginManager* manager) { g_manager_for_test = manager; }

void deliver(const std::vector<Completion>& completions) {
  auto& manager = Manager();
  for (auto it = completions.rbegin(); it != completions.rend(); ++it) manager.Done(it->user, it->forbidden);
}

bool getPwDirty(bool hasOld, const user::UserCtx& oldUser, const user::UserCtx& newUser) {
  // Without a stored record there is no salt or verifier to compare with, so the password counts
  // as new.
  if (!hasOld) return true;
  if (oldUser.SrpSalt != newUser.SrpSalt || oldUser.SrpVerifier != newUser.SrpVerifier) {
    Log().Info("{} password changed", newUser.Username);
    return true;
  }
  return false;
}

Error insertToRandomDb(const user::UserCtx& u, bool pwDirty, const std::function<void()>& writing) {
  db::RandomDbUserCtx row;
  std::optional<db::RandomDbUserCtx> held;
  if (!pwDirty) {
    auto got = db::RandomDb().GetUser(u.UserID, "");
    if (got.ok()) {
      held = *got;
      row = std::move(*got);
      pwDirty = row.PwDirty;
    } else if (!got.error().Is(db::ErrUserNotFound())) {
      Log().Error("Failed to GetUser {}", got.error());
      return got.error();
    }
  }
  row.UserID = u.UserID;
  row.Username = u.Username;
  row.FullName = u.DisplayName;
  row.PwDirty = pwDirty;
  row.HashType = u.HashType;
  row.HashMeta = u.HashMeta;
  // A row that would not change is not written again: a full sync of a large directory
  // mostly brings users as they were.
  if (held && *held == row) return {};
  if (writing) writing();
  if (Error err = db::RandomDb().InsertUser({row})) {
    Log().Error("Failed to InsertUser {}", err);
    return err;
  }
  return {};
}

Error insertToVerifierDb(const user::UserCtx& u) { return db::VerifierDb()->Insert({u}); }

Error renameIfLocalExists(const std::string& oldName, const std::string& newName) {
  user::UserInterface& users = user::Get();
  auto exists = users.IsExists(oldName);
  if (!exists.ok()) {
    Log().Error("user.IsExists {} ({})", oldName, exists.error());
    return exists.error();
  }
  // No local account is a success, so the caller goes on and looks for an account under the new
  // name.
  if (!*exists) {
    Log().Info("'{}' not exist locally, not need to rename to {}", oldName, newName);
    return {};
  }
  Log().Info("User rename from {} to {}", oldName, newName);
  // If the logout fails, the account keeps its old name, because the rename is not reached.
  if (Error err = users.LogoutWithoutCheck(oldName)) {
    Log().Error("LogoutWithoutCheck {} ({})", oldName, err);
    return err;
  }
  if (Error err = users.ForceRename(oldName, newName, kConflictPattern, kConflictLimit)) {
    Log().Error("ForceRename from {} to {} ({})", oldName, newName, err);
    return err;
  }
  activity::AddUserRenamed(oldName, newName);
  return {};
}

// Four drops count: administrator to sudo or general, sudo to general, and local_admin to general.
// Any other pair, unknown names included, is false.
bool isPrivilegeLowered(std::string_view current, std::string_view next) {
  return (current == "administrator" && (next == "sudo" || next == "general")) ||
         (current == "sudo" && next == "general") || (current == "local_admin" && next == "general");
}

bool isNeedLogout(const std::string& account, bool passwordChanged, const user::UserCtx& newUser) {
  if (passwordChanged) {
    Log().Info("{} password changed", account);
    return true;
  }
  if (newUser.UserStatus == "Active") {
    auto current = user::Get().GetPrivilege(account);
    if (!current.ok()) {
      Log().Error("user.GetPrivilege '{}' ({})", account, current.error());
      return false;
    }
    if (isPrivilegeLowered(*current, newUser.Privilege)) {
      Log().Info("{} privilege lower {} => {}", account, *current, newUser.Privilege);
      return true;
    }
    return false;
  }
  Log().Info("{} status not active", account);
  return true;
}

Error modifyUserAndNotify(const std::string& account, bool passwordChanged, const user::UserCtx& newUser) {
  user::UserInterface& users = user::Get();
  const std::string& name = account;
  if (isNeedLogout(account, passwordChanged, newUser)) {
    if (Error err = users.Logout(name)) {
      if (!err.Is(user::ErrUserAlreadyLoggedOut())) {
        Log().Error("user.Logout {} ({})", name, err);
        return err;
      }
    } else {
      activity::AddUserSignedOut(name);
    }
  }
  auto privilegeBefore = users.GetPrivilege(name);
  if (!privilegeBefore.ok()) {
    Log().Error("user.GetPrivilege {} ({})", name, privilegeBefore.error());
    return privilegeBefore.error();
  }
  auto enabledBefore = users.GetEnabled(name);
  if (!enabledBefore.ok()) {
    Log().Error("user.GetEnabled '{}' ({})", name, enabledBefore.error());
    return enabledBefore.error();
  }
  user::UserCtx applied = newUser;
  applied.Username = account;
  if (Error err = users.Modify(applied)) {
    Log().Error("Update account (Modify) failed {}, {}", name, err);
    return err;
  }
  if (newUser.IsEnabled() != *enabledBefore) {
    if (*enabledBefore) {
      activity::AddUserDisabled(name);
    } else {
      activity::AddUserEnabled(name);
    }
  }
  if (*privilegeBefore != newUser.Privilege) {
    activity::AddUserPrivilegeChanged(name, *privilegeBefore, newUser.Privilege);
  }
  return {};
}

namespace {

// The store writes of one piece of a pass: DBCritical held and one transaction open
// (over both stores) while it lives.
class StorePiece {
 public:
  StorePiece(DbSection& db, db::verifierDb& verifier) : db_(db), verifier_(verifier) { entered_ = db_.Enter(); }
  ~StorePiece() {
    batches_.reset();  // commits
    db_.Leave();
  }
  bool ok() const { return entered_; }
  // Before the first write: the transaction is begun only when something is written (a
  // sign-in's answer mostly brings a user as stored, and writes nothing).
  void Writing() {
    if (!batches_) batches_.emplace(verifier_);
  }

 private:
  DbSection& db_;
  db::verifierDb& verifier_;
  bool entered_ = false;
  std::optional<StoreBatches> batches_;
};

// The activities of a piece of users written together (one commit, not one each).
class ActivityPieces {
 public:
  // Called before each user's account step.
  void Next() {
    if (++count_ < kAnswerPiece) return;
    gathering_.Flush();
    count_ = 0;
  }

 private:
  activity::Gathering gathering_;
  size_t count_ = 0;
};

// ---- the invalid keys: users the directory no longer serves ----

std::vector<Completion> handleInvalidUsers(const std::vector<std::string>& keys, const std::string& idType,
                                           DbSection& db, user::AccountsPass& accounts) {
  std::vector<Completion> completions;
  const bool byID = idType == protocol::kIDTypeID;
  const bool byName = idType == protocol::kIDTypeUsername;
  auto verifier = db::VerifierDb();
  std::vector<user::UserCtx> found;
  for (size_t start = 0; start < keys.size(); start += kAnswerPiece) {
    if (!db.Enter()) break;
    for (size_t k = start; k < std::min(keys.size(), start + kAnswerPiece); ++k) {
      const std::string& key = keys[k];
      std::string name = byName ? key : std::string();
      std::optional<user::UserCtx> record;
      // The stored record by its index: by id, or by name under the account-name rule.
      if (byID || byName) {
        auto got = byID ? verifier->GetByUserID(key) : verifier->GetByUsername(key);
        if (got.ok()) {
          record = Light(*got);
          name = record->Username;
        } else if (!got.error().Is(db::ErrUserNotFound())) {
          Log().Error("fail to ListUsers ({})", got.error());
        }
      }
      if (!name.empty()) {
        Completion c;
        c.user.Username = name;
        c.forbidden = true;
        completions.push_back(std::move(c));
      }
      if (record && !user::IsReservedName(name)) found.push_back(std::move(*record));
    }
    db.Leave();
  }
  if (found.empty()) return completions;

  // The accounts first, and written, before the records go: a user no longer stored
  // leaves the list of managed accounts (the local password then decides for it), and
  // no later pass would find the account to disable again.
  user::UserInterface& users = user::Get();
  std::vector<std::string> disabled;
  for (const auto& r : found) {
    auto m = user::AccountForUser(users, r.Username, r.UserID);
    if (!m.ok()) {
      Log().Error("user.IsExists {} {}", r.Username, m.error());
      continue;
    }
    if (m->kind != user::AccountFor::kOne) {
      if (m->kind != user::AccountFor::kNone) notApplied(r.Username, m->Describe());
      continue;
    }
    const std::string& name = m->account;
    if (Error err = users.Logout(name)) {
      if (!err.Is(user::ErrUserAlreadyLoggedOut())) {
        Log().Error("user.Logout {} {}", name, err);
        continue;
      }
    } else {
      activity::AddUserSignedOut(name);
    }
    auto enabled = users.GetEnabled(name);
    if (!enabled.ok()) {
      Log().Error("user.GetEnabled {} {}", r.UserID, enabled.error());
      continue;
    }
    if (*enabled) {
      if (Error err = users.SetEnabled(name, false)) {
        Log().Error("user.SetEnabled {} {}", name, err);
      } else {
        disabled.push_back(name);
      }
    }
  }
  if (Error err = accounts.Write()) {
    Log().Error("the accounts of users the directory no longer serves were not written ({}): they stay stored "
                "until a later answer",
                err);
    return completions;
  }
  {
    ActivityPieces activities;
    for (const auto& name : disabled) {
      activities.Next();
      activity::AddUserDisabled(name);
    }
  }

  for (size_t start = 0; start < found.size(); start += kAnswerPiece) {
    StorePiece piece(db, *verifier);
    if (!piece.ok()) break;
    piece.Writing();
    for (size_t k = start; k < std::min(found.size(), start + kAnswerPiece); ++k) {
      const auto& record = found[k];
      Log().Info("Remove account {} from db", record.Username);
      if (Error err = verifier->Delete({record})) {
        Log().Error("VerifierDb Delete failed {} {}", record.UserID, err);
        continue;
      }
      db::RandomDbUserCtx row;
      row.UserID = record.UserID;
      if (Error err = db::RandomDb().DeleteUser(row)) {
        Log().Error("RandomDb Delete failed {} {}", record.UserID, err);
        continue;
      }
      user::ForgetClaim(record.UserID);
    }
  }
  return completions;
}

// ---- the valid users ----

// What a pass keeps of each record between its steps: little, since an answer may hold
// a hundred thousand (the rest is read again from the answer's text, or the stores).
struct Planned {
  enum Act : uint8_t { kApply, kSkip, kOlder, kNotApplied };
  size_t index = 0;     // in the answer's "users" list
  size_t position = 0;  // in the plan
  std::string id, name;
  int64_t version = 0;
  Act act = kApply;
  bool hasOld = false;
  bool renamed = false;
  bool stored = false;
  bool passwordChanged = false;
  bool named = false;       // a local account has its name (several users may claim it)
  uint32_t completion = 0;  // where its completion is noted, +1 (0: none)
  std::string account;      // the account the record applies to once renames are done
};

// In pieces that never move while the list grows (a list of a hundred thousand records
// would otherwise be copied as it doubles).
using Plan = std::deque<Planned>;

// A renamed record: its stored name, the account of that name, the account holding the
// new name now.
struct Move {
  std::string oldName, source, holder;
};

class ValidPass {
 public:
  ValidPass(const AnswerOutline& outline, std::string_view data, DbSection& db)
      : outline_(outline), data_(data), db_(db), verifier_(db::VerifierDb()), users_(user::Get()) {}

  // `full`: the records themselves when the answer was small enough to keep them.
  std::vector<Completion> Run(Plan& plan, std::vector<user::UserCtx>& full) {
    keep_all_ = plan.size() <= kKeptCompletions;
    NoteCompletions(plan, full);
    ChooseAmongRepeated(plan);
    LookUpStored(plan);
    Claim(plan);
    RefuseSharedNames(plan);
    finishInterruptedRenames(users_);
    MapAccounts(plan);
    RefuseBlockedRenames(plan);
    Store(plan, full);
    Rename(plan);
    Modify(plan);
    return Settled();
  }

 private:
  bool Keep(const std::string& name) { return keep_all_ || Manager().Waiting(name); }

  // Every valid record gets a completion (also one skipped below); beyond a small answer
  // only those a sign-in waits for are kept. The record itself comes with the stores.
  void NoteCompletions(Plan& plan, const std::vector<user::UserCtx>& full) {
    for (auto& p : plan) {
      if (!Keep(p.name)) continue;
      Completion c;
      if (!full.empty()) {
        c.user = full[p.index];
      } else {
        c.user.UserID = p.id;
        c.user.Username = p.name;
      }
      completions_.push_back(std::move(c));
      settled_.push_back(!full.empty());
      p.completion = static_cast<uint32_t>(completions_.size());
    }
  }
  void Complete(const Planned& p, const user::UserCtx& record) {
    if (!p.completion) return;
    completions_[p.completion - 1] = {record, false};
    settled_[p.completion - 1] = true;
  }
  void CompleteForbidden(const Planned& p) {
    if (!p.completion) return;
    Completion c;
    c.user.Username = p.name;
    c.forbidden = true;
    completions_[p.completion - 1] = std::move(c);
    settled_[p.completion - 1] = true;
  }
  // The completions, each with a whole record: one that got none of its own (in a large
  // answer a record skipped or not stored, or of a user named twice the one that does
  // not count) takes what the stores hold for its user, or is left out.
  std::vector<Completion> Settled() {
    std::vector<Completion> out;
    out.reserve(completions_.size());
    bool entered = false;
    for (size_t i = 0; i < completions_.size(); ++i) {
      if (!settled_[i]) {
        if (!entered && !(entered = db_.Enter())) continue;
        auto stored = verifier_->GetByUserID(completions_[i].user.UserID);
        if (!stored.ok()) continue;
        completions_[i].user = std::move(*stored);
      }
      out.push_back(std::move(completions_[i]));
    }
    if (entered) db_.Leave();
    return out;
  }

  // A user named more than once: the highest version counts (the last of equal ones).
  void ChooseAmongRepeated(Plan& plan) {
    std::unordered_map<std::string, size_t> chosen;
    for (size_t i = 0; i < plan.size(); ++i) {
      auto& p = plan[i];
      // Without an id the store would answer with whichever row it holds alone, and
      // without a name there is no account to act on.
      if (p.id.empty() || p.name.empty()) {
        Log().Error("Update account failed, user record without id or name ({})", p.id.empty() ? p.name : p.id);
        p.act = Planned::kSkip;
        continue;
      }
      auto [it, fresh] = chosen.try_emplace(p.id, i);
      if (fresh) continue;
      Planned& before = plan[it->second];
      Planned& loser = p.version >= before.version ? before : p;
      if (&loser == &before) it->second = i;
      loser.act = Planned::kSkip;
      if (loser.completion) settled_[loser.completion - 1] = false;
      Log().Warn("user {} named more than once in one answer: version {} counts", p.id, plan[it->second].version);
    }
    for (auto& p : plan) {
      if (p.act == Planned::kApply && user::IsReservedName(p.name)) p.act = Planned::kSkip;
    }
  }

  // The stored records, by their index.
  void LookUpStored(Plan& plan) {
    for (size_t start = 0; start < plan.size(); start += kAnswerPiece) {
      if (!db_.Enter()) {
        for (size_t i = start; i < plan.size(); ++i) plan[i].act = Planned::kSkip;
        return;
      }
      for (size_t i = start; i < std::min(plan.size(), start + kAnswerPiece); ++i) {
        auto& p = plan[i];
        if (p.act != Planned::kApply) continue;
        auto old = verifier_->GetByUserID(p.id);
        if (!old.ok()) {
          if (!old.error().Is(db::ErrUserNotFound())) {
            Log().Error("Update account (GetByUsername) failed {}, {}", p.name, old.error());
            p.act = Planned::kSkip;
          }
          continue;
        }
        p.hasOld = true;
        if (p.version < old->Version) {
          Log().Warn("'{}' answered at version {}, older than the stored version {}: nothing changes", p.name,
                     p.version, old->Version);
          p.act = Planned::kOlder;
          // A sign-in waiting for the user gets what is stored: it is newer.
          Complete(p, *old);
          if (auto found = users_.FindAccounts(old->Username); found.ok() && !found->empty()) {
            user::NoteClaim(old->UserID, old->Username);
          }
          continue;
        }
        p.renamed = !user::SameUsername(old->Username, p.name);
        if (p.renamed) moves_[p.id].oldName = old->Username;
      }
      db_.Leave();
    }
  }

  // Who goes by which name now: the users of this answer, and stored users of the same
  // names that this answer does not rename away.
  // Only users whose name a local account bears can share one: the others claim nothing,
  // so that the claims stay as few as the accounts.
  void Claim(Plan& plan) {
    std::unordered_set<std::string> moving;  // ids this answer applies
    for (auto& p : plan) {
      if (p.act != Planned::kApply) continue;
      moving.insert(p.id);
      auto found = users_.FindAccounts(p.name);
      p.named = found.ok() && !found->empty();
      if (p.named) {
        user::NoteClaim(p.id, p.name);
      } else {
        user::ForgetClaim(p.id);
      }
    }
    for (size_t start = 0; start < plan.size(); start += kAnswerPiece) {
      if (!db_.Enter()) return;
      for (size_t i = start; i < std::min(plan.size(), start + kAnswerPiece); ++i) {
        auto& p = plan[i];
        if (p.act != Planned::kApply || !p.named) continue;
        auto other = verifier_->GetByUsername(p.name);
        if (other.ok() && other->UserID != p.id && !moving.count(other->UserID)) {
          user::NoteClaim(other->UserID, other->Username);
        }
      }
      db_.Leave();
    }
  }

  void RefuseSharedNames(Plan& plan) {
    // Two users of one answer under one name (by the account-name rule) that no local
    // account bears (where one does, both claim it and neither is applied): the stores
    // hold a name once, and either would take the other's row. Neither counts.
    std::unordered_map<std::string, std::vector<Planned*>> byName;
    for (auto& p : plan) {
      if (p.act == Planned::kApply && !p.named) byName[platform::accounts::FoldCase(p.name)].push_back(&p);
    }
    for (auto& [folded, sharing] : byName) {
      if (sharing.size() < 2) continue;
      std::string ids;
      for (Planned* p : sharing) {
        p->act = Planned::kSkip;
        if (p->completion) settled_[p->completion - 1] = false;
        ids += (ids.empty() ? "" : ", ") + p->id;
      }
      const std::string why = fmt::format("{} directory users of one answer: {}", sharing.size(), ids);
      notApplied(sharing.front()->name, why);
    }
  }

  // The local account of each user, by the one rule.
  void MapAccounts(Plan& plan) {
    for (auto& p : plan) {
      if (p.act != Planned::kApply) continue;
      // A name the accounts cannot even be asked about is stored all the same, and
      // applied to no account (a rename onto it is tried, and fails with the reason).
      auto target = user::AccountForUser(users_, p.name, p.id);
      if (!target.ok()) {
        Log().Error("user.IsExists {} ({})", p.name, target.error());
        if (!p.renamed) continue;
        target = user::AccountFor{};
      }
      if (!p.renamed) {
        if (!Usable(p, *target)) continue;
        if (target->kind == user::AccountFor::kOne) p.account = target->account;
        continue;
      }
      // A rename: the account of the old name moves to the new one, which must not
      // be a built-in account's nor one that several accounts or users share.
      Move& move = moves_[p.id];
      auto source = user::AccountForUser(users_, move.oldName, p.id, false);
      if (!source.ok()) {
        Log().Error("user.IsExists {} ({})", move.oldName, source.error());
        continue;
      }
      if (!Usable(p, *source) || !Usable(p, *target)) continue;
      if (source->kind == user::AccountFor::kOne) move.source = source->account;
      if (target->kind == user::AccountFor::kOne) move.holder = target->account;
      p.account = !move.source.empty() ? p.name : move.holder;
    }
  }

  // A rename onto a name that another stored user keeps (one this answer does not move
  // away, or whose own rename was refused) would take that user's row and account: it
  // is refused, and so, in turn, is a rename onto the name it keeps.
  void RefuseBlockedRenames(Plan& plan) {
    std::unordered_set<std::string> leaving;  // ids moving away from their stored names
    std::vector<Planned*> renamed;
    for (auto& p : plan) {
      if (p.act == Planned::kApply && p.renamed) {
        leaving.insert(p.id);
        renamed.push_back(&p);
      }
    }
    if (renamed.empty() || !db_.Enter()) return;
    for (bool refused = true; refused;) {
      refused = false;
      for (Planned* p : renamed) {
        if (p->act != Planned::kApply) continue;
        auto other = verifier_->GetByUsername(p->name);
        if (!other.ok() || other->UserID == p->id || leaving.count(other->UserID)) continue;
        const std::string why = fmt::format("the new name {} is still the directory user {}'s", p->name, other->UserID);
        notApplied(p->name, why);
        p->act = Planned::kNotApplied;
        if (p->completion) settled_[p->completion - 1] = false;
        leaving.erase(p->id);
        refused = true;
      }
    }
    db_.Leave();
  }

  bool Usable(Planned& p, const user::AccountFor& m) {
    if (m.kind == user::AccountFor::kOne || m.kind == user::AccountFor::kNone) return true;
    std::string why = m.Describe();
    if (m.kind == user::AccountFor::kBuiltin && p.renamed) {
      why = fmt::format("the new name {} belongs to the {}", p.name, why);
    }
    notApplied(p.name, why);
    p.act = Planned::kNotApplied;
    CompleteForbidden(p);
    return false;
  }

  void StoreOne(Planned& p, const user::UserCtx& u, StorePiece& piece) {
    auto old = verifier_->GetByUserID(u.UserID);
    const bool hasOld = old.ok();
    if (!hasOld && !old.error().Is(db::ErrUserNotFound())) {
      Log().Error("Update account (GetByUsername) failed {}, {}", u.Username, old.error());
      return;
    }
    const user::UserCtx oldUser = hasOld ? std::move(*old) : user::UserCtx{};
    const bool pwDirty = getPwDirty(hasOld, oldUser, u);
    p.passwordChanged = hasOld && (oldUser.SrpSalt != u.SrpSalt || oldUser.SrpVerifier != u.SrpVerifier);
    if (Error err = insertToRandomDb(u, pwDirty, [&] { piece.Writing(); })) {
      Log().Error("fail to insert into random db ({})", err);
      return;
    }
    // The stored record is written only when it changes (see insertToRandomDb).
    const bool same = hasOld && oldUser == u;
    if (!same) piece.Writing();
    if (Error err = same ? Error() : insertToVerifierDb(u)) {
      Log().Error("fail to insert into verifier db ({})", err);
      return;
    }
    Log().Info("Insert '{}' into db done", u.Username);
    p.stored = true;
    Complete(p, u);
    // What the account step needs of the record, for the accounts there are.
    if (!p.account.empty()) details_.emplace(p.id, Details{u.DisplayName, u.UserStatus, u.Privilege});
  }

  // The records into the stores, piece by piece. The renamed ones first, together:
  // each steps out of its old name before any takes a new one, so that no two records
  // hold one name at any moment, whatever the order of the renames.
  void Store(Plan& plan, std::vector<user::UserCtx>& full) {
    std::vector<size_t> renamed;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].act == Planned::kApply && plan[i].renamed) renamed.push_back(i);
    }
    auto records = [&](const std::function<bool(const Planned&)>& wanted,
                       const std::function<void(Planned&, user::UserCtx&)>& each) {
      if (!full.empty()) {
        for (auto& p : plan) {
          if (wanted(p)) each(p, full[p.index]);
        }
        return;
      }
      // A large answer: its records are read again, a piece at a time.
      std::vector<size_t> at(outline_.users, SIZE_MAX);
      for (size_t i = 0; i < plan.size(); ++i) at[plan[i].index] = i;
      Error err = ReadAnswerUsers(data_, outline_, kAnswerPiece, [&](size_t first, std::vector<user::UserCtx>&& piece) {
        for (size_t k = 0; k < piece.size(); ++k) {
          const size_t i = at[first + k];
          if (i != SIZE_MAX && wanted(plan[i])) each(plan[i], piece[k]);
        }
      });
      if (err) Log().Error("fail to parse user ({})", err);
    };

    if (!renamed.empty()) {
      std::vector<std::pair<size_t, user::UserCtx>> held;
      records([&](const Planned& p) { return p.act == Planned::kApply && p.renamed; },
              [&](Planned& p, user::UserCtx& u) { held.emplace_back(p.position, u); });
      StorePiece piece(db_, *verifier_);
      if (!piece.ok()) return;
      piece.Writing();
      for (size_t i : renamed) {
        const auto& id = plan[i].id;
        const std::string standIn = std::string(kRenamingPrefix) + id;
        if (Error err = verifier_->SetUsername(id, standIn)) Log().Error("fail to insert into verifier db ({})", err);
        if (Error err = db::RandomDb().SetUsername(id, standIn)) Log().Error("fail to insert into random db ({})", err);
      }
      for (auto& [i, u] : held) {
        StoreOne(plan[i], u, piece);
        if (plan[i].stored) continue;
        // Not stored: back to the name it had, which no record of this answer took.
        const std::string& oldName = moves_[plan[i].id].oldName;
        if (Error err = verifier_->SetUsername(plan[i].id, oldName)) {
          Log().Error("fail to insert into verifier db ({})", err);
        }
        if (Error err = db::RandomDb().SetUsername(plan[i].id, oldName)) {
          Log().Error("fail to insert into random db ({})", err);
        }
      }
    }
    std::optional<StorePiece> piece;
    size_t in_piece = 0;
    records([&](const Planned& p) { return p.act == Planned::kApply && !p.renamed; },
            [&](Planned& p, user::UserCtx& u) {
              if (!piece || in_piece == kAnswerPiece) {
                piece.reset();
                piece.emplace(db_, *verifier_);
                in_piece = 0;
              }
              ++in_piece;
              if (piece->ok()) StoreOne(p, u, *piece);
            });
  }

  // A name for an account between its old name and its new one, held by no account.
  std::string StandInName(size_t n) {
    static std::mt19937 rng(std::random_device{}());
    for (;;) {
      std::string name = fmt::format("k7mv{:06x}-{}", rng() & 0xFFFFFF, n);
      auto found = users_.FindAccounts(name);
      auto identity = users_.GetIdentity(name);
      if (found.ok() && found->empty() && identity.ok() && !*identity) return name;
      if (!found.ok() || !identity.ok()) return name;  // the rename itself then says why
    }
  }

  void Rename(Plan& plan) {
    std::vector<Planned*> renames;
    std::unordered_set<std::string> sources;
    for (auto& p : plan) {
      if (p.act != Planned::kApply || !p.renamed || !p.stored) continue;
      const Move& move = moves_[p.id];
      if (move.source.empty()) {
        Log().Info("'{}' not exist locally, not need to rename to {}", move.oldName, p.name);
        continue;
      }
      renames.push_back(&p);
      sources.insert(move.source);
    }
    // Does any new name belong to another renamed account? Then a rename in answer
    // order would push that account aside: all move through names of their own.
    bool chained = false;
    for (auto* p : renames) {
      const Move& move = moves_[p->id];
      chained = chained || (!move.holder.empty() && sources.count(move.holder));
    }
    std::vector<Planned*> back;  // renamed records whose accounts stay where they were
    if (!chained) {
      for (auto* p : renames) {
        if (renameIfLocalExists(moves_[p->id].source, p->name)) back.push_back(p);
      }
      KeepOldNames(back);
      return;
    }
    std::vector<std::pair<Planned*, std::string>> moved;
    std::vector<JournalEntry> journal;
    std::vector<std::string> standIns;
    for (auto* p : renames) {
      const std::string& source = moves_[p->id].source;
      auto identity = users_.GetIdentity(source);
      standIns.push_back(StandInName(standIns.size()));
      journal.push_back({source, identity.ok() && *identity ? (*identity)->sid : "", standIns.back(), p->name});
    }
    if (Error err = writeJournal(journal)) {
      // Without the record a crash in between could not be mended: no account moves.
      Log().Error("the renames cannot be written down, none is made ({})", err);
      for (auto* p : renames) p->account.clear();
      return;
    }
    // First every account out of its old name. One that cannot move (its user's
    // processes, say) would be pushed aside by the account taking its name: then none
    // moves, each goes back, and the next answer tries again.
    bool stopped = false;
    for (size_t k = 0; k < renames.size() && !stopped; ++k) {
      Planned* p = renames[k];
      const std::string& source = moves_[p->id].source;
      Log().Info("User rename from {} to {}", source, p->name);
      if (Error err = users_.LogoutWithoutCheck(source)) {
        Log().Error("LogoutWithoutCheck {} ({})", source, err);
        stopped = true;
        continue;
      }
      const std::string& standIn = standIns[k];
      if (Error err = users_.Rename(source, standIn)) {
        Log().Error("ForceRename from {} to {} ({})", source, standIn, err);
        stopped = true;
        continue;
      }
      moved.emplace_back(p, standIn);
    }
    if (stopped) {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const std::string& source = moves_[it->first->id].source;
        if (Error err = users_.Rename(it->second, source)) Log().Error("ForceRename from {} to {} ({})", it->second, source, err);
      }
      KeepOldNames(renames);
      removeJournal();
      return;
    }
    bool stranded = false;
    for (auto& [p, standIn] : moved) {
      const std::string& source = moves_[p->id].source;
      if (Error err = users_.ForceRename(standIn, p->name, kConflictPattern, kConflictLimit)) {
        Log().Error("ForceRename from {} to {} ({})", source, p->name, err);
        // Back to its old name rather than left under one nobody knows; where that is
        // taken too, the journal stays for the next pass.
        if (Error again = users_.Rename(standIn, source)) {
          Log().Error("ForceRename from {} to {} ({})", standIn, source, again);
          stranded = true;
          p->account.clear();
        } else {
          back.push_back(p);
        }
        continue;
      }
      activity::AddUserRenamed(source, p->name);
    }
    KeepOldNames(back);
    if (!stranded) removeJournal();
  }

  // Renamed records whose accounts did not move: back to the names they had in both
  // stores (through names of their own, as in Store), so that each account keeps its
  // user and the next answer tries the rename again.
  void KeepOldNames(const std::vector<Planned*>& back) {
    for (Planned* p : back) p->account.clear();
    if (back.empty()) return;
    StorePiece piece(db_, *verifier_);
    if (!piece.ok()) return;
    piece.Writing();
    for (const bool final : {false, true}) {
      for (Planned* p : back) {
        const std::string name = final ? moves_[p->id].oldName : std::string(kRenamingPrefix) + p->id;
        if (Error err = verifier_->SetUsername(p->id, name)) Log().Error("fail to insert into verifier db ({})", err);
        if (Error err = db::RandomDb().SetUsername(p->id, name)) Log().Error("fail to insert into random db ({})", err);
      }
    }
  }

  void Modify(Plan& plan) {
    ActivityPieces activities;
    for (auto& p : plan) {
      if (p.act != Planned::kApply || !p.stored) continue;
      activities.Next();
      auto it = details_.find(p.id);
      if (p.account.empty() || it == details_.end()) {
        Log().Info("'{}' not exist locally, no need to modify", p.name);
        continue;
      }
      user::UserCtx record;
      record.UserID = p.id;
      record.Username = p.name;
      record.DisplayName = std::move(it->second.display);
      record.UserStatus = std::move(it->second.status);
      record.Privilege = std::move(it->second.privilege);
      record.Version = p.version;
      (void)modifyUserAndNotify(p.account, p.passwordChanged, record);
    }
  }

  const AnswerOutline& outline_;
  std::string_view data_;
  DbSection& db_;
  std::shared_ptr<db::verifierDb> verifier_;
  user::UserInterface& users_;
  bool keep_all_ = true;
  std::vector<Completion> completions_;
  std::vector<bool> settled_;  // per completion: it holds a whole record
  std::unordered_map<std::string, Move> moves_;             // by user id
  struct Details {
    std::string display, status, privilege;
  };
  std::unordered_map<std::string, Details> details_;  // by user id, for the account step
};

// Hands completions on with both critical sections held, so that a woken sign-in finds
// the stored records already written.
void deliverHeld(DbSection& db, const std::vector<Completion>& completions) {
  if (completions.empty()) return;
  const bool held = db.Enter();
  deliver(completions);
  if (held) db.Leave();
}

}  // namespace

void User::Handle(std::string_view data) {
  AnswerOutline outline;
  Plan plan;
  // A small answer's records are kept from the first reading; a large one is read
  // again, a piece at a time, when its records go into the stores.
  std::vector<user::UserCtx> full;
  bool keepFull = true;
  auto collect = [&](size_t index, protocol::UserInfo&& u) {
    Planned p;
    p.index = index;
    p.position = plan.size();
    p.id = u.UserID;
    p.name = u.Username;
    p.version = u.Version;
    plan.push_back(std::move(p));
    if (!keepFull) return;
    if (full.size() == kKeptCompletions) {
      keepFull = false;
      full = {};
      return;
    }
    full.push_back(std::move(u));
  };
  if (Error err = ReadAnswer(data, outline, collect)) {
    Log().Error("fail to parse user ({})", err);
    return;
  }
  if (outline.handedOnOther) {
    plan.clear();
    full.clear();
    keepFull = true;
    Error err = ReadAnswerUsers(data, outline, kAnswerPiece, [&](size_t first, std::vector<user::UserCtx>&& piece) {
      for (size_t k = 0; k < piece.size(); ++k) collect(first + k, std::move(piece[k]));
    });
    if (err) {
      Log().Error("fail to parse user ({})", err);
      return;
    }
  }

  SyncSection sync;
  if (!sync.held()) return;
  DbSection db;
  // The pass needs both sections at its start, as any pass does.
  if (!db.Enter()) return;
  // An answer about one user (a sign-in's) is one user's step: both sections stay held
  // for it, entered once. A larger one lets DBCritical go between its pieces and while
  // it changes accounts.
  const bool oneUser = plan.size() + outline.notFound.size() + outline.forbidden.size() <= 1;
  db.Keep(oneUser);
  db.Leave();
  // The accounts are read once for the answer and written once, at its end; so is the
  // list of the accounts the directory manages.
  user::AccountsPass accounts;
  db::verifierDb::PublishHold published(*db::VerifierDb());

  std::vector<std::string> invalid = std::move(outline.notFound);
  invalid.insert(invalid.end(), outline.forbidden.begin(), outline.forbidden.end());
  deliverHeld(db, handleInvalidUsers(invalid, outline.idType, db, accounts));

  ValidPass valid(outline, data, db);
  deliverHeld(db, valid.Run(plan, full));
  db.Keep(false);
}

}  // namespace k7::handler
