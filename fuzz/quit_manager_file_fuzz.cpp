// The quit manager's tracking file, read back when the device leaves the directory
// and the recorded state of the tracked accounts is restored.
//
// Input: the file's content (the file "quit_manager" in the data folder).
//
// Checked: every account the file tracks by exactly one entry ends in the recorded
// state; accounts it does not track keep theirs. An entry stands for the account of its
// SID, or, without one (the earlier form), for the built-in administrator.
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/user/account_map.h"
#include "lib/user/platform/user_platform.h"
#include "lib/user/user.h"
#include "platform/accounts.h"

using k7fuzz::Check;
namespace acc = k7::platform::accounts;
namespace qm = k7::quit_manager;

namespace {

acc::AccountsModel::State computer() {
  auto s = acc::AccountsModel::DefaultComputer();
  for (const auto& [name, admin, enabled] : {std::tuple{"alice", true, false}, std::tuple{"bob", false, true}}) {
    acc::AccountsModel::Account a;
    a.name = name;
    a.flags = acc::kUfScript | acc::kUfNormalAccount | (enabled ? 0 : acc::kUfAccountDisable);
    s.accounts.push_back(a);
    for (auto& g : s.groups) {
      if (g.name == (admin ? "Administrators" : "Users")) g.members.push_back(name);
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::DataFolder();
  k7fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(k7fuzz::AsText(data, size));
  k7fuzz::WriteFile(k7fuzz::DataPath(qm::kTrackingFile), content);

  const auto before = computer();
  auto model = std::make_shared<acc::AccountsModel>(before);
  auto platform = std::make_shared<k7::user::UserPlatform>(model);
  // Each account's SID as the recovery sees it, and the built-in administrator's.
  std::vector<std::string> sids;
  for (const auto& a : before.accounts) {
    auto identity = platform->GetIdentity(a.name);
    sids.push_back(identity.ok() && *identity ? (*identity)->sid : "");
  }
  auto builtin = k7::user::BuiltinAdministrator(*platform);
  const std::string builtinSid = builtin.ok() && *builtin ? (*builtin)->sid : "";
  Check(!builtinSid.empty(), "the computer has a built-in administrator");

  auto previous = k7::user::Replace(platform);
  qm::recoverTracked();
  k7::user::Replace(previous);

  qm::QuitManager recorded;
  std::map<std::string, std::vector<bool>> tracked;  // SID -> recorded states
  if (!k7::json::Decode(content, recorded)) {
    for (const auto& [name, ctx] : recorded.UserMap) tracked[ctx.Sid.empty() ? builtinSid : ctx.Sid].push_back(ctx.Enabled);
  }
  const auto after = model->state();
  Check(after.accounts.size() == before.accounts.size(), "accounts appeared or went");
  for (size_t i = 0; i < after.accounts.size(); ++i) {
    const auto& a = after.accounts[i];
    const bool enabled = (a.flags & acc::kUfAccountDisable) == 0;
    const bool was = (before.accounts[i].flags & acc::kUfAccountDisable) == 0;
    auto it = tracked.find(sids[i]);
    if (it == tracked.end()) {
      Check(enabled == was, "an account the file does not track changed: " + a.name);
    } else if (it->second.size() == 1) {
      Check(enabled == it->second.front(), "an account did not get its recorded state: " + a.name);
    }
  }
  return 0;
}
