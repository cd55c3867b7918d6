// The accounts that tools and the test build of the agent choose with the setting
// K7_ACCOUNTS. The shipped agent never links this: it always takes the machine's own.
#include <cstdlib>

#include "platform/accounts.h"

namespace k7::platform::accounts {

std::shared_ptr<AccountsApi> OpenAccountsFromSetting(const std::string& setting) {
  if (setting.empty() || setting == "system") return OpenSystemAccounts();
#ifndef _WIN32
  if (setting.rfind("system:", 0) == 0 && setting.size() > 7) {
    SystemOptions o;
    o.root = setting.substr(7);
    return OpenSystemAccounts(std::move(o));
  }
#endif
  if (setting.rfind("sandbox:", 0) == 0 && setting.size() > 8) {
    return std::make_shared<SandboxAccounts>(setting.substr(8));
  }
#ifdef _WIN32
  const char* forms = "system or sandbox:<file>";
#else
  const char* forms = "system, system:<root> or sandbox:<file>";
#endif
  return UnusableAccounts(Errorf("unusable K7_ACCOUNTS setting \"{}\" ({})", setting, forms));
}

std::shared_ptr<AccountsApi> OpenAccountsFromEnvironment() {
  const char* env = std::getenv("K7_ACCOUNTS");
  return OpenAccountsFromSetting(env ? env : "");
}

}  // namespace k7::platform::accounts
