#include "util/crypto/openssl_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace k7::crypto {

namespace {

void start() {
#ifdef _WIN32
  // The first initialisation decides: once "no configuration" is set, a later request
  // to load one (SSL_CTX_new makes one) is ignored.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
}

// Before every other static initialiser of the program (they could use OpenSSL), once
// main's call has pulled this file into the program.
struct Early {
  Early() { start(); }
};
__attribute__((init_priority(101))) const Early early;

}  // namespace

void StartOpenSsl() { start(); }

}  // namespace k7::crypto
