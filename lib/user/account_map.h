// Which local account a directory user is kept in step with: the one rule that the
// sync, the quit manager and the sign-in service all ask, so that a directory password
// opens exactly the account the sync keeps in step with that user, and nothing else.
//
//   auto m = user::AccountForUser(user::Get(), record.Username, record.UserID);
//   if (m.ok() && m->kind == user::AccountFor::kOne) ... m->account ...
//
// The rule: the local accounts whose names equal the user's under SameUsername are the
// candidates. None: the user has no account here. One: that account, unless it is a
// built-in account (by its identity, never by its name) or a reserved name, or another
// directory user claims the same account. Two or more (Linux can hold "alicia" and
// "ALICIA"): neither account is the user's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/user/user.h"
#include "lib/utils/error.h"

namespace k7::user {

struct AccountFor {
  enum Kind {
    kNone,       // no local account of that name
    kOne,        // exactly one, `account`, kept in step with this user
    kAmbiguous,  // several accounts match (`accounts`), or several directory users claim one (`claimants`)
    kReserved,   // "guest" or the agent's own account
    kBuiltin,    // an account of the system itself, by its identity
  };
  Kind kind = kNone;
  std::string account;                 // kOne, kBuiltin: the account's own name
  std::string sid;                     // kOne, kBuiltin: its identity
  std::vector<std::string> accounts;   // every local account that matched
  std::vector<std::string> claimants;  // kAmbiguous by claims: the directory users' ids
  // What the rule found, for a log line ("2 local accounts: alicia, ALICIA").
  std::string Describe() const;
};

// The account for the directory user of that name (and id, when known: a claim by
// another id makes the account ambiguous). Without `by_claims` only the accounts count
// (the account a user held under its old name, which it is leaving).
Result<AccountFor> AccountForUser(UserInterface& users, const std::string& name, const std::string& user_id = "",
                                  bool by_claims = true);

// Claims: which directory users the directory's answers showed going by which name
// (matched under SameUsername), kept for the life of the process. Two users claiming one
// name share one local account under the case rule: neither may change it.
// `user_id` now goes by `name` (its earlier claim, if any, is dropped).
void NoteClaim(const std::string& user_id, const std::string& name);
// The user is gone (removed, forbidden): its claim is dropped.
void ForgetClaim(const std::string& user_id);
// The ids claiming `name`.
std::vector<std::string> Claimants(const std::string& name);
void ResetClaimsForTest();

// True only the first time for `key` in this process: a conflict is reported once.
bool FirstReport(const std::string& key);

// The built-in administrator account, found by its identity (relative identifier 500),
// whatever its name is now; none where the platform has no such account among the
// normal ones (Linux keeps root out of reach).
Result<std::optional<AccountIdentity>> BuiltinAdministrator(UserInterface& users);

}  // namespace k7::user
