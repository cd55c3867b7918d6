// File protection on Windows: account names and security identifiers, file access lists,
// the encrypted attribute, the machine's certificate stores and the users of an EFS file.
// Every text crosses to the system in UTF-16; errors carry the Windows code in the
// domain "win32".
#include "platform/file_protection.h"

#include "platform/windows/win.h"

// <windows.h> is included lean: these bring the security, certificate and EFS calls.
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
#include <winefs.h>

#include <utility>

namespace k7::platform {
namespace {

Error Win32Error(std::string_view what, DWORD code) {
  return Error::Code(fmt::format("{}: {}", what, win::ErrorText(code)), "win32", static_cast<long>(code),
                     static_cast<int>(code));
}

Error NoneMapped(std::string_view what) { return Win32Error(what, ERROR_NONE_MAPPED); }

// A text conversion failure, kept in the "win32" domain with its code.
Error ConversionError(std::string_view what, const Error& err) {
  return Win32Error(what, err.code() ? static_cast<DWORD>(err.code()) : ERROR_NO_UNICODE_TRANSLATION);
}

// Frees LocalAlloc'ed memory handed out by the security calls.
struct LocalFreer {
  void operator()(void* p) const {
    if (p) ::LocalFree(p);
  }
};
template <class T>
using LocalPtr = std::unique_ptr<std::remove_pointer_t<T>, LocalFreer>;

// An account name in UTF-16. A NUL would cut the name short at the call, so such a name
// names no account.
Result<std::wstring> WideAccountName(const std::string& name) {
  if (name.empty()) return NoneMapped("empty account name");
  if (name.find('\0') != std::string::npos) return NoneMapped("account name with a NUL character");
  auto wide = win::Wide(name);
  if (!wide.ok()) return ConversionError(fmt::format("account name '{}' is not valid UTF-8", name), wide.error());
  return std::move(*wide);
}

Result<std::string> SidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return Win32Error("ConvertSidToStringSid", ::GetLastError());
  LocalPtr<wchar_t*> owned(text);
  auto narrow = win::Narrow(text);
  if (!narrow.ok()) return ConversionError("security identifier text", narrow.error());
  return std::move(*narrow);
}

// The binary identifier of its text form; a malformed text names no account.
Result<LocalPtr<PSID>> SidOf(const AccountSid& sid) {
  if (sid.value.empty() || sid.value.find('\0') != std::string::npos) return NoneMapped("malformed identifier");
  auto wide = win::Wide(sid.value);
  if (!wide.ok()) return NoneMapped("malformed identifier");
  PSID bin = nullptr;
  if (!::ConvertStringSidToSidW(wide->c_str(), &bin)) {
    return NoneMapped(fmt::format("malformed identifier '{}'", sid.value));
  }
  return LocalPtr<PSID>(bin);
}

// Name and domain of a binary identifier: a first call with empty buffers that reports
// their sizes, then the call itself.
Result<std::pair<std::string, std::string>> NameOfSid(PSID sid) {
  DWORD name_len = 0, domain_len = 0;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, nullptr, &name_len, nullptr, &domain_len, &use)) {
    return Error::New("get name of sid but no data");
  }
  if (DWORD err = ::GetLastError(); err != ERROR_INSUFFICIENT_BUFFER) {
    return Error::Wrap("LookupAccountSid dry run", Win32Error("no account for the identifier", err));
  }
  std::wstring name(name_len, L'\0'), domain(domain_len, L'\0');
  if (!::LookupAccountSidW(nullptr, sid, name.data(), &name_len, domain.data(), &domain_len, &use)) {
    return Error::Wrap("LookupAccountSid", Win32Error("no account for the identifier", ::GetLastError()));
  }
  // On success the lengths are those of the texts, without their NULs.
  name.resize(name_len);
  domain.resize(domain_len);
  auto n = win::Narrow(name);
  if (!n.ok()) return ConversionError("account name", n.error());
  auto d = win::Narrow(domain);
  if (!d.ok()) return ConversionError("account domain", d.error());
  return std::pair(std::move(*n), std::move(*d));
}

Result<std::wstring> WideFilePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Win32Error(fmt::format("path '{}'", path), ERROR_INVALID_NAME);
  auto wide = win::WidePath(path);
  if (!wide.ok()) return ConversionError(fmt::format("path '{}'", path), wide.error());
  return std::move(*wide);
}

// The EFS calls, looked up when first used: a system without them (Wine) still loads
// the agent and answers "not implemented" for these calls alone.
struct Efs {
  decltype(&::AddUsersToEncryptedFile) add = nullptr;
  decltype(&::QueryUsersOnEncryptedFile) query = nullptr;
  decltype(&::FreeEncryptionCertificateHashList) free = nullptr;
};

const Efs& EfsCalls() {
  static const Efs efs = [] {
    Efs e;
    HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll");
    if (!advapi) advapi = ::LoadLibraryW(L"advapi32.dll");
    if (!advapi) return e;
    e.add = reinterpret_cast<decltype(e.add)>(
        reinterpret_cast<void*>(::GetProcAddress(advapi, "AddUsersToEncryptedFile")));
    e.query = reinterpret_cast<decltype(e.query)>(
        reinterpret_cast<void*>(::GetProcAddress(advapi, "QueryUsersOnEncryptedFile")));
    e.free = reinterpret_cast<decltype(e.free)>(
        reinterpret_cast<void*>(::GetProcAddress(advapi, "FreeEncryptionCertificateHashList")));
    return e;
  }();
  return efs;
}

// A system store of the local computer, read-only: the agent only reads certificates.
struct StoreCloser {
  void operator()(HCERTSTORE s) const {
    if (s) ::CertCloseStore(s, 0);
  }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

// The store, or null when the machine has no store of that name (an empty store, as
// Windows would create it on a writable open).
Result<StorePtr> OpenStore(const std::string& name) {
  auto wide = win::Wide(name);
  if (!wide.ok()) return ConversionError(fmt::format("certificate store name '{}'", name), wide.error());
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, wide->c_str());
  if (!store) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return StorePtr();
    return Win32Error(fmt::format("open certificate store '{}'", name), err);
  }
  return StorePtr(store);
}

}  // namespace

bool EncryptionKeyUnavailable(int sys_errno, const std::string&) { return sys_errno == ERROR_FILE_ENCRYPTED; }

Result<bool> IsEncrypted(const std::string& path) {
  auto wide = WideFilePath(path);
  if (!wide.ok()) return wide.error();
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Win32Error(fmt::format("attributes of '{}'", path), ::GetLastError());
  return (attrs & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

Result<AccountSid> LookupAccountName(const std::string& name) {
  auto wide = WideAccountName(name);
  if (!wide.ok()) return wide.error();
  DWORD sid_len = 0, domain_len = 0;
  SID_NAME_USE use;
  // First call for the sizes.
  if (!::LookupAccountNameW(nullptr, wide->c_str(), nullptr, &sid_len, nullptr, &domain_len, &use)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return Win32Error(fmt::format("account '{}'", name), err);
  }
  if (sid_len == 0) return NoneMapped(fmt::format("account '{}'", name));
  std::vector<BYTE> sid(sid_len);
  std::wstring domain(domain_len, L'\0');
  if (!::LookupAccountNameW(nullptr, wide->c_str(), sid.data(), &sid_len, domain.data(), &domain_len, &use)) {
    return Win32Error(fmt::format("account '{}'", name), ::GetLastError());
  }
  auto text = SidString(sid.data());
  if (!text.ok()) return text.error();
  return AccountSid{std::move(*text)};
}

Result<std::string> LookupAccountSid(const AccountSid& sid) {
  auto bin = SidOf(sid);
  if (!bin.ok()) return Error::Wrap("LookupAccountSid", bin.error());
  auto names = NameOfSid(bin->get());
  if (!names.ok()) return names.error();
  return std::move(names->first);
}

Result<std::string> CurrentAccountName() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Win32Error("token of the process", ::GetLastError());
  }
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Win32Error("user of the process token", ::GetLastError());
  std::vector<BYTE> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Win32Error("user of the process token", ::GetLastError());
  }
  auto names = NameOfSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  if (!names.ok()) return names.error();
  if (names->second.empty()) return std::move(names->first);
  return names->second + "\\" + names->first;
}

Result<CertStore> CertStore::OpenSystem(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    return Win32Error(fmt::format("certificate store name '{}'", name), ERROR_INVALID_PARAMETER);
  }
  auto store = OpenStore(name);
  if (!store.ok()) return store.error();
  CertStore out;
  out.location_ = name;
  return out;
}

Result<std::vector<Bytes>> CertStore::Enumerate() const {
  auto store = OpenStore(location_);
  if (!store.ok()) return store.error();
  std::vector<Bytes> out;
  if (!*store) return out;
  // Each call frees the context it is given and returns the next one.
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store->get(), cert)) != nullptr) {
    if (cert->cbCertEncoded > kMaxCertSize) continue;
    out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  }
  DWORD err = ::GetLastError();
  // The end of the store; external stores end with "no more files".
  if (err == static_cast<DWORD>(CRYPT_E_NOT_FOUND) || err == ERROR_NO_MORE_FILES) return out;
  return Win32Error(fmt::format("enumerate certificate store '{}'", location_), err);
}

Error AddUsersToEncryptedFile(const std::string& path, const AccountSid& sid, const Bytes& certificate) {
  if (certificate.empty() || certificate.size() > 0xFFFFFFFFu) {
    return Win32Error("encryption certificate", ERROR_INVALID_PARAMETER);
  }
  auto wide = WideFilePath(path);
  if (!wide.ok()) return wide.error();
  auto bin = SidOf(sid);
  if (!bin.ok()) return bin.error();
  // A plain file is told apart before the call, the same on every system.
  auto encrypted = IsEncrypted(path);
  if (!encrypted.ok()) return encrypted.error();
  if (!*encrypted) return Win32Error(fmt::format("add encryption user to '{}'", path), ERROR_FILE_NOT_ENCRYPTED);
  const auto& efs = EfsCalls();
  if (!efs.add) return Win32Error("AddUsersToEncryptedFile", ERROR_CALL_NOT_IMPLEMENTED);
  EFS_CERTIFICATE_BLOB blob{};
  blob.dwCertEncodingType = X509_ASN_ENCODING;
  blob.cbData = static_cast<DWORD>(certificate.size());
  blob.pbData = const_cast<BYTE*>(certificate.data());
  ENCRYPTION_CERTIFICATE entry{};
  entry.cbTotalLength = sizeof(entry);
  entry.pUserSid = static_cast<SID*>(bin->get());
  entry.pCertBlob = &blob;
  PENCRYPTION_CERTIFICATE entries[] = {&entry};
  ENCRYPTION_CERTIFICATE_LIST list{};
  list.nUsers = 1;
  list.pUsers = entries;
  if (DWORD rc = efs.add(wide->c_str(), &list); rc != ERROR_SUCCESS) {
    return Win32Error(fmt::format("add encryption user to '{}'", path), rc);
  }
  return {};
}

Result<std::vector<EncryptionUser>> QueryUsersOnEncryptedFile(const std::string& path) {
  auto wide = WideFilePath(path);
  if (!wide.ok()) return wide.error();
  // A plain file has no users to list: told apart before the call, as for adding one.
  auto encrypted = IsEncrypted(path);
  if (!encrypted.ok()) return encrypted.error();
  if (!*encrypted) return Win32Error(fmt::format("users of '{}'", path), ERROR_FILE_NOT_ENCRYPTED);
  const auto& efs = EfsCalls();
  if (!efs.query || !efs.free) return Win32Error("QueryUsersOnEncryptedFile", ERROR_CALL_NOT_IMPLEMENTED);
  PENCRYPTION_CERTIFICATE_HASH_LIST users = nullptr;
  if (DWORD rc = efs.query(wide->c_str(), &users); rc != ERROR_SUCCESS) {
    return Win32Error(fmt::format("users of encrypted file '{}'", path), rc);
  }
  struct Release {
    const Efs& efs;
    PENCRYPTION_CERTIFICATE_HASH_LIST list;
    ~Release() {
      if (list) efs.free(list);
    }
  } release{efs, users};
  std::vector<EncryptionUser> out;
  if (!users) return out;
  for (DWORD i = 0; i < users->nCert_Hash; ++i) {
    const ENCRYPTION_CERTIFICATE_HASH* u = users->pUsers[i];
    if (!u) continue;
    EncryptionUser user;
    if (u->pUserSid) {
      if (!::IsValidSid(u->pUserSid)) return Win32Error("identifier of an encryption user", ERROR_INVALID_SID);
      auto text = SidString(u->pUserSid);
      if (!text.ok()) return text.error();
      user.sid = AccountSid{std::move(*text)};
    }
    if (u->pHash && u->pHash->pbData) user.hash.assign(u->pHash->pbData, u->pHash->pbData + u->pHash->cbData);
    if (u->lpDisplayInformation) {
      auto note = win::Narrow(u->lpDisplayInformation);
      if (note.ok()) user.state = std::move(*note);
    }
    out.push_back(std::move(user));
  }
  return out;
}

// The list the caller holds: either read from a file (the list lies inside the
// security descriptor that owns the memory) or built anew (the list owns itself).
struct AccessList::Impl {
  PACL acl = nullptr;
  LocalPtr<void*> memory;
};

AccessList::AccessList() : impl_(std::make_unique<Impl>()) {}
AccessList::AccessList(AccessList&&) noexcept = default;
AccessList& AccessList::operator=(AccessList&&) noexcept = default;
AccessList::~AccessList() = default;

Result<AccessList> GetFileAccessList(const std::string& path) {
  auto wide = WideFilePath(path);
  if (!wide.ok()) return wide.error();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error(fmt::format("access list of '{}'", path), rc);
  AccessList list;
  list.impl()->memory.reset(sd);
  // No list at all means full access for everyone: never something to merge into.
  if (!dacl) return Win32Error(fmt::format("'{}' has no access list", path), ERROR_INVALID_ACL);
  list.impl()->acl = dacl;
  return list;
}

Result<AccessList> SetEntriesInAccessList(const std::vector<AccessEntry>& entries, const AccessList* old) {
  std::vector<std::wstring> names;
  names.reserve(entries.size());
  for (const auto& e : entries) {
    auto wide = WideAccountName(e.trustee);
    if (!wide.ok()) return wide.error();
    names.push_back(std::move(*wide));
  }
  std::vector<EXPLICIT_ACCESS_W> explicit_entries(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& ea = explicit_entries[i];
    ea.grfAccessPermissions = entries[i].rights;
    switch (entries[i].mode) {
      case AccessMode::kGrant:
        ea.grfAccessMode = GRANT_ACCESS;
        break;
      case AccessMode::kSet:
        ea.grfAccessMode = SET_ACCESS;
        break;
      case AccessMode::kRevoke:
        ea.grfAccessMode = REVOKE_ACCESS;
        break;
    }
    ea.grfInheritance = entries[i].inheritance;
    ea.Trustee.pMultipleTrustee = nullptr;
    ea.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    ea.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    ea.Trustee.ptstrName = names[i].data();
  }
  PACL merged = nullptr;
  DWORD rc = ::SetEntriesInAclW(static_cast<ULONG>(explicit_entries.size()), explicit_entries.data(),
                                old ? old->impl()->acl : nullptr, &merged);
  if (rc != ERROR_SUCCESS) {
    std::string who;
    for (const auto& e : entries) who += (who.empty() ? "" : ", ") + e.trustee;
    return Win32Error(fmt::format("access list for '{}'", who), rc);
  }
  AccessList list;
  list.impl()->memory.reset(merged);
  if (!merged) {
    // Nothing to merge gives no list, which would mean full access for everyone: an
    // empty list (no access) stands for it.
    const DWORD size = sizeof(ACL);
    auto* empty = static_cast<PACL>(::LocalAlloc(LPTR, size));
    if (!empty) return Win32Error("access list", ::GetLastError());
    list.impl()->memory.reset(empty);
    if (!::InitializeAcl(empty, size, ACL_REVISION)) return Win32Error("access list", ::GetLastError());
    merged = empty;
  }
  list.impl()->acl = merged;
  return list;
}

Error SetFileAccessList(const std::string& path, const AccessList& list, bool inherit) {
  if (!list.impl() || !list.impl()->acl) return Win32Error("no access list to set", ERROR_INVALID_ACL);
  auto wide = WideFilePath(path);
  if (!wide.ok()) return wide.error();
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      (inherit ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
  DWORD rc = ::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, what, nullptr, nullptr, list.impl()->acl, nullptr);
  if (rc != ERROR_SUCCESS) return Win32Error(fmt::format("set access list of '{}'", path), rc);
  return {};
}

}  // namespace k7::platform
