/*
 * Seals and opens blobs with AES-GCM through OpenSSL's EVP interface. Encrypt and Decrypt both let
 * the key length pick the cipher, then have newGcm build a context for one direction, so a bad key
 * length is reported before any data is looked at. Encrypt draws a fresh nonce per call and stores
 * it in front of its output, where Decrypt reads it back. Nothing is shared between calls except
 * OpenSSL's error queue, which the failure paths empty.
 */
#include "lib/crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace k7::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest queued error and drops the others, so a later failure cannot report a reason
// left over from this one. With an empty queue the fallback text is used.
std::string opensslReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// The cipher for a key length, as AES accepts it.
Result<const EVP_CIPHER*> cipherFor(size_t keyLen) {
  // An empty key ends in the default case too, as "failed to new cipher (crypto/aes: invalid key
  // size 0)".
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: {
      auto cause = Errorf("crypto/aes: invalid key size {}", keyLen);
      return Wrapf(cause, "failed to new cipher ({})", cause);
    }
  }
}

// A GCM context with a 12-byte nonce, set up for one direction.
Result<CipherCtx> newGcm(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce,
                         bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto fail = [](std::string_view what) {
    auto cause = Error::New(opensslReason(what));
    return Wrapf(cause, "failed to new GCM ({})", cause);
  };
  if (!ctx) return fail("out of memory");
  // The order matters: the cipher is chosen first without key or nonce, then the nonce length is
  // set, and only then are key and nonce loaded, since the nonce is read at the length set by
  // then.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    return fail("cipher set-up failed");
  }
  return ctx;
}

Error decryptError(std::string_view reason) {
  auto cause = Error::New(std::string(reason));
  return Wrapf(cause, "failed to decrypt ({})", cause);
}

}  // namespace

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Error::New("crypto/rand: " + opensslReason("random source failed"));
  }
  return out;
}

void WipeBytes(std::span<uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

Result<Bytes> Encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) {
  auto cipher = cipherFor(key.size());
  if (!cipher.ok()) return cipher.error();
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce.ok()) return nonce.error();
  auto ctx = newGcm(*cipher, key, nonce->data(), true);
  if (!ctx.ok()) return ctx.error();

  // Five bytes of plaintext give 12 + 5 + 16 = 33 bytes: ciphertext from offset 12, tag from
  // offset 17.
  Bytes out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  std::copy(nonce->begin(), nonce->end(), out.begin());
  uint8_t* ct = out.data() + kGcmNonceSize;
  int len = 0;
  int total = 0;
  // For empty plaintext the update is skipped and len stays 0; the tag is still computed, giving a
  // 28-byte blob.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return Error::New("seal: " + opensslReason("encryption failed"));
  }
  total = len;
  // The tag exists only after the final step, so it is fetched last.
  if (EVP_EncryptFinal_ex(ctx->get(), ct + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + kGcmNonceSize + plaintext.size()) != 1) {
    return Error::New("seal: " + opensslReason("encryption failed"));
  }
  return out;
}

Result<Bytes> Decrypt(std::span<const uint8_t> blob, std::span<const uint8_t> key) {
  auto cipher = cipherFor(key.size());
  if (!cipher.ok()) return cipher.error();
  // Checked before newGcm, which reads 12 nonce bytes from the start of the blob.
  if (blob.size() < kGcmNonceSize) return decryptError("ciphertext too short");
  auto ctx = newGcm(*cipher, key, blob.data(), false);
  if (!ctx.ok()) return ctx.error();
  auto rest = blob.subspan(kGcmNonceSize);
  if (rest.size() < kGcmTagSize) return decryptError("cipher: message authentication failed");

  // A 33-byte blob leaves 21 bytes after the nonce: 5 of ciphertext and 16 of tag.
  const size_t ctLen = rest.size() - kGcmTagSize;
  Bytes out(ctLen);
  int len = 0;
  if (ctLen > 0 && EVP_DecryptUpdate(ctx->get(), out.data(), &len, rest.data(), static_cast<int>(ctLen)) != 1) {
    WipeBytes(out);
    ERR_clear_error();
    return decryptError("cipher: message authentication failed");
  }
  Bytes tag(rest.begin() + static_cast<ptrdiff_t>(ctLen), rest.end());
  int tail = 0;
  // The expected tag must be set before the final step, because that step does the comparison.
  // Until it succeeds, the bytes in out are unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1) {
    // Nothing of an unauthenticated plaintext is handed out or left behind.
    WipeBytes(out);
    ERR_clear_error();
    return decryptError("cipher: message authentication failed");
  }
  return out;
}

}  // namespace k7::crypto
