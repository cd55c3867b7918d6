// File protection: not there yet, and says so plainly.
#include "platform/file_protection.h"

#include "platform/windows/win.h"

namespace k7::platform {
namespace {
Error NotYet(std::string_view what) { return Errorf("{}: not supported on Windows yet", what); }
}  // namespace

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
