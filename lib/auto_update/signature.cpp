/*
 * Decides whether a downloaded installer was signed by the publisher, using OpenSSL and, where the
 * platform offers it, the embedded signature check. The publisher's certificates are read from PEM
 * once and then shared, unchanged, by copies of the Publisher. CheckSignature first judges the
 * embedded signature, then fetches the detached one and hands it to VerifyDetached. Both paths end
 * in IsSigner, which compares public keys. Any failure ends the check at once, so success means
 * that every check that applies has passed.
 */
#include "lib/auto_update/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/log.h"
#include "lib/utils/files.h"
#include "platform/code_signature.h"
#include "platform/fs.h"

namespace k7::auto_update {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// Frees the stack alone, not the certificates in it: both stacks below hold borrowed pointers,
// owned by the publisher's keys or by the CMS structure.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// OpenSSL's queue of errors as one text (emptied), and whether it holds `reason`.
std::string TakeOpenSslErrors(int find_reason, bool* found) {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    // `found` is only ever set to true, so the caller starts it at false; null skips the search.
    if (found && ERR_GET_REASON(e) == find_reason) *found = true;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no detail" : text;
}

// The largest publisher file read: a handful of certificates.
constexpr uint64_t kMaxPublisherBytes = 1024 * 1024;

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct Publisher::Keys {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
};

Result<Publisher> Publisher::FromPem(std::string_view pem) {
  auto keys = std::make_shared<Keys>();
  // The BIO reads `pem` in place without copying it, so the text must outlive the loop.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::New("publisher certificate: out of memory");
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    keys->certs.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (keys->certs.empty()) return Refused(Refusal::kNoPublisher, "the publisher file holds no certificate");
  Publisher p;
  p.keys_ = std::move(keys);
  return p;
}

Result<Publisher> Publisher::Load() {
  auto path = utils::GetDataFolder(kPublisherFile);
  if (!path.ok()) return path.error();
  std::error_code ec;
  // The size is checked before the read, so an oversized file never reaches memory: 1048576 bytes
  // still pass, 1048577 are refused.
  const auto size = std::filesystem::file_size(utils::PathOf(*path), ec);
  if (ec) {
    return Refused(Refusal::kNoPublisher,
                   fmt::format("no publisher certificate is configured ('{}': {})", *path, ec.message()));
  }
  if (size > kMaxPublisherBytes) return Refused(Refusal::kNoPublisher, fmt::format("'{}' is too large", *path));
  auto pem = platform::ReadFile(*path);
  if (!pem.ok()) return Refused(Refusal::kNoPublisher, fmt::format("no publisher certificate ({})", pem.error()));
  return FromPem(*pem);
}

bool Publisher::IsSigner(std::string_view certificate_der) const {
  // d2i_X509 moves the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(certificate_der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  for (const auto& mine : keys_->certs) {
    EVP_PKEY* own = X509_get0_pubkey(mine.get());
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value when they
    // cannot be compared, such as RSA against EC, so only 1 counts as a match.
    if (key && own && EVP_PKEY_eq(key, own) == 1) return true;
  }
  // Failed comparisons may leave entries in the thread's error queue, which a later call would
  // report as its own.
  ERR_clear_error();
  return false;
}

Error Publisher::VerifyDetached(const std::string& path, std::string_view signature) const {
  // Starts from an empty queue, so the reasons collected below belong to this verification alone.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())));
  // Parsing leaves `p` just past the structure, so trailing bytes are refused too: with 1000 bytes
  // given and a structure of 990, `p` stops 10 short of the end.
  if (!cms || p != reinterpret_cast<const unsigned char*>(signature.data()) + signature.size()) {
    ERR_clear_error();
    return Refused(Refusal::kBadSignature, "the detached signature is not a CMS signature in DER");
  }
  std::unique_ptr<BIO, BioFree> data(BIO_new_file(path.c_str(), "rb"));
  if (!data) return Errorf("open {}: {}", path, TakeOpenSslErrors(0, nullptr));
  // The publisher's certificates are offered for a signature that does not carry its
  // signer's; any certificate it does carry is checked against the publisher below.
  std::unique_ptr<STACK_OF(X509), StackFree> offered(sk_X509_new_null());
  if (!offered) return Error::New("detached signature: out of memory");
  // Pushed without taking a reference; keys_ keeps the certificates alive throughout the call.
  for (const auto& c : keys_->certs) sk_X509_push(offered.get(), c.get());
  // The publisher is pinned by key, so no chain to a trusted root is asked for.
  if (CMS_verify(cms.get(), offered.get(), nullptr, data.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    bool unknown_signer = false;
    const std::string why = TakeOpenSslErrors(CMS_R_SIGNER_CERTIFICATE_NOT_FOUND, &unknown_signer);
    // This reason means that neither the signature's own certificates nor the offered ones match
    // the signer it names, so the signer is foreign rather than the data damaged.
    if (unknown_signer) {
      return Refused(Refusal::kWrongSigner,
                     fmt::format("the detached signature is not the publisher's (its signer is unknown: {})", why));
    }
    return Refused(Refusal::kBadSignature,
                   fmt::format("the detached signature does not verify over the installer ({})", why));
  }
  // Filled in only by a successful CMS_verify. The stack is the caller's to free, while the
  // certificates stay with `cms`.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  const int n = signers ? sk_X509_num(signers) : 0;
  std::unique_ptr<STACK_OF(X509), StackFree> hold(signers);
  if (n == 0) return Refused(Refusal::kBadSignature, "the detached signature names no signer");
  // Every signer must be the publisher's: with two signers, one of them foreign, the signature is
  // refused.
  for (int i = 0; i < n; ++i) {
    X509* signer = sk_X509_value(signers, i);
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the output buffer, which is freed below. A failed
    // encoding gives a length that is not positive, and the signer then counts as foreign.
    const int len = i2d_X509(signer, &der);
    const bool mine = len > 0 && IsSigner(std::string_view(reinterpret_cast<const char*>(der), len));
    OPENSSL_free(der);
    if (!mine) {
      char name[256] = "?";
      X509_NAME_oneline(X509_get_subject_name(signer), name, sizeof name);
      return Refused(Refusal::kWrongSigner,
                     fmt::format("the detached signature is by '{}', not by the publisher", name));
    }
  }
  return {};
}

Error CheckSignature(const Publisher& publisher, const std::string& path, const std::string& url,
                     const DownloadOptions& download) {
  if (platform::ChecksEmbeddedSignatures()) {
    auto embedded = platform::CheckEmbeddedSignature(path);
    if (!embedded.ok()) return embedded.error();
    using Verdict = platform::EmbeddedSignature::Verdict;
    switch (embedded->verdict) {
      case Verdict::kMissing:
        return Refused(Refusal::kNoSignature,
                       fmt::format("the installer '{}' carries no Authenticode signature: {}", path, embedded->reason));
      case Verdict::kInvalid:
        return Refused(Refusal::kBadSignature, fmt::format("the Authenticode signature of '{}' does not verify: {}",
                                                           path, embedded->reason));
      case Verdict::kValid:
        // A valid verdict is not enough, since another party's signature can verify as well; the
        // signer's key decides.
        if (!publisher.IsSigner(embedded->signer)) {
          return Refused(Refusal::kWrongSigner,
                         fmt::format("the Authenticode signature of '{}' is not the publisher's", path));
        }
        Log().Info("Authenticode signature of '{}' is the publisher's", path);
        // Leaves the switch only, so a good embedded signature does not replace the detached one.
        break;
    }
  }

  const std::string sig_url = url + kSignatureSuffix;
  // Keeps the caller's stop signal and stall limit; only the size limit changes.
  DownloadOptions small = download;
  small.max_bytes = kMaxSignatureBytes;
  auto sig = DownloadToMemory(sig_url, small);
  if (!sig.ok()) return sig.error();
  // The download succeeds whatever the status, so without this test the body of a 404 answer would
  // be parsed as a signature.
  if (sig->status != 200) {
    return Refused(Refusal::kNoSignature,
                   fmt::format("no detached signature at '{}' (status {})", sig_url, sig->status));
  }
  if (Error err = publisher.VerifyDetached(path, sig->body)) return err;
  Log().Info("detached signature of '{}' is the publisher's", path);
  return {};
}

}  // namespace k7::auto_update
