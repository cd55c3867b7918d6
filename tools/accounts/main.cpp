// k7-accounts: the local accounts as the agent sees them, and a few changes to a
// sandbox computer for demonstrations.
//
//   k7-accounts [--sandbox FILE] list
//   k7-accounts --sandbox FILE add NAME [--full-name TEXT] [--admin] [--disabled]
//   k7-accounts --sandbox FILE signin NAME        (opens a session for the account)
//   k7-accounts [--sandbox FILE] logout NAME
//
// Without --sandbox the accounts are those the setting K7_ACCOUNTS chooses.
// Exit status: 0 done, 1 failed, 2 a usage error.
#include <CLI/CLI.hpp>

#include <iostream>

#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "tools/cli/cli.h"

namespace acc = k7::platform::accounts;

namespace {

// Returns the failure status 1 after printing, so each caller can report and leave main in one
// `return Fail(...)`.
int Fail(const std::string& what, const k7::Error& err) {
  std::cerr << what << ": " << err << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The local accounts as the identity agent sees them, with state, privilege, sessions and full "
               "name; changes to a sandbox computer for demonstrations."};
  k7::tools::Common common(app, "k7-accounts");
  std::string sandbox;
  app.add_option("--sandbox", sandbox, "the sandbox computer's file (created when missing)");
  // One subcommand per run is required. The branches below rely on that: once list, add and signin
  // are ruled out, what remains is logout.
  app.require_subcommand(1);
  auto* list = app.add_subcommand("list", "accounts with state, privilege, full name and sessions");
  // `name` is bound to add, signin and logout alike, which is harmless because one of them is
  // parsed per run.
  std::string name, full_name;
  bool admin = false, disabled = false;
  auto* add = app.add_subcommand("add", "add an account to the sandbox");
  add->add_option("name", name)->required();
  add->add_option("--full-name", full_name);
  add->add_flag("--admin", admin, "in the Administrators group");
  add->add_flag("--disabled", disabled);
  auto* signin = app.add_subcommand("signin", "open a session for an account of the sandbox");
  signin->add_option("name", name)->required();
  auto* logout = app.add_subcommand("logout", "log an account's session off");
  logout->add_option("name", name)->required();
  K7_TOOL_PARSE(common, argc, argv);

  std::shared_ptr<acc::SandboxAccounts> box;
  if (!sandbox.empty()) box = std::make_shared<acc::SandboxAccounts>(sandbox);
  // Past this point add and signin have a non-null `box`; the signin branch dereferences it
  // without a further test.
  if (!box && (add->parsed() || signin->parsed())) {
    std::cerr << "add and signin change a sandbox computer only: give --sandbox FILE\n";
    return k7::tools::kUsageError;
  }
  // `box` stays a pointer of its own beside `api` because signin edits the sandbox state through
  // Update, which is called on the sandbox type. UserPlatform works on whichever implementation
  // was chosen.
  std::shared_ptr<acc::AccountsApi> api = box ? box : acc::OpenAccountsFromEnvironment();
  k7::user::UserPlatform users(api);

  if (list->parsed()) {
    auto names = users.List();
    if (!names.ok()) return Fail("list", names.error());
    // A failed enumeration does not end the listing: the accounts are still printed, each with 0
    // sessions.
    auto sessions = api->EnumerateSessions();
    for (const auto& n : *names) {
      auto enabled = users.GetEnabled(n);
      auto privilege = users.GetPrivilege(n);
      auto display = users.GetDisplayName(n);
      int open = 0;
      if (sessions.ok()) {
        for (const auto& s : *sessions) {
          // Sessions whose user cannot be read, or that have none, count for nobody. Names are
          // matched with SameUsername rather than by plain comparison.
          auto who = api->QuerySessionUserName(s.id);
          if (who.ok() && !who->empty() && k7::user::SameUsername(*who, n)) ++open;
        }
      }
      // k7-demo splits these lines at the tabs and reads the number at the start of the fourth
      // column, so column order and separators must stay. An unreadable state or privilege prints
      // as "?", an unreadable full name as nothing.
      std::cout << n << "\t" << (enabled.ok() ? (*enabled ? "enabled" : "disabled") : "?") << "\t"
                << privilege.value_or("?") << "\t" << open << " session(s)\t" << display.value_or("") << "\n";
    }
    return 0;
  }
  if (add->parsed()) {
    k7::user::UserCtx u;
    u.Username = name;
    u.DisplayName = full_name;
    u.Privilege = admin ? "administrator" : "general";
    if (auto err = users.Create(u, "")) return Fail("add", err);
    // Disabling is a second step on an account that already exists by now.
    if (disabled) {
      if (auto err = users.SetEnabled(name, false)) return Fail("add", err);
    }
    return 0;
  }
  if (signin->parsed()) {
    // Checked first because the update below appends a session for whatever name it is given.
    auto exists = users.IsExists(name);
    if (!exists.ok()) return Fail("signin", exists.error());
    if (!*exists) return Fail("signin", k7::Errorf("no account {}", name));
    k7::Error err = box->Update([&](acc::AccountsModel::State& s) {
      // The new id is one above the highest in use: with sessions 1 and 4 it is 5, with none it is
      // 1. An id that does not start with a number reads as 0 and so does not raise it.
      int next = 1;
      for (const auto& session : s.sessions) next = std::max(next, std::atoi(session.id.c_str()) + 1);
      s.sessions.push_back({std::to_string(next), "RDP-Tcp#" + std::to_string(next), name});
    });
    return err ? Fail("signin", err) : 0;
  }
  if (auto err = users.Logout(name)) return Fail("logout", err);
  return 0;
}
