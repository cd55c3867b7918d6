// The handler of the directory's "user" answers (UserInfos): removes and disables what
// the directory no longer allows, stores the new records, renames local accounts the
// directory renamed, applies the records to the accounts, signs users out where their
// password, status or privilege demands it, records an activity for each visible
// change and completes the sign-ins waiting for these users.
//
// An answer is read as a stream (answer_stream.h) and applied in steps: SyncCritical is
// held for the whole answer, DBCritical only for the store work of each piece of it
// (and for handing the completions on), so that sign-ins from the local stores go on
// while a large answer is applied. Within one answer:
//   - a user named more than once counts once, by its highest version (the last of
//     equal versions);
//   - a record older than the stored one (a lower version) changes nothing;
//   - the renames are applied as a whole: when one account's new name is another
//     renamed account's old name (a swap, a cycle), every renamed account first moves
//     to a name of its own and then to its new name, so the order of the records does
//     not matter;
//   - a user applies to the local account the one rule of lib/user/account_map.h gives;
//     several accounts for one user, several users for one account, or a built-in
//     account change no account, are logged, and are reported once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/login_manager/login_manager.h"
#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/error.h"
#include "lib/websocket/conversation.h"

namespace k7::handler {

class User final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// Sign-in completions noted during one half of a pass, delivered at its end.
struct Completion {
  user::UserCtx user;
  bool forbidden = false;
};
// Delivers completions to the login manager, the last noted first.
void deliver(const std::vector<Completion>& completions);
// Puts a login manager in front of the process's own to receive the completions
// (tests observe when and in which order they come); nullptr: the process's own.
void SetLoginManagerForTest(login_manager::ILoginManager* manager);

// Moves the accounts of renames a crash cut short (written down in the data folder's
// "rename_journal") on to their new names; SyncCritical held.
void FinishInterruptedRenames();

// True for a user without a stored record, or whose salt or verifier changed.
bool getPwDirty(bool hasOld, const user::UserCtx& oldUser, const user::UserCtx& newUser);
// Writes the user's row of the random store; a mark already set in the store stays. A
// row that would not change is not written; `writing` is called before a write.
Error insertToRandomDb(const user::UserCtx& u, bool pwDirty, const std::function<void()>& writing = {});
Error insertToVerifierDb(const user::UserCtx& u);
// Renames the local account of the old name, if there is one, moving an account that
// holds the new name out of the way.
Error renameIfLocalExists(const std::string& oldName, const std::string& newName);
// Applies the record to the local account `account` (the one the record's user is kept
// in step with), signing it out first when `passwordChanged` or its status or privilege
// demand it.
Error modifyUserAndNotify(const std::string& account, bool passwordChanged, const user::UserCtx& newUser);
bool isNeedLogout(const std::string& account, bool passwordChanged, const user::UserCtx& newUser);
// Whether going from the local privilege to the directory's lowers it.
bool isPrivilegeLowered(std::string_view current, std::string_view next);

// Records per store transaction, and the most completions of a pass kept for users no
// sign-in waits for (only those of waiting sign-ins are kept beyond: a completion
// nobody waits for changes nothing).
inline constexpr size_t kAnswerPiece = 500;
inline constexpr size_t kKeptCompletions = 2000;

}  // namespace k7::handler
