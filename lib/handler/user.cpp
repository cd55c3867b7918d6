/*
 * Carries one directory answer from JSON text to the stores and the local accounts. Handle counts
 * the records and refuses an oversized answer, decodes the rest, enters the critical sections and
 * reads the stored users. The refused keys are settled first and the valid records second; each
 * half has its own StoreBatches, commits it and only then delivers the completions it collected.
 * Within a half, a failed step is logged and ends the work on that user, and the loop goes on with
 * the next one.
 */
#include "lib/handler/user.h"

#include <atomic>
#include <optional>
#include <unordered_map>

#include "lib/activity/activity.h"
#include "lib/db/stores.h"
#include "lib/handler/log.h"
#include "lib/handler/sync.h"
#include "lib/login_manager/login_manager.h"
#include "lib/user/user.h"
#include "platform/accounts.h"

namespace k7::handler {
namespace {

// A printf pattern of a name and a number: "alice" and 2 give "alice-2". It goes to ForceRename
// together with the limit below.
constexpr const char* kConflictPattern = "%s-%d";
constexpr int kConflictLimit = 999;

}  // namespace

// Taken by value so that the lists can be moved out instead of copied. The order is kept: NotFound
// {a, b} and Forbidden {c} give invalid {a, b, c}.
SplitUsers syncUsers(protocol::UserInfos answer) {
  SplitUsers out;
  out.invalid = std::move(answer.NotFound);
  out.invalid.insert(out.invalid.end(), std::make_move_iterator(answer.Forbidden.begin()),
                     std::make_move_iterator(answer.Forbidden.end()));
  out.valid = std::move(answer.Users);
  return out;
}

namespace {
// Not owned: a manager set here must stay alive until it is replaced and no deliver call still
// uses it.
std::atomic<login_manager::ILoginManager*> g_manager_for_test{nullptr};
}  // namespace

void SetLoginManagerForTest(login_manager::ILoginManager* manager) { g_manager_for_test = manager; }

void deliver(const std::vector<Completion>& completions) {
  // Loaded once, so the null check and the use below see the same pointer even if it is replaced
  // meanwhile.
  login_manager::ILoginManager* observer = g_manager_for_test;
  auto& manager = observer ? *observer : login_manager::GetLoginManager();
  for (auto it = completions.rbegin(); it != completions.rend(); ++it) manager.Done(it->user, it->forbidden);
}

// The keys are ids or usernames, as idType says; with any other idType nothing matches, and the
// result is empty. The record pointers refer into `stored`, which must not change during the loop.
std::vector<Completion> handleInvalidUsers(const std::vector<std::string>& keys, const std::string& idType,
                                           const std::vector<user::UserCtx>& stored) {
  std::vector<Completion> completions;
  const bool byID = idType == protocol::kIDTypeID;
  const bool byName = idType == protocol::kIDTypeUsername;
  // The last stored record that matches a key wins.
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (byID) index[stored[i].UserID] = i;
    // Both the index and the lookup fold the case, so the key "ALICE" finds the stored "Alice".
    if (byName) index[platform::accounts::FoldCase(stored[i].Username)] = i;
  }
  user::UserInterface& users = user::Get();
  for (const auto& key : keys) {
    // A username key serves as the name even without a record, since a sign-in may wait for a user
    // who was never stored. An unknown id leaves the name empty, and then there is nobody to
    // complete.
    std::string name = byName ? key : std::string();
    const user::UserCtx* record = nullptr;
    if (byID || byName) {
      auto it = index.find(byID ? key : platform::accounts::FoldCase(key));
      if (it != index.end()) {
        record = &stored[it->second];
        name = record->Username;
      }
    }
    // Noted before the steps that can fail and before the reserved name check, so a `continue`
    // further down does not lose the completion.
    if (!name.empty()) {
      Completion c;
      c.user.Username = name;
      c.forbidden = true;
      completions.push_back(std::move(c));
    }
    if (!record || user::IsReservedName(name)) continue;

    Log().Info("Remove account {} from db", name);
    if (Error err = db::VerifierDb()->Delete({*record})) {
      Log().Error("VerifierDb Delete failed {} {}", record->UserID, err);
      continue;
    }
    db::RandomDbUserCtx row;
    row.UserID = record->UserID;
    if (Error err = db::RandomDb().DeleteUser(row)) {
      Log().Error("RandomDb Delete failed {} {}", record->UserID, err);
      continue;
    }
    auto exists = users.IsExists(name);
    if (!exists.ok()) {
      Log().Error("user.IsExists {} {}", name, exists.error());
      continue;
    }
    if (!*exists) continue;
    if (Error err = users.Logout(name)) {
      // An account that is already signed out is no failure, but it gets no signed-out activity
      // either.
      if (!err.Is(user::ErrUserAlreadyLoggedOut())) {
        Log().Error("user.Logout {} {}", name, err);
        continue;
      }
    } else {
      activity::AddUserSignedOut(name);
    }
    auto enabled = users.GetEnabled(name);
    if (!enabled.ok()) {
      Log().Error("user.GetEnabled {} {}", record->UserID, enabled.error());
      continue;
    }
    // An account that is already disabled is left alone, so a repeated answer records no second
    // activity.
    if (*enabled) {
      if (Error err = users.SetEnabled(name, false)) {
        Log().Error("user.SetEnabled {} {}", name, err);
      } else {
        activity::AddUserDisabled(name);
      }
    }
  }
  return completions;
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

// With pwDirty false the row starts from the stored one, so its mark and the fields not set below
// carry over: a stored mark of true survives an argument of false. With pwDirty true it starts
// from an empty row, `held` stays unset and the row is written in any case.
Error insertToRandomDb(const user::UserCtx& u, bool pwDirty) {
  db::RandomDbUserCtx row;
  std::optional<db::RandomDbUserCtx> held;
  if (!pwDirty) {
    auto got = db::RandomDb().GetUser(u.UserID, "");
    if (got.ok()) {
      // Copied before the next line moves the value away; the comparison further down needs the
      // row as it was.
      held = *got;
      row = std::move(*got);
      // A user missing from the random store skips this branch and is inserted as a new row with a
      // clear mark.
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

bool isNeedLogout(bool hasOld, const user::UserCtx& oldUser, const user::UserCtx& newUser) {
  const std::string& name = newUser.Username;
  // Checked ahead of the status, so a changed password signs the user out even when the record is
  // active. A user without a stored record skips this check.
  if (hasOld && (oldUser.SrpSalt != newUser.SrpSalt || oldUser.SrpVerifier != newUser.SrpVerifier)) {
    Log().Info("{} password changed", name);
    return true;
  }
  if (newUser.UserStatus == "Active") {
    // The comparison uses the privilege the local account has now, not the one in the old record.
    // A local "sudo" against a record of "general" gives true, the reverse gives false.
    auto current = user::Get().GetPrivilege(name);
    if (!current.ok()) {
      Log().Error("user.GetPrivilege '{}' ({})", name, current.error());
      return false;
    }
    if (isPrivilegeLowered(*current, newUser.Privilege)) {
      Log().Info("{} privilege lower {} => {}", name, *current, newUser.Privilege);
      return true;
    }
    return false;
  }
  Log().Info("{} status not active", name);
  return true;
}

Error modifyUserAndNotify(bool hasOld, const user::UserCtx& newUser, const user::UserCtx& oldUser) {
  user::UserInterface& users = user::Get();
  const std::string& name = newUser.Username;
  // The logout precedes Modify; if it fails for another reason than an absent session, the
  // function returns with the account unmodified.
  if (isNeedLogout(hasOld, oldUser, newUser)) {
    if (Error err = users.Logout(name)) {
      if (!err.Is(user::ErrUserAlreadyLoggedOut())) {
        Log().Error("user.Logout {} ({})", name, err);
        return err;
      }
    } else {
      activity::AddUserSignedOut(name);
    }
  }
  // Privilege and enabled state are read before Modify overwrites them. The activities below come
  // from comparing these values with the record, so an unchanged account records none of them.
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
  if (Error err = users.Modify(newUser)) {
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

// Applies each record in a fixed order: random store, verifier store, rename, account. Later steps
// rely on the earlier ones, so a failure skips the rest for that user.
std::vector<Completion> handleValidUsers(const std::vector<protocol::UserInfo>& list) {
  std::vector<Completion> completions;
  completions.reserve(list.size());
  auto verifier = db::VerifierDb();
  user::UserInterface& users = user::Get();
  for (const auto& u : list) {
    // Noted first, so a record skipped by any `continue` below still completes its waiting
    // sign-in.
    completions.push_back({u, false});
    // Without an id the store would answer with whichever row it holds alone, and
    // without a name there is no account to act on.
    if (u.UserID.empty() || u.Username.empty()) {
      Log().Error("Update account failed, user record without id or name ({})", u.UserID.empty() ? u.Username : u.UserID);
      continue;
    }
    auto old = verifier->GetByUserID(u.UserID);
    const bool hasOld = old.ok();
    // Not found means a new user; any other error leaves open whether a record exists, so the user
    // is skipped.
    if (!hasOld && !old.error().Is(db::ErrUserNotFound())) {
      Log().Error("Update account (GetByUsername) failed {}, {}", u.Username, old.error());
      continue;
    }
    // Tested before the first write, so a record with a reserved name reaches neither the stores
    // nor the accounts.
    if (user::IsReservedName(u.Username)) continue;
    const user::UserCtx oldUser = hasOld ? *old : user::UserCtx{};

    const bool pwDirty = getPwDirty(hasOld, oldUser, u);
    // The random store must come before the verifier store. The dirty mark is found by comparing
    // with the stored verifier record; were that updated first and this write then failed, the
    // next pass would see equal salts and verifiers and the mark would be lost.
    if (Error err = insertToRandomDb(u, pwDirty)) {
      Log().Error("fail to insert into random db ({})", err);
      continue;
    }
    // The stored record is written only when it changes (see insertToRandomDb).
    if (Error err = hasOld && oldUser == u ? Error() : insertToVerifierDb(u)) {
      Log().Error("fail to insert into verifier db ({})", err);
      continue;
    }
    Log().Info("Insert '{}' into db done", u.Username);

    // Done before the IsExists below, so that the lookup finds the account under its new name. An
    // Error converts to true on failure, which skips the user.
    if (hasOld && !user::SameUsername(oldUser.Username, u.Username)) {
      if (renameIfLocalExists(oldUser.Username, u.Username)) continue;
    }
    auto exists = users.IsExists(u.Username);
    if (!exists.ok()) {
      Log().Error("user.IsExists {} ({})", u.Username, exists.error());
      continue;
    }
    // modifyUserAndNotify logs its own failures and nothing follows for this user, so its result
    // is dropped.
    if (*exists) {
      (void)modifyUserAndNotify(hasOld, u, oldUser);
    } else {
      Log().Info("'{}' not exist locally, no need to modify", u.Username);
    }
  }
  return completions;
}

namespace {

// Counts the elements of the answer's three lists as the parser meets them; nothing is
// kept. Returning false from an event stops the parser.
class RecordCounter : public json::Json::json_sax_t {
 public:
  explicit RecordCounter(size_t limit) : limit_(limit) {}
  size_t count() const { return count_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // The record decoder matches keys without regard to letter case.
    if (depth_ == 1) {
      // Only keys of the outermost object choose a list; a "users" key inside a record is at a
      // greater depth and is ignored. If a list key occurs twice, the counts add up.
      listKey_ = json::EqualFold(k, "users") || json::EqualFold(k, "notFound") || json::EqualFold(k, "forbidden");
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // An element of one of the lists sits at depth 2, inside the list's array.
  bool value() {
    // In {"users":[{"a":1},{"b":2}]} the outer object raises the depth to 1 and the array to 2, so
    // the two objects are counted, while their members at depth 3 are not.
    if (depth_ == 2 && inList_ && ++count_ > limit_) return false;
    return true;
  }
  bool open() {
    // The container is itself a value of its parent, so it is counted before the depth goes up.
    if (!value()) return false;
    if (depth_ == 1) inList_ = listKey_;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) inList_ = false;
    return true;
  }
  size_t limit_;
  size_t count_ = 0;
  size_t depth_ = 0;
  bool listKey_ = false, inList_ = false;
};

}  // namespace

Result<size_t> countAnswerRecords(std::string_view data, size_t limit) {
  RecordCounter counter(limit);
  bool whole = false;
  try {
    // False both for bad text and for a stop at the limit; the count tells them apart. With a
    // limit of 2 and four elements the parser stops at 3, and 3 is returned as a success.
    whole = json::Json::sax_parse(data.begin(), data.end(), &counter);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  if (!whole && counter.count() <= limit) return Error::New("json: not a valid answer");
  return counter.count();
}

void User::Handle(std::string_view data) {
  // A larger answer than the device can have asked for is refused whole.
  if (auto n = countAnswerRecords(data, kMaxAnswerRecords); n.ok() && *n > kMaxAnswerRecords) {
    Log().Error("fail to parse user (an answer of more than {} records)", kMaxAnswerRecords);
    return;
  }
  protocol::UserInfos answer;
  if (Error err = json::Decode(data, answer)) {
    Log().Error("fail to parse user ({})", err);
    return;
  }
  // Entered only after decoding, so parsing does not hold up others waiting for these sections.
  SyncAndDbCritical critical;
  if (!critical.held()) return;

  auto verifier = db::VerifierDb();
  // Read before either half changes the stores; handleInvalidUsers matches its keys against this
  // snapshot.
  auto stored = verifier->ListUsers();
  if (!stored.ok()) {
    Log().Error("fail to ListUsers ({})", stored.error());
    return;
  }
  // Copied out before the answer is moved into syncUsers.
  const std::string idType = answer.IDType;
  SplitUsers split = syncUsers(std::move(answer));
  {
    StoreBatches batches(*verifier);
    auto completions = handleInvalidUsers(split.invalid, idType, *stored);
    batches.Commit();
    // Delivered after Commit, so no sign-in is completed ahead of the store changes of its half.
    deliver(completions);
  }
  {
    StoreBatches batches(*verifier);
    auto completions = handleValidUsers(split.valid);
    batches.Commit();
    deliver(completions);
  }
}

}  // namespace k7::handler
