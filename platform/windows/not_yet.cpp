// Facilities the Windows service brings (its accounts, starting the installer): until
// then each says plainly that it is not there.
#include "platform/windows/win.h"
#include "platform/accounts.h"
#include "platform/process.h"

namespace k7::platform {
namespace {
Error NotYet(std::string_view what) { return Errorf("{}: not supported on Windows yet", what); }
}  // namespace

// ---- starting the installer ----
Error StartDetached(const std::string& program, const std::vector<std::string>&, bool) {
  return NotYet("start " + program);
}

}  // namespace k7::platform

namespace k7::platform::accounts {

std::shared_ptr<AccountsApi> OpenSystemAccounts(SystemOptions) {
  return UnusableAccounts(NotYet("local accounts"));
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
