// The data folder lives under C:\ProgramData, whose access list lets every user read
// and create folders and files, and whose entries a new folder inherits: users could read
// the key files, create the installers folder first and swap an installer in it, or
// hold the lock files. The private folder has a protected access list of its own.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/private_folder.h"
#include "platform/windows/win.h"

namespace k7::platform {

namespace {

using win::WinError;

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;


// Rights that let an account change what the folder holds or who may use it.
constexpr DWORD kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return "?";
  LocalPtr hold(text);
  return win::Narrow(text).value_or("?");
}

// What makes a folder's list wider than a private one: entries for other accounts (with
// write rights only, when `writeOnly`), an owner that is none of the trusted accounts,
// no list at all (everyone may do everything), or a list still inherited from the parent.
struct Findings {
  std::vector<std::string> wider;  // for the message
  bool foreignOwner = false;
};

Result<Findings> inspect(const std::wstring& path, bool writeOnly) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return WinError("GetNamedSecurityInfo", win::Narrow(path).value_or("?"), rc);
  LocalPtr hold(sd);
  Findings f;
  auto ownerTrusted = win::IsServiceOwner(owner);
  if (!ownerTrusted.ok()) return ownerTrusted.error();
  if (!*ownerTrusted) {
    f.wider.push_back("owner " + sidText(owner));
    f.foreignOwner = true;
  }
  if (!dacl) {
    f.wider.push_back("no access list (everyone has full control)");
    return f;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!writeOnly && ::GetSecurityDescriptorControl(sd, &control, &revision) && !(control & SE_DACL_PROTECTED)) {
    f.wider.push_back("inherits from its parent");
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials narrow, never widen
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    auto trusted = win::IsServiceOwner(sid);
    if (!trusted.ok()) return trusted.error();
    if (*trusted) continue;
    if (writeOnly && !(allowed->Mask & kWriteRights)) continue;
    f.wider.push_back(fmt::format("{} may {} (0x{:x})", sidText(sid), allowed->Mask & kWriteRights ? "write" : "read",
                                  allowed->Mask));
  }
  return f;
}

// Full control, passed on to everything inside, for the local system, the administrators
// and the account this process runs as (when it is neither); no inheritance from the
// parent. The owner is the creator's default (the system for the service).
Result<std::wstring> privateSddl() {
  auto user = win::ProcessUserSid();
  if (!user.ok()) return user.error();
  auto system = win::WellKnownSid(WinLocalSystemSid);
  if (!system.ok()) return system.error();
  auto admins = win::WellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins.ok()) return admins.error();
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!::EqualSid(user->data(), system->data()) && !::EqualSid(user->data(), admins->data())) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user->data(), &text)) return WinError("private folder", "SID", ::GetLastError());
    LocalPtr hold(text);
    sddl += L"(A;OICI;FA;;;" + std::wstring(text) + L")";
  }
  return sddl;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

Error MakePrivateFolder(const std::string& path, SharedFolder shared) {
  auto wide = win::Wide(path);
  if (!wide.ok()) return wide.error();
  auto sddl = privateSddl();
  if (!sddl.ok()) return sddl.error();
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    return WinError("private folder", "security descriptor", ::GetLastError());
  }
  LocalPtr sd(raw);
  // Made with its list at once: no moment in which it carries the parent's.
  SECURITY_ATTRIBUTES sa{sizeof sa, raw, FALSE};
  if (::CreateDirectoryW(wide->c_str(), &sa)) return {};
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return WinError("CreateDirectory", path, ::GetLastError());

  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return WinError("GetFileAttributes", path, ::GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Errorf("{}: it exists and is not a folder (a link, a junction or a file stands in its place)", path);
  }
  auto found = inspect(*wide, shared == SharedFolder::kRefuse);
  if (!found.ok()) return found.error();
  if (found->wider.empty()) return {};
  if (shared == SharedFolder::kRefuse) {
    return Errorf("{}: refused, others may change it ({})", path, join(found->wider));
  }
  // Repaired: the private list (the entries inherited by what is inside are replaced by
  // the new ones), and this account as the owner when another one owns it (an owner may
  // always change the list).
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) {
    return WinError("private folder", "security descriptor", ::GetLastError());
  }
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  auto self = win::ProcessUserSid();
  if (!self.ok()) return self.error();
  PSID owner = nullptr;
  if (found->foreignOwner) {
    what |= OWNER_SECURITY_INFORMATION;
    owner = self->data();
  }
  const DWORD rc = ::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    return Errorf("{}: its access list is wider than the system's and the administrators' ({}), and setting the "
                  "private one failed: {}",
                  path, join(found->wider), win::ErrorText(rc));
  }
  return {};
}

}  // namespace k7::platform
