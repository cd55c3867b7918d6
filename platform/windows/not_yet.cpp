// Facilities the Windows service brings (its pipe, its accounts, file protection,
// starting the installer): until then each says plainly that it is not there.
#include "platform/windows/win.h"
#include "platform/accounts.h"
#include "platform/file_protection.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace k7::platform {
namespace {
Error NotYet(std::string_view what) { return Errorf("{}: not supported on Windows yet", what); }
}  // namespace

// ---- pipe ----
std::string PipePath(std::string_view name) { return std::string(name); }
Result<std::unique_ptr<PipeListener>> PipeListener::Listen(std::string_view name) { return NotYet(name); }
PipeListener::~PipeListener() = default;
Result<std::unique_ptr<PipeConnection>> PipeListener::Accept() { return ErrPipeClosed(); }
Error PipeListener::Close() { return {}; }
Result<std::unique_ptr<PipeConnection>> DialPipe(std::string_view name) { return NotYet(name); }

// ---- starting the installer ----
Error StartDetached(const std::string& program, const std::vector<std::string>&, bool) {
  return NotYet("start " + program);
}

// ---- file protection ----
bool EncryptionKeyUnavailable(int sys_errno, const std::string&) { return sys_errno == ERROR_FILE_ENCRYPTED; }
Result<bool> IsEncrypted(const std::string&) { return NotYet("encrypted attribute"); }
Result<AccountSid> LookupAccountName(const std::string& name) { return NotYet("account " + name); }
Result<std::string> LookupAccountSid(const AccountSid&) { return NotYet("account identifier"); }
Result<std::string> CurrentAccountName() { return NotYet("current account"); }
Result<CertStore> CertStore::OpenSystem(const std::string& name) { return NotYet("certificate store " + name); }
Result<std::vector<Bytes>> CertStore::Enumerate() const { return NotYet("certificate store"); }
Error AddUsersToEncryptedFile(const std::string& path, const AccountSid&, const Bytes&) {
  return NotYet("encrypted file " + path);
}
Result<std::vector<EncryptionUser>> QueryUsersOnEncryptedFile(const std::string& path) {
  return NotYet("encrypted file " + path);
}
struct AccessList::Impl {};
AccessList::AccessList() : impl_(std::make_unique<Impl>()) {}
AccessList::AccessList(AccessList&&) noexcept = default;
AccessList& AccessList::operator=(AccessList&&) noexcept = default;
AccessList::~AccessList() = default;
Result<AccessList> GetFileAccessList(const std::string& path) { return NotYet("access list of " + path); }
Result<AccessList> SetEntriesInAccessList(const std::vector<AccessEntry>&, const AccessList*) {
  return NotYet("access list");
}
Error SetFileAccessList(const std::string& path, const AccessList&, bool) { return NotYet("access list of " + path); }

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
