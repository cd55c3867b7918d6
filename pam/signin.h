// One sign-in through the agent: the checks the module makes before it asks the agent,
// the "auth" handshake under the password scheme the agent's first answer names, the
// verdict as a PAM return value, and the activity the sign-in component records.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "pam/options.h"

namespace k7::pam {

struct Outcome {
  int pam = 0;           // PAM return value
  std::string reason;    // for the syslog line: never a secret
  int code = -1;         // the agent's sign-in code, -1 when it gave none
  bool recorded = false; // the agent took the activity
};

// A name the module will look up at all: 1 to 32 bytes (what utmp holds) of
// well-formed UTF-8 without control characters.
bool PlausibleUsername(std::string_view name);

// Whether `name` is a normal local account (exactly that name, a UID in the range of
// login.defs, a login shell) in the account files under `root`: the accounts the agent
// keeps in step with the directory. System accounts, root's included, never sign in
// with a directory password.
Result<bool> IsNormalAccount(const std::string& root, std::string_view name);

// Whether the directory manages the local account `name`: its name is on the agent's
// list at `path` (one name a line, compared as account names are: without regard to
// case). No list: nothing is managed (the agent has not kept any account in step yet).
// A list that is not a regular file of root's, or that others may write, or one in a
// folder that is not root's or that others may write (where the list could be taken
// away), cannot be trusted: an error.
Result<bool> IsManagedAccount(const std::string& path, std::string_view name);

// The PAM return value for a refusal by the agent with this sign-in code; never
// PAM_SUCCESS, which only a complete handshake gives.
int PamCodeOf(int signinCode);

// The whole sign-in for a name and password that passed the local checks.
// `host` is the computer's name shown in the activity.
Outcome SignIn(const Options& options, std::string_view username, std::string_view password,
               const std::string& host);

}  // namespace k7::pam
