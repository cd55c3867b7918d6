// The handler of the directory's "user" answers (UserInfos): removes and disables what
// the directory no longer allows, stores the new records, renames local accounts the
// directory renamed, applies the records to the accounts, signs users out where their
// password, status or privilege demands it, records an activity for each visible
// change and completes the sign-ins waiting for these users.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/login_manager/login_manager.h"
#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/error.h"
#include "lib/websocket/conversation.h"

namespace k7::handler {

// The most records one answer may hold, its "users", "notFound" and "forbidden"
// together. An answer lists only users the device asked about, and it asks about its
// own local accounts and stored users; a larger answer is refused before it is decoded,
// so that a faulty or hostile directory cannot make the agent build a large answer in
// memory.
inline constexpr size_t kMaxAnswerRecords = 20000;

// The number of records in the "users", "notFound" and "forbidden" lists of an answer's
// JSON text, counted without building the answer; counting stops beyond `limit`
// (limit + 1 is returned then). Fails for text that is not JSON.
Result<size_t> countAnswerRecords(std::string_view data, size_t limit);

class User final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// The steps of one answer, under both critical sections (the caller holds them).

// The invalid keys ("notFound" then "forbidden") and the valid users of an answer.
struct SplitUsers {
  std::vector<std::string> invalid;
  std::vector<protocol::UserInfo> valid;
};
SplitUsers syncUsers(protocol::UserInfos answer);

// Sign-in completions noted during one half of a pass, delivered at its end.
struct Completion {
  user::UserCtx user;
  bool forbidden = false;
};

// Removes the stored users the directory no longer serves, signs them out and
// disables their accounts (kept, not deleted). Returns the completions to deliver.
std::vector<Completion> handleInvalidUsers(const std::vector<std::string>& keys, const std::string& idType,
                                           const std::vector<user::UserCtx>& stored);
// Stores and applies the directory's records. Returns the completions to deliver.
std::vector<Completion> handleValidUsers(const std::vector<protocol::UserInfo>& users);
// Delivers completions to the login manager, the last noted first.
void deliver(const std::vector<Completion>& completions);
// Puts a login manager in front of the process's own to receive the completions
// (tests observe when and in which order they come); nullptr: the process's own.
void SetLoginManagerForTest(login_manager::ILoginManager* manager);

// True for a user without a stored record, or whose salt or verifier changed.
bool getPwDirty(bool hasOld, const user::UserCtx& oldUser, const user::UserCtx& newUser);
// Writes the user's row of the random store; a mark already set in the store stays.
Error insertToRandomDb(const user::UserCtx& u, bool pwDirty);
Error insertToVerifierDb(const user::UserCtx& u);
// Renames the local account of the old name, if there is one, moving an account that
// holds the new name out of the way.
Error renameIfLocalExists(const std::string& oldName, const std::string& newName);
Error modifyUserAndNotify(bool hasOld, const user::UserCtx& newUser, const user::UserCtx& oldUser);
bool isNeedLogout(bool hasOld, const user::UserCtx& oldUser, const user::UserCtx& newUser);
// Whether going from the local privilege to the directory's lowers it.
bool isPrivilegeLowered(std::string_view current, std::string_view next);

}  // namespace k7::handler
