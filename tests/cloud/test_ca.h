// Test keys and certificates made at test time with OpenSSL: a certificate authority
// that issues server certificates for loopback servers, a way to trust it as an
// operator would (SSL_CERT_FILE), and an RSA device key whose signatures tests verify.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.h"

namespace k7test {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();
  // An authority made earlier (its certificate and key in PEM); none when either
  // does not parse or the key does not belong to the certificate.
  static std::optional<TestCa> FromPem(CertAndKey existing);
  const std::string& cert_pem() const { return ca_.cert_pem; }
  const std::string& key_pem() const { return ca_.key_pem; }
  // A server certificate naming `hosts` (DNS names or IP addresses).
  CertAndKey Issue(const std::vector<std::string>& hosts) const;

 private:
  explicit TestCa(CertAndKey existing) : ca_(std::move(existing)) {}
  CertAndKey ca_;
};

// Makes the dial trust `ca` (and nothing else) while it lives: SSL_CERT_FILE points
// at a file holding the authority's certificate, SSL_CERT_DIR at an empty folder.
class TrustedCa {
 public:
  explicit TrustedCa(const TestCa& ca);

 private:
  k7test::TempDir dir_;
  std::optional<k7test::ScopedEnv> file_, certs_;
};

// An RSA key pair like the device's.
struct RsaTestKey {
  std::string pkcs1_base64;  // the private key as the agent stores it
  std::string pkcs8_base64;  // the same key in PKCS#8, which the agent must refuse
  std::string public_pem;
  // RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
  bool Verify(std::string_view data, std::span<const uint8_t> signature) const;
};
// A 2048-bit key generated once per test program.
const RsaTestKey& SharedRsaKey();

}  // namespace k7test
