/*
 * Builds P-256 keys and X.509 certificates with OpenSSL and hands them out as PEM text. A TestCa
 * keeps its key and certificate as PEM strings, so issuing parses them again, makes a fresh server
 * key and signs a certificate for it. Helpers that meet a failure stop the process through Check,
 * while FromPem and Verify report bad input to their caller. TrustedCa writes the authority's
 * certificate into a temporary folder and points two environment variables there. The RSA key is
 * independent of the authority: it is made once and kept in three encodings.
 */
#include "tests/cloud/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>

#include "lib/utils/encoding.h"

namespace k7test {
namespace {

// Ends the whole test program, so code after a Check can use the checked pointer without testing
// it again.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test certificate authority: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Pkey NewEcKey() {
  Pkey k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(k != nullptr, "EC key generation");
  return k;
}

// Runs `write` against a memory BIO. BIO_get_mem_data lends a pointer into the BIO, so the bytes
// are copied into the string before the BIO is freed.
std::string Pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// `value` uses OpenSSL's configuration syntax. "hash" digests the public key of `cert` and "keyid"
// reads the key identifier of `issuer`, so both must be in place before the call. A self-signed
// certificate is passed as both.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context starts uninitialised and X509V3_set_ctx does not touch its database field, so that
  // field is cleared here.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, which leaves this one to be freed here.
  X509_EXTENSION_free(ext);
}

// Leaves the issuer, the extensions and the signature to the caller. The signature covers the
// other two, so it must come last.
Cert NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  Cert c(X509_new(), X509_free);
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until 7 * 24 * 3600 =
  // 604800 seconds (a week) from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

std::string CertPem(X509* c) {
  return Pem([c](BIO* b) { return PEM_write_bio_X509(b, c); });
}
std::string KeyPem(EVP_PKEY* k) {
  return Pem([k](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

Pkey ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  Check(k != nullptr, "reading a key");
  return k;
}

Cert ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  Check(c != nullptr, "reading a certificate");
  return c;
}

bool IsIp(const std::string& host) {
  // Parses IPv4 and IPv6 text. A name such as "localhost" gives null and is then treated as a DNS
  // name.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

TestCa::TestCa() {
  Pkey key = NewEcKey();
  Cert cert = NewCert(key.get(), "K7 Test Authority", 1);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue refers to this identifier through "keyid" to link a server certificate to its authority.
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the authority");
  ca_ = {CertPem(cert.get()), KeyPem(key.get())};
}

std::optional<TestCa> TestCa::FromPem(CertAndKey existing) {
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(existing.key_pem.data(), static_cast<int>(existing.key_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(existing.cert_pem.data(), static_cast<int>(existing.cert_pem.size())), BIO_free);
  Pkey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  // The null tests come first because X509_check_private_key needs both objects. The parsed forms
  // are then dropped and the PEM text is what the new object keeps.
  if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) return std::nullopt;
  return TestCa(std::move(existing));
}

CertAndKey TestCa::Issue(const std::vector<std::string>& hosts) const {
  // Shared by all authorities in the process and raised before use, so the first issued
  // certificate gets 101.
  static long serial = 100;
  Pkey ca_key = ReadKey(ca_.key_pem);
  Cert ca_cert = ReadCert(ca_.cert_pem);
  Pkey key = NewEcKey();
  Cert cert = NewCert(key.get(), hosts.empty() ? "server" : hosts.front(), ++serial);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& h : hosts) san += (san.empty() ? "" : ",") + std::string(IsIp(h) ? "IP:" : "DNS:") + h;
  if (!san.empty()) AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "CA:FALSE");
  AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  // X509_sign returns the signature's size, or 0 on failure, hence the test for more than 0.
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing a server certificate");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

TrustedCa::TrustedCa(const TestCa& ca) {
  std::filesystem::create_directory(dir_.Path("certs"));
  // The temporary stream closes at the end of this statement, so the file is complete before
  // SSL_CERT_FILE names it.
  std::ofstream(dir_.Path("ca.pem")) << ca.cert_pem();
  file_.emplace("SSL_CERT_FILE", dir_.Path("ca.pem"));
  certs_.emplace("SSL_CERT_DIR", dir_.Path("certs"));
}

// An unreadable key, a failed setup and a signature that does not match all give false. `pctx`
// belongs to `ctx` and is not freed separately.
bool RsaTestKey::Verify(std::string_view data, std::span<const uint8_t> signature) const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())),
                                                 BIO_free);
  Pkey pub(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pub) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pub.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

const RsaTestKey& SharedRsaKey() {
  static const RsaTestKey key = [] {
    Pkey k(EVP_RSA_gen(2048), EVP_PKEY_free);
    Check(k != nullptr, "RSA key generation");
    // Starting with a null `out` makes the OpenSSL encoder allocate the buffer, which must go back
    // through OPENSSL_free once it has been encoded as base64.
    auto der = [&](int (*encode)(EVP_PKEY*, unsigned char**)) {
      unsigned char* out = nullptr;
      int len = encode(k.get(), &out);
      Check(len > 0, "DER encoding");
      std::string b64 = k7::Base64Encode(std::span<const uint8_t>(out, static_cast<size_t>(len)));
      OPENSSL_free(out);
      return b64;
    };
    RsaTestKey r;
    // i2d_PrivateKey writes an RSA key in its own (PKCS#1) form.
    r.pkcs1_base64 = der([](EVP_PKEY* p, unsigned char** o) { return i2d_PrivateKey(p, o); });
    // Converts to the PKCS#8 structure explicitly, since i2d_PrivateKey above gives the other
    // form.
    r.pkcs8_base64 = der([](EVP_PKEY* p, unsigned char** o) {
      PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(p);
      int n = i2d_PKCS8_PRIV_KEY_INFO(info, o);
      PKCS8_PRIV_KEY_INFO_free(info);
      return n;
    });
    r.public_pem = Pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, k.get()); });
    return r;
  }();
  return key;
}

}  // namespace k7test
