// The quit manager's tracking file, read back when the device leaves the directory
// and the recorded state of the tracked accounts is restored.
//
// Input: the file's content (the file "quit_manager" in the data folder).
//
// Checked: every account the file names (exactly one entry, plain ASCII names) ends in
// the recorded state; accounts the file does not name keep theirs.
#include <cctype>
#include <map>

#include "fuzz/fuzz_support.h"
#include "lib/quit_manager/quit_manager.h"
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

bool ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  auto previous = k7::user::Replace(std::make_shared<k7::user::UserPlatform>(model));
  qm::recoverTracked();
  k7::user::Replace(previous);

  qm::QuitManager recorded;
  const bool readable = !k7::json::Decode(content, recorded);
  std::map<std::string, std::vector<bool>> named;  // folded account name -> recorded states
  bool plain = true;
  if (readable) {
    for (const auto& [name, ctx] : recorded.UserMap) {
      plain = plain && ascii(name);
      named[lower(name)].push_back(ctx.Enabled);
    }
  }
  const auto after = model->state();
  Check(after.accounts.size() == before.accounts.size(), "accounts appeared or went");
  for (size_t i = 0; i < after.accounts.size(); ++i) {
    const auto& a = after.accounts[i];
    const bool enabled = (a.flags & acc::kUfAccountDisable) == 0;
    const bool was = (before.accounts[i].flags & acc::kUfAccountDisable) == 0;
    auto it = named.find(lower(a.name));
    if (!plain) continue;
    if (it == named.end()) {
      Check(enabled == was, "an account the file does not name changed: " + a.name);
    } else if (it->second.size() == 1) {
      Check(enabled == it->second.front(), "an account did not get its recorded state: " + a.name);
    }
  }
  return 0;
}
