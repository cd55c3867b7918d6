// File protection: the file system's own encryption, the certificates of the machine's
// "TrustedPeople" store, account names and identifiers, and file access lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

#ifdef _WIN32
// <windows.h> names its entry points of these names as macros; included before this
// header, they would rename the functions below.
#undef LookupAccountName
#undef LookupAccountSid
#undef AddUsersToEncryptedFile
#undef QueryUsersOnEncryptedFile
#endif

namespace k7::platform {

// Windows codes used as values across this interface (errors carry the domain "win32").
inline constexpr long kErrorInsufficientBuffer = 122;
inline constexpr long kErrorNoneMapped = 1332;        // no account of that name or identifier
inline constexpr long kErrorFileNotEncrypted = 6007;  // the file carries no encryption
inline constexpr long kCryptENotFound = 0x80092004;   // end of a certificate enumeration

// Whether a failure with the system error number `sys_errno` to open `path` means the
// file lies in an encrypted folder whose key is not available to the process (Windows:
// error 158). Linux: ENOKEY, or ENOENT where the nearest existing folder of the path is
// encrypted and its key absent (without the key, names in the folder cannot be found).
bool EncryptionKeyUnavailable(int sys_errno, const std::string& path);

// Whether the file or folder carries the file system's encryption flag.
Result<bool> IsEncrypted(const std::string& path);

// An account's security identifier, opaque to the caller (Linux: the numeric user id).
struct AccountSid {
  std::string value;
  friend bool operator==(const AccountSid&, const AccountSid&) = default;
};

// The identifier of a local account; kErrorNoneMapped when there is no such account.
Result<AccountSid> LookupAccountName(const std::string& name);
// The account name (without a domain) of an identifier; kErrorNoneMapped when unknown.
Result<std::string> LookupAccountSid(const AccountSid& sid);
// The full name of the account the process runs as (Windows: "DOMAIN\user").
Result<std::string> CurrentAccountName();

// A system certificate store of the local computer, opened by name. Certificates are
// handed out in their encoded form; the caller parses them.
class CertStore {
 public:
  // Certificates larger than this are skipped by the enumeration.
  static constexpr size_t kMaxCertSize = 1 << 20;

  static Result<CertStore> OpenSystem(const std::string& name);
  // Every certificate of the store, in enumeration order. The end of the enumeration is
  // not an error; any other failure is.
  Result<std::vector<Bytes>> Enumerate() const;
  const std::string& location() const { return location_; }

 private:
  std::string location_;
};

// Makes a certificate (encoded) a user of an encrypted file, for the account `sid`.
// Errors carry a Windows code (kErrorFileNotEncrypted for a plain file).
Error AddUsersToEncryptedFile(const std::string& path, const AccountSid& sid, const Bytes& certificate);

// One entry of the keys that can decrypt an encrypted file.
struct EncryptionUser {
  std::optional<AccountSid> sid;
  Bytes hash;         // the certificate hash (Linux: the encryption key identifier)
  std::string state;  // a short note about the entry, may be empty
};
Result<std::vector<EncryptionUser>> QueryUsersOnEncryptedFile(const std::string& path);

// Access lists. An entry grants or sets rights for an account named by its name.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kSubContainersAndObjectsInherit = 3;
enum class AccessMode { kGrant, kSet, kRevoke };

struct AccessEntry {
  uint32_t rights = 0;
  AccessMode mode = AccessMode::kGrant;
  uint32_t inheritance = 0;
  std::string trustee;  // an account name
};

// A file's discretionary access list.
class AccessList {
 public:
  AccessList();
  AccessList(AccessList&&) noexcept;
  AccessList& operator=(AccessList&&) noexcept;
  ~AccessList();
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// The file's current list; an error when it cannot be read.
Result<AccessList> GetFileAccessList(const std::string& path);
// A new list: `entries` merged into `old`, or the entries alone when `old` is null.
Result<AccessList> SetEntriesInAccessList(const std::vector<AccessEntry>& entries, const AccessList* old);
// Sets the list on the file. `inherit`: keep inheriting from the parent folder;
// otherwise protect the list from inheritance. Owner and group stay as they are.
Error SetFileAccessList(const std::string& path, const AccessList& list, bool inherit);

}  // namespace k7::platform
