#include "platform/tls_roots.h"

namespace k7::platform {

// The system's bundle, or SSL_CERT_FILE / SSL_CERT_DIR, through OpenSSL's default paths.
Result<std::optional<std::vector<Bytes>>> SystemTlsRoots() { return std::optional<std::vector<Bytes>>(); }

}  // namespace k7::platform
