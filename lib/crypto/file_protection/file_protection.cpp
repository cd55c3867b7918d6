/*
 * Gives an account access to a file in two independent ways: as a user of the encrypted file,
 * through a certificate, and as an entry in the file's access list. AddCert resolves the account
 * to a SID, picks a matching certificate from the system store and hands both to the platform
 * layer. applyProxyPermissions builds an entry with GrantName and lets ApplyACL merge it into the
 * current list. The two diagnostics at the end only read, and return certificate hashes as
 * hexadecimal text. No state is kept between calls apart from the shared "cert not found" error.
 */
#include "lib/crypto/file_protection/file_protection.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "lib/crypto/log.h"
#include "lib/utils/encoding.h"

namespace k7::crypto {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate of the store, parsed, with its DER encoding (the store may hold PEM).
struct Cert {
  X509Ptr x509;
  Bytes der;
};

// Tells PEM from DER by the first ten bytes, then encodes the parsed certificate as DER again, so
// callers get the same form whichever one the store held. Input that cannot be parsed gives
// nullopt, not an error.
std::optional<Cert> ParseCert(const Bytes& encoded) {
  static constexpr std::string_view kPem = "-----BEGIN";
  X509Ptr x;
  if (encoded.size() >= kPem.size() && std::equal(kPem.begin(), kPem.end(), encoded.begin())) {
    BIO* bio = BIO_new_mem_buf(encoded.data(), static_cast<int>(encoded.size()));
    if (!bio) return std::nullopt;
    x.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
  } else {
    const unsigned char* p = encoded.data();
    x.reset(d2i_X509(nullptr, &p, static_cast<long>(encoded.size())));
  }
  if (!x) return std::nullopt;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself; it is copied into the
  // Cert and must then be released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return std::nullopt;
  Cert c{std::move(x), Bytes(der, der + n)};
  OPENSSL_free(der);
  return c;
}

// Uses the first common name of the subject and converts it to UTF-8 from whatever ASN.1 string
// type it has, so that it can be compared with an account name. A subject without one gives
// nullopt.
std::optional<std::string> CommonName(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  int idx = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// A certificate without the extended key usage extension counts as not meant for file encryption,
// so FindCerts passes over it.
bool HasEfsUsage(X509* x) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  if (!eku) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !found; ++i) {
    // The last argument, 1, asks for the dotted number instead of a registered name, because
    // kEfsUsageOid is written in that form.
    char oid[80];
    int n = OBJ_obj2txt(oid, sizeof(oid), sk_ASN1_OBJECT_value(eku, i), 1);
    found = n > 0 && std::string_view(oid, static_cast<size_t>(n)) == kEfsUsageOid;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

// The account's file-encryption certificates, in enumeration order; only the first
// when `first_only`. Certificates that do not parse are skipped.
Result<std::vector<Cert>> FindCerts(const platform::CertStore& store, const std::string& account, bool first_only) {
  auto all = store.Enumerate();
  if (!all.ok()) return all.error();
  std::vector<Cert> out;
  for (const auto& encoded : *all) {
    auto cert = ParseCert(encoded);
    if (!cert) continue;
    auto cn = CommonName(cert->x509.get());
    // The common name must equal the account name exactly, including case and any domain prefix.
    if (!cn || *cn != account || !HasEfsUsage(cert->x509.get())) continue;
    out.push_back(std::move(*cert));
    if (first_only) break;
  }
  return out;
}

// Hashes the whole DER encoding, which is how a Windows certificate thumbprint is formed: 20
// bytes, so 40 hexadecimal characters.
std::string Sha1Hex(const Bytes& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), digest);
  return HexEncode(std::span<const uint8_t>(digest, SHA_DIGEST_LENGTH));
}

}  // namespace

const Error& ErrCertNotFound() {
  static const Error e = Error::New("cert not found");
  return e;
}

Result<bool> IsEncrypted(const std::string& path) { return platform::IsEncrypted(path); }

// The file is changed only by the last platform call. A missing store, account or certificate
// therefore returns with the file as it was, and each of these failures has its own message.
Error AddCert(const std::string& path, const std::string& accountName) {
  auto store = platform::CertStore::OpenSystem(kCertStoreName);
  if (!store.ok()) return Wrapf(store.error(), "unable to open cert store ({})", store.error());
  auto sid = platform::LookupAccountName(accountName);
  if (!sid.ok()) return Wrapf(sid.error(), "unable to find cert for '{}' ({})", accountName, sid.error());
  auto certs = FindCerts(*store, accountName, true);
  if (!certs.ok()) return Wrapf(certs.error(), "unable to find cert for '{}' ({})", accountName, certs.error());
  if (certs->empty()) return Wrapf(ErrCertNotFound(), "unable to find cert for '{}' ({})", accountName, ErrCertNotFound());
  // A path with a NUL has no wide form.
  if (path.find('\0') != std::string::npos) return Error::New("encode path to utf16 failed");
  if (auto err = platform::AddUsersToEncryptedFile(path, *sid, certs->front().der)) {
    return Wrapf(err, "add cert failed({}, {})", err.code(), err);
  }
  return {};
}

platform::AccessEntry GrantName(const std::string& accountName) {
  return platform::AccessEntry{platform::kGenericRead | platform::kGenericWrite, platform::AccessMode::kGrant,
                               platform::kSubContainersAndObjectsInherit, accountName};
}

// Without `replace`, the current list must be read successfully before anything is written; a
// failed read returns early and does not fall back to a list holding only the new entries.
Error ApplyACL(const std::string& path, bool replace, bool inherit, const std::vector<platform::AccessEntry>& entries) {
  std::optional<platform::AccessList> current;
  if (!replace) {
    auto old = platform::GetFileAccessList(path);
    if (!old.ok()) return old.error();
    current.emplace(std::move(*old));
  }
  // A null base list means the result is built from `entries` alone.
  auto merged = platform::SetEntriesInAccessList(entries, current ? &*current : nullptr);
  if (!merged.ok()) return merged.error();
  return platform::SetFileAccessList(path, *merged, inherit);
}

Error applyProxyPermissions(const std::string& path) {
  auto sid = platform::LookupAccountName(kProxyAccount);
  if (!sid.ok()) {
    // Looks inside the error for its Windows part. Only the "no such account" code counts as
    // success with nothing to do; other lookup failures go back to the caller.
    auto win = sid.error().Find("win32");
    if (win && win->code() == platform::kErrorNoneMapped) {
      Log().Warn("Account '{}' does not exist on this machine, no access granted on {}", kProxyAccount, path);
      return {};
    }
    return sid.error();
  }
  return ApplyACL(path, false, true, {GrantName(kProxyAccount)});
}

// For the hash "ab12", state "x" and a SID that resolves to "svc", the text is "svc (ab12 [x])".
// If the SID is absent or does not resolve, it is "ab12 [x]", so a deleted account does not make
// the listing fail.
Result<std::vector<std::string>> EnumCertInfo(const std::string& path) {
  auto users = platform::QueryUsersOnEncryptedFile(path);
  if (!users.ok()) return users.error();
  std::vector<std::string> out;
  for (const auto& u : *users) {
    std::string hash = HexEncode(u.hash);
    if (!u.state.empty()) hash += " [" + u.state + "]";
    std::optional<std::string> name;
    if (u.sid) {
      auto n = platform::LookupAccountSid(*u.sid);
      if (n.ok()) name = *n;
    }
    out.push_back(name ? fmt::format("{} ({})", *name, hash) : hash);
  }
  return out;
}

Result<std::vector<std::string>> LookupUserFileEncryptHash(const std::string& accountName) {
  auto store = platform::CertStore::OpenSystem(kCertStoreName);
  if (!store.ok()) return store.error();
  // The SID itself is not used afterwards. The lookup makes an unknown account an error, while a
  // known account without certificates gives an empty list.
  auto sid = platform::LookupAccountName(accountName);
  if (!sid.ok()) return sid.error();
  auto certs = FindCerts(*store, accountName, false);
  if (!certs.ok()) return certs.error();
  std::vector<std::string> out;
  for (const auto& c : *certs) out.push_back(Sha1Hex(c.der));
  return out;
}

}  // namespace k7::crypto
