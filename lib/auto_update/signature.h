// The publisher's signature on an installer package. The publisher is the certificate
// (or certificates) the installation wrote into the data folder; a signer matches it
// when its public key is one of theirs, so a renewed certificate on the same key keeps
// working until the file is updated.
//
// The detached signature is CMS (PKCS#7) in DER over the package's bytes, SHA-256, as
//   openssl cms -sign -binary -md sha256 -in PKG -signer CERT -inkey KEY -outform DER -out PKG.sig
// makes it; Authenticode is PKCS#7 too, embedded in the package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/auto_update/download.h"
#include "lib/utils/error.h"

namespace k7::auto_update {

class Publisher {
 public:
  // From PEM text holding one or more certificates; none is a refusal (kNoPublisher).
  static Result<Publisher> FromPem(std::string_view pem);
  // From "upgrade_publisher.pem" in the data folder; a missing file is a refusal.
  static Result<Publisher> Load();

  // Whether the certificate (DER) carries one of the publisher's keys.
  bool IsSigner(std::string_view certificate_der) const;
  // Checks a detached signature over the file at `path`: refused with kBadSignature
  // when it does not verify (or is no signature at all), with kWrongSigner when it
  // verifies but is not the publisher's.
  Error VerifyDetached(const std::string& path, std::string_view signature) const;

 private:
  struct Keys;
  std::shared_ptr<const Keys> keys_;
};

// The whole signature check of a downloaded package: where the system checks embedded
// signatures, the package's own (missing: kNoSignature; not verifying: kBadSignature;
// not the publisher's: kWrongSigner); then, on every system, the detached signature at
// `url` + ".sig" (an answer other than 200: kNoSignature).
Error CheckSignature(const Publisher& publisher, const std::string& path, const std::string& url,
                     const DownloadOptions& download);

}  // namespace k7::auto_update
