// A publisher of installer packages for tests: a key and a self-signed code-signing
// certificate made at test time, and the detached signature the release would put
// beside a package (CMS in DER, as scripts/sign-installer.sh makes it).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace k7test {

class TestPublisher {
 public:
  explicit TestPublisher(const std::string& name = "K7 Test Publisher");
  // A publisher made elsewhere (the build's), from its certificate and key in PEM.
  TestPublisher(std::string cert_pem, std::string key_pem);

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  // The detached signature of `content`; without the certificate inside when
  // `with_certificate` is false (`openssl cms -nocerts`).
  std::string Sign(std::string_view content, bool with_certificate = true) const;
  // The same key under a new certificate (a renewal), with another name.
  TestPublisher Renewed(const std::string& name) const;

 private:
  std::string cert_pem_, key_pem_;
};

}  // namespace k7test
