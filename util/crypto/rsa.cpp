#include "util/crypto/rsa.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

namespace k7::util::crypto {
namespace {

// The reason text of OpenSSL's most recent error (the queue is emptied).
std::string OpenSslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : fmt::format("error {:#x}", code);
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Whether `der` has the shape of an RSAPrivateKey: one SEQUENCE of at least nine
// INTEGERs (version, modulus, exponents, primes, CRT values) and nothing after it.
// OpenSSL's decoder takes the structure name only as a hint and would also accept a
// PKCS#8 wrapper, whose second element is a SEQUENCE.
bool IsPkcs1Shape(const Bytes& der) {
  // Reads one DER tag and length at `pos`; the content then starts at `pos`.
  auto header = [&](size_t& pos, uint8_t& tag, size_t& len) {
    if (pos + 2 > der.size()) return false;
    tag = der[pos++];
    size_t first = der[pos++];
    if (first < 0x80) {
      len = first;
    } else {
      size_t n = first & 0x7F;
      if (n == 0 || n > 4 || pos + n > der.size()) return false;
      len = 0;
      for (size_t k = 0; k < n; ++k) len = (len << 8) | der[pos++];
    }
    return len <= der.size() - pos;
  };
  size_t pos = 0, len = 0;
  uint8_t tag = 0;
  if (!header(pos, tag, len) || tag != 0x30 || pos + len != der.size()) return false;
  for (int i = 0; i < 9; ++i) {
    if (!header(pos, tag, len) || tag != 0x02) return false;
    pos += len;
  }
  return true;
}

// Decodes exactly one PKCS#1 RSAPrivateKey structure (no PKCS#8 wrapper, no trailing bytes).
Result<PkeyPtr> ParsePkcs1PrivateKey(const Bytes& der) {
  if (!IsPkcs1Shape(der)) return Error::New("asn1: structure error: not a PKCS#1 RSA private key");
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return Error::New(OpenSslReason("no decoder for RSA keys"));
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  PkeyPtr key(raw);
  if (ok != 1 || !key) return Error::New(OpenSslReason("structure error"));
  if (left != 0) return Error::New("trailing data");
  return key;
}

}  // namespace

Result<Bytes> RsaSignWithSha256(std::string_view private_key, std::span<const uint8_t> data) {
  auto der = Base64Decode(private_key);
  if (!der.ok()) return Error::Wrap("private key decode error", der.error());
  auto key = ParsePkcs1PrivateKey(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!key.ok()) return Error::Wrap("ParsePKCS1PrivateKey err", key.error());

  // EVP signing hashes the data with SHA-256; RSA blinding uses OpenSSL's random source.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return Error::Wrap("Error from signing:", Error::New(OpenSslReason("signing failed")));
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    return Error::Wrap("Error from signing:", Error::New(OpenSslReason("signing failed")));
  }
  sig.resize(len);
  return sig;
}

}  // namespace k7::util::crypto
