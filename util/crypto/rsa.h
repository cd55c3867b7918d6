// RSA signing for the request-signature scheme of the cloud connection.
#pragma once

#include <span>
#include <string_view>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

namespace k7::util::crypto {

// Signs SHA-256(data) with RSASSA-PKCS1-v1_5. `private_key` is the standard base64
// text of a PKCS#1 DER RSA private key. The signature is as long as the modulus.
// Error texts never carry key material.
Result<Bytes> RsaSignWithSha256(std::string_view private_key, std::span<const uint8_t> data);
inline Result<Bytes> RsaSignWithSha256(std::string_view private_key, std::string_view data) {
  return RsaSignWithSha256(private_key, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace k7::util::crypto
