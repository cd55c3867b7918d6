// Authenticated encryption of small blobs: AES in GCM mode, the key length choosing
// the variant (16 bytes: AES-128, 32 bytes: AES-256). A blob is a 12-byte random
// nonce, then the ciphertext, then the 16-byte tag; no additional data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

namespace k7::crypto {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Fails with "failed to new cipher (...)" for a key length AES does not take.
Result<Bytes> Encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key);
inline Result<Bytes> Encrypt(std::string_view plaintext, std::span<const uint8_t> key) {
  return Encrypt(std::span(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()), key);
}

// Fails with "failed to new cipher (...)" for a bad key length and with
// "failed to decrypt (...)" for a short blob, a wrong key or a damaged blob.
// The caller wipes the plaintext (WipeBytes) when it is a secret.
Result<Bytes> Decrypt(std::span<const uint8_t> blob, std::span<const uint8_t> key);

// `n` bytes from the system's cryptographic random source.
Result<Bytes> RandomBytes(size_t n);

// Zeroes a buffer in a way the compiler cannot drop.
void WipeBytes(std::span<uint8_t> data);
inline void WipeBytes(Bytes& data) { WipeBytes(std::span<uint8_t>(data)); }
inline void WipeBytes(std::string& text) {
  WipeBytes(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

}  // namespace k7::crypto
