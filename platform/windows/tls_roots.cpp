// Windows keeps no certificate bundle that OpenSSL would find: the machine's trusted
// roots live in its "ROOT" certificate store. An operator's explicit set (SSL_CERT_FILE
// or SSL_CERT_DIR, machine environment variables for the service) replaces the store.
#include <cstdlib>

#include "platform/file_protection.h"
#include "platform/tls_roots.h"

namespace k7::platform {

namespace {
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
}  // namespace

Result<std::optional<std::vector<Bytes>>> SystemTlsRoots() {
  if (set("SSL_CERT_FILE") || set("SSL_CERT_DIR")) return std::optional<std::vector<Bytes>>();
  auto store = CertStore::OpenSystem("ROOT");
  if (!store.ok()) return store.error();
  auto certs = store->Enumerate();
  if (!certs.ok()) return certs.error();
  return std::optional<std::vector<Bytes>>(std::move(*certs));
}

}  // namespace k7::platform
