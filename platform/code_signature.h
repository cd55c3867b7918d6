// Signatures that a system's own loader checks inside a file: Authenticode on Windows.
// Linux has none; there the detached signature of the self-upgrade is the only one.
#pragma once

#include <string>

#include "lib/utils/error.h"

namespace k7::platform {

// Whether this system verifies embedded code signatures (Windows: yes; Linux: no).
bool ChecksEmbeddedSignatures();

struct EmbeddedSignature {
  enum class Verdict {
    kValid,    // the signature verifies under the system's rules; `signer` is set
    kMissing,  // the file carries none
    kInvalid,  // it carries one that does not verify (altered content, bad chain, ...)
  };
  Verdict verdict = Verdict::kMissing;
  std::string signer;  // the signing certificate, DER
  std::string reason;  // the system's words for a missing or invalid signature
};

// Checks the file's embedded signature with the system's own trust rules (Windows:
// WinVerifyTrust, no user interface, no revocation lookup over the network). An error
// when the check itself could not be made, or the system has none.
Result<EmbeddedSignature> CheckEmbeddedSignature(const std::string& path);

}  // namespace k7::platform
