// Protection of the verifier store's file by the file system: its encryption flag, the
// managed service account's file-encryption certificate, and the account's access
// entry. Also two read-only diagnostics used after a failed opening of the store.
#pragma once

#include <string>
#include <vector>

#include "lib/utils/error.h"
#include "platform/file_protection.h"

namespace k7::crypto {

// The managed service account of the agent.
inline constexpr const char* kProxyAccount = "zarnk7iaaccount";
// The local computer's certificate store that holds file-encryption certificates.
inline constexpr const char* kCertStoreName = "TrustedPeople";
// Extended key usage of file-encryption certificates.
inline constexpr const char* kEfsUsageOid = "1.3.6.1.4.1.311.10.3.4";

// "cert not found": no certificate of the store matches the account.
const Error& ErrCertNotFound();

// Whether the file or folder carries the file system's encryption flag.
Result<bool> IsEncrypted(const std::string& path);

// Adds the account's first file-encryption certificate as a user of the encrypted file.
Error AddCert(const std::string& path, const std::string& accountName);

// Read, generic write, granted, inherited by sub-containers and objects.
platform::AccessEntry GrantName(const std::string& accountName);

// Sets the file's access list from `entries`: merged into the current list unless
// `replace`; inheriting from the parent when `inherit`.
Error ApplyACL(const std::string& path, bool replace, bool inherit, const std::vector<platform::AccessEntry>& entries);

// Grants the managed service account read and write access to the file, keeping every
// entry the file had. Where the account does not exist on this machine there is nobody
// to grant: the file keeps its own list (logged as a warning).
Error applyProxyPermissions(const std::string& path);

// One text per key that can decrypt the file: "name (hash)" or the hash alone.
Result<std::vector<std::string>> EnumCertInfo(const std::string& path);

// The lower-case hexadecimal SHA-1 hashes of the account's file-encryption certificates.
Result<std::vector<std::string>> LookupUserFileEncryptHash(const std::string& accountName);

}  // namespace k7::crypto
