// A program that starts OpenSSL the way a program does that wants its configuration
// file: the control for the configuration test (the planted file and the marker DLL
// work, and OpenSSL looks for the file where the test plants it).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>

int main() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::printf("configuration folder %s, context %s\n", OPENSSL_info(OPENSSL_INFO_CONFIG_DIR), ctx ? "made" : "failed");
  ERR_print_errors_fp(stdout);
  SSL_CTX_free(ctx);
  return 0;
}
