// The root certificates a TLS client trusts for the directory and the installer
// download. Windows: the local machine's "ROOT" store (its trusted root certification
// authorities, as read through CryptoAPI), unless SSL_CERT_FILE or SSL_CERT_DIR names
// an explicit set, which then replaces it. Linux: OpenSSL's own locations
// (SSL_CERT_FILE, SSL_CERT_DIR, the system's bundle).
#pragma once

#include <optional>
#include <vector>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

namespace k7::platform {

// The system's trusted roots, encoded (DER); none (nullopt) where OpenSSL's default
// locations are to be used instead. Certificates the client cannot parse are its to skip.
Result<std::optional<std::vector<Bytes>>> SystemTlsRoots();

}  // namespace k7::platform
