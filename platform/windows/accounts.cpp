// Local accounts: until the Windows service brings them, the system's accounts say
// plainly that they are not there; the sandbox serves tests.
#include "platform/windows/win.h"
#include "platform/accounts.h"

namespace k7::platform::accounts {

std::shared_ptr<AccountsApi> OpenSystemAccounts(SystemOptions) {
  return UnusableAccounts(Errorf("local accounts: not supported on Windows yet"));
}

std::shared_ptr<AccountsApi> OpenAccounts() {
  const wchar_t* env = ::_wgetenv(L"K7_ACCOUNTS");
  std::string setting;
  if (env) {
    auto narrow = win::Narrow(env);
    if (narrow.ok()) setting = std::move(*narrow);
  }
  if (setting.empty() || setting == "system") return OpenSystemAccounts();
  if (setting.rfind("sandbox:", 0) == 0 && setting.size() > 8) {
    return std::make_shared<SandboxAccounts>(setting.substr(8));
  }
  return UnusableAccounts(
      Errorf("unusable K7_ACCOUNTS setting \"{}\" (system or sandbox:<file>)", setting));
}

}  // namespace k7::platform::accounts
