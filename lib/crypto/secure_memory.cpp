#include "lib/crypto/secure_memory.h"

#include <openssl/crypto.h>

#include "platform/memory.h"

namespace k7::crypto {

namespace {
// Room for the private key material OpenSSL keeps at once (an RSA key's components,
// big-number temporaries); a power of two, as OpenSSL requires.
constexpr size_t kSecureHeap = 64 * 1024;
constexpr size_t kSecureHeapMinBlock = 32;
}  // namespace

Error ProtectProcessMemory() {
  Error first = platform::ExcludeProcessFromDumps();
#ifndef _WIN32
  // OpenSSL has no secure heap on Windows; there the process's exclusion from error
  // reporting stands alone.
  if (CRYPTO_secure_malloc_initialized() == 0 &&
      CRYPTO_secure_malloc_init(kSecureHeap, kSecureHeapMinBlock) == 0 && !first) {
    first = Error::New("OpenSSL's secure heap could not be made");
  }
#endif
  return first;
}

}  // namespace k7::crypto
