// The data folder lives under C:\ProgramData, whose access list lets every user read
// and create folders and files, and whose entries a new folder inherits: users could read
// the key files, create the installers folder first and swap an installer in it, or
// hold the lock files. The private folder has a protected access list of its own.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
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

// Whether this process runs as the local system or with the administrators' group in
// force (an elevated administrator): the accounts the private list trusts anyway.
Result<bool> runsAsTrustedAccount() {
  auto user = win::ProcessUserSid();
  if (!user.ok()) return user.error();
  auto system = win::WellKnownSid(WinLocalSystemSid);
  if (!system.ok()) return system.error();
  if (::EqualSid(user->data(), system->data())) return true;
  auto admins = win::WellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins.ok()) return admins.error();
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, admins->data(), &member)) {
    return WinError("CheckTokenMembership", "administrators", ::GetLastError());
  }
  return member != FALSE;
}

}  // namespace

namespace win {

// Full control, passed on to everything inside, for the local system and the
// administrators; no inheritance from the parent. The account this process runs as is
// added only when it is neither: an administrator's own account would otherwise keep
// full control from the processes it runs without elevation, which may then read the
// keys. The owner is the creator's default (the system for the service).
Result<std::wstring> PrivateListSddl() {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  auto trusted = runsAsTrustedAccount();
  if (!trusted.ok()) return trusted.error();
  if (*trusted) return sddl;
  auto user = win::ProcessUserSid();
  if (!user.ok()) return user.error();
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->data(), &text)) return WinError("private folder", "SID", ::GetLastError());
  LocalPtr hold(text);
  return sddl + L"(A;OICI;FA;;;" + std::wstring(text) + L")";
}

}  // namespace win

namespace {

// The parent's list: the private one, with reading and listing for the users (other
// programs of the publisher may keep folders there), and nothing they may change.
Result<std::wstring> parentSddl() {
  auto sddl = win::PrivateListSddl();
  if (!sddl.ok()) return sddl.error();
  return *sddl + L"(A;OICI;0x1200a9;;;BU)";
}

// Taking an object over from another owner needs the privileges to take ownership and
// to restore, which the local system and elevated administrators hold but have
// disabled: enabled for the change, put back as they were afterwards.
class OwnerPrivileges {
 public:
  OwnerPrivileges() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
    token_.reset(raw);
    struct {
      DWORD count;
      LUID_AND_ATTRIBUTES privileges[2];
    } wanted{2, {}};
    if (!::LookupPrivilegeValueW(nullptr, SE_TAKE_OWNERSHIP_NAME, &wanted.privileges[0].Luid) ||
        !::LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &wanted.privileges[1].Luid)) {
      return;
    }
    wanted.privileges[0].Attributes = wanted.privileges[1].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = sizeof previous_;
    // Not holding them is no error here: the change that needs them reports it.
    adjusted_ = ::AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted),
                                        sizeof previous_, reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), &size);
  }
  ~OwnerPrivileges() {
    if (adjusted_) ::AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), 0, nullptr, nullptr);
  }
  OwnerPrivileges(const OwnerPrivileges&) = delete;
  OwnerPrivileges& operator=(const OwnerPrivileges&) = delete;

 private:
  win::Handle token_;
  struct {
    DWORD count;
    LUID_AND_ATTRIBUTES privileges[2];
  } previous_{};
  BOOL adjusted_ = FALSE;
};

// The owner a new object of this process gets (the administrators for an elevated
// administrator, the system for the service): the owner given to what is taken over.
Result<std::vector<BYTE>> defaultOwner() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return WinError("security", "process token", ::GetLastError());
  }
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenOwner, info.data(), size, &size)) {
    return WinError("security", "process owner", ::GetLastError());
  }
  PSID owner = reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
  return std::vector<BYTE>(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + ::GetLengthSid(owner));
}

// Sets `dacl` (protected, or inheriting only from the parent when `inheritOnly`) and,
// when `takeOver`, this process's default owner.
DWORD setList(const std::wstring& path, PACL dacl, bool inheritOnly, bool takeOver) {
  SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | (inheritOnly ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
  std::vector<BYTE> owner;
  std::optional<OwnerPrivileges> privileges;
  if (takeOver) {
    auto who = defaultOwner();
    if (!who.ok()) return ERROR_INVALID_OWNER;
    owner = std::move(*who);
    what |= OWNER_SECURITY_INFORMATION;
    privileges.emplace();
  }
  return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, what,
                                 takeOver ? owner.data() : nullptr, nullptr, dacl, nullptr);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// After a repair, what is inside may still be another account's: a lock file it made
// and holds, an "installers" folder with a list of its own. Such entries (another
// owner, or a list that does not inherit) are taken over and given the folder's
// inherited list; entries that merely add to the inherited one (the verifier store's
// grant to the managed service account) stay. A link or junction inside is refused:
// the list would be set on whatever it points to.
Error resetInside(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return WinError("FindFirstFile", win::Narrow(folder).value_or("?"), ::GetLastError());
  struct Closer {
    HANDLE h;
    ~Closer() { ::FindClose(h); }
  } closer{h};
  ACL empty{};
  if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return WinError("InitializeAcl", "", ::GetLastError());
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const std::string shown = win::Narrow(path).value_or("?");
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Errorf("{}: refused, a link or junction stands inside the private folder", shown);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return WinError("GetNamedSecurityInfo", shown, rc);
    LocalPtr hold(sd);
    auto trusted = win::IsServiceOwner(owner);
    if (!trusted.ok()) return trusted.error();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool ownList = !dacl || (::GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED));
    if (!*trusted || ownList) {
      rc = setList(path, &empty, true, !*trusted);
      if (rc != ERROR_SUCCESS) return Errorf("{}: resetting its access list to its folder's failed: {}", shown, win::ErrorText(rc));
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (auto err = resetInside(path)) return err;
    }
  } while (::FindNextFileW(h, &found));
  if (const DWORD last = ::GetLastError(); last != ERROR_NO_MORE_FILES) {
    return WinError("FindNextFile", win::Narrow(folder).value_or("?"), last);
  }
  return {};
}

// Creates `path` with the list `sddl`, or checks the existing folder: a link or a file
// in its place is an error; a list wider than the trusted accounts' (`writeOnly`: with
// rights to change it) is refused or repaired, and after a repair what is inside is
// reset when `inside`.
Error protectFolder(const std::string& path, const std::wstring& sddl, bool writeOnly, bool refuse, bool inside) {
  auto wide = win::Wide(path);
  if (!wide.ok()) return wide.error();
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) {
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
  auto found = inspect(*wide, writeOnly);
  if (!found.ok()) return found.error();
  if (found->wider.empty()) return {};
  if (refuse) return Errorf("{}: refused, others may change it ({})", path, join(found->wider));
  // Repaired: the protected list (the entries inherited by what is inside are replaced
  // by the new ones), and this process's default owner when another account owns it.
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) {
    return WinError("private folder", "security descriptor", ::GetLastError());
  }
  const DWORD rc = setList(*wide, dacl, false, found->foreignOwner);
  if (rc != ERROR_SUCCESS) {
    return Errorf("{}: its access list is wider than the system's and the administrators' ({}), and setting the "
                  "protected one failed: {}",
                  path, join(found->wider), win::ErrorText(rc));
  }
  return inside ? resetInside(*wide) : Error{};
}

}  // namespace

Error MakePrivateFolder(const std::string& path, SharedFolder shared) {
  auto sddl = win::PrivateListSddl();
  if (!sddl.ok()) return sddl.error();
  const bool refuse = shared == SharedFolder::kRefuse;
  return protectFolder(path, *sddl, refuse, refuse, true);
}

Error ProtectParentFolder(const std::string& path, SharedFolder shared) {
  auto sddl = parentSddl();
  if (!sddl.ok()) return sddl.error();
  return protectFolder(path, *sddl, true, shared == SharedFolder::kRefuse, false);
}

}  // namespace k7::platform
