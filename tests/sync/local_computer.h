// A Windows-shaped local computer for the sync tests: the in-memory accounts model
// behind the real account operations, put in place as the process-wide instance while
// it lives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/user/platform/user_platform.h"
#include "lib/user/user.h"
#include "platform/accounts.h"

namespace k7test {

namespace acc = k7::platform::accounts;

class LocalComputer {
 public:
  // The default computer (Administrator and Guest disabled, zarnk7iaaccount an enabled
  // administrator) plus the given accounts.
  struct Extra {
    std::string name;
    bool admin = false;
    bool enabled = true;
  };
  explicit LocalComputer(const std::vector<Extra>& extra = {}, bool builtin_admin = true) {
    auto s = acc::AccountsModel::DefaultComputer();
    if (!builtin_admin) {
      std::erase_if(s.accounts, [](auto& a) { return a.name == "Administrator"; });
      for (auto& g : s.groups) std::erase(g.members, std::string("Administrator"));
    }
    for (const auto& e : extra) {
      acc::AccountsModel::Account a;
      a.name = e.name;
      a.flags = acc::kUfScript | acc::kUfNormalAccount | (e.enabled ? 0 : acc::kUfAccountDisable);
      s.accounts.push_back(a);
      for (auto& g : s.groups) {
        if (g.name == (e.admin ? "Administrators" : "Users")) g.members.push_back(e.name);
      }
    }
    model_ = std::make_shared<acc::AccountsModel>(s);
    previous_ = k7::user::Replace(std::make_shared<k7::user::UserPlatform>(model_));
    model_->ClearCalls();
  }
  ~LocalComputer() { k7::user::Replace(previous_); }
  LocalComputer(const LocalComputer&) = delete;
  LocalComputer& operator=(const LocalComputer&) = delete;

  acc::AccountsModel& model() { return *model_; }

  bool Enabled(const std::string& name) const {
    for (auto& a : model_->state().accounts) {
      if (a.name == name) return (a.flags & acc::kUfAccountDisable) == 0;
    }
    ADD_FAILURE() << "no account " << name;
    return false;
  }
  void SetEnabled(const std::string& name, bool enabled) {
    auto s = model_->state();
    for (auto& a : s.accounts) {
      if (a.name == name) a.flags = enabled ? (a.flags & ~acc::kUfAccountDisable) : (a.flags | acc::kUfAccountDisable);
    }
    model_->set_state(s);
  }
  // The names whose flag word was written, in order.
  std::vector<std::string> FlagWrites() const {
    std::vector<std::string> out;
    for (auto& c : model_->Calls()) {
      if (c.rfind("SetUserFlags(", 0) == 0) out.push_back(c.substr(13, c.find(',') - 13));
    }
    return out;
  }
  // Fails the calls named `op` whose first argument is `name` (any name when empty).
  void Fail(const std::string& op, const std::string& name, uint32_t status = acc::kErrorAccessDenied) {
    model_->SetFaultHook([=](std::string_view o, const std::vector<std::string>& args)
                             -> std::optional<acc::AccountsModel::Fault> {
      if (o != op || (!name.empty() && (args.empty() || args[0] != name))) return std::nullopt;
      acc::AccountsModel::Fault f;
      f.status = status;
      f.error = k7::Error::New("injected failure");
      return f;
    });
  }

 private:
  std::shared_ptr<acc::AccountsModel> model_;
  std::shared_ptr<k7::user::UserInterface> previous_;
};

}  // namespace k7test
