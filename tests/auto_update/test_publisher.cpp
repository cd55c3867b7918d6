/*
 * Plays a software publisher with OpenSSL: it makes a key and a self-signed certificate, or takes
 * a given pair, and signs content with detached CMS signatures. Key and certificate are kept as
 * PEM text and parsed again for each signature, so no OpenSSL object outlives a call. Failures
 * caught by Check end the program, since the tests could prove nothing without a working signer.
 */
#include "tests/auto_update/test_publisher.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace k7test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test publisher: %s failed\n", what);
    std::abort();
  }
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// With data, the BIO reads the caller's memory without copying it, so that memory must outlive the
// BIO. Without data it is an empty buffer that grows as it is written.
Bio MemBio(std::string_view data = {}) {
  Bio b(data.empty() ? BIO_new(BIO_s_mem()) : BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  Check(b != nullptr, "BIO");
  return b;
}

// The pointer belongs to the BIO and dies with it, hence the copy.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Pkey ReadKey(const std::string& pem) {
  Bio b = MemBio(pem);
  Pkey k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  Check(k != nullptr, "reading the key");
  return k;
}

Cert ReadCert(const std::string& pem) {
  Bio b = MemBio(pem);
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
  Check(c != nullptr, "reading the certificate");
  return c;
}

// A self-signed certificate for code signing, valid from a day ago for a year.
std::string SelfSigned(EVP_PKEY* key, const std::string& name) {
  // Each certificate gets a new serial number, so two of the same name still differ in issuer and
  // serial, by which a CMS signature names its signer.
  static long serial = 1000;
  Cert c(X509_new(), X509_free);
  // Versions count from zero: 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 365L * 24 * 3600);
  X509_NAME* n = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), n);
  X509_set_pubkey(c.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "codeSigning"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "certificate extension");
    // Adds a copy, so the original still has to be freed.
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all fields set above; the call returns the
  // signature's length, or 0 on failure.
  Check(X509_sign(c.get(), key, EVP_sha256()) > 0, "signing the certificate");
  Bio out = MemBio();
  Check(PEM_write_bio_X509(out.get(), c.get()) == 1, "writing the certificate");
  return Drain(out.get());
}

}  // namespace

TestPublisher::TestPublisher(const std::string& name) {
  Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  Bio out = MemBio();
  Check(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing the key");
  key_pem_ = Drain(out.get());
  cert_pem_ = SelfSigned(key.get(), name);
}

TestPublisher::TestPublisher(std::string cert_pem, std::string key_pem)
    : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}

// CMS_BINARY keeps line ends from being converted, so the signature covers the exact bytes, and
// CMS_DETACHED leaves the content out of the result. Without the certificate, the signature only
// names its signer. The result is DER.
std::string TestPublisher::Sign(std::string_view content, bool with_certificate) const {
  Pkey key = ReadKey(key_pem_);
  Cert cert = ReadCert(cert_pem_);
  Bio data = MemBio(content.empty() ? std::string_view("", 0) : content);
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(cert.get(), key.get(), nullptr, data.get(),
               CMS_BINARY | CMS_DETACHED | (with_certificate ? 0 : CMS_NOCERTS)), CMS_ContentInfo_free);
  Check(cms != nullptr, "CMS signing");
  Bio out = MemBio();
  Check(i2d_CMS_bio(out.get(), cms.get()) == 1, "writing the signature");
  return Drain(out.get());
}

// Keeps the key and replaces the certificate, so signatures made before the renewal still match
// the new certificate's key.
TestPublisher TestPublisher::Renewed(const std::string& name) const {
  Pkey key = ReadKey(key_pem_);
  return TestPublisher(SelfSigned(key.get(), name), key_pem_);
}

}  // namespace k7test
