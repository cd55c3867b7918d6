// The directory's password scheme, as far as the sign-in client needs it: how the
// SRP private key x comes from the password under "hash_type" and "hash_meta", and
// (for the directory simulator and tests) how a verifier is made. See README.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/srp/bigint.h"
#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace k7::signin {

// x = num(PBKDF2-HMAC-SHA256(password, salt, iterations, 32 bytes)).
inline constexpr std::string_view kHashTypePbkdf2 = "pbkdf2_sha256";
inline constexpr uint32_t kDefaultIterations = 600000;
inline constexpr uint32_t kMaxIterations = 10000000;

// "hash_meta" of kHashTypePbkdf2: {"iterations":N}.
struct Pbkdf2Meta {
  uint32_t Iterations = 0;
  static constexpr auto Fields() { return std::tuple{json::F("iterations", &Pbkdf2Meta::Iterations)}; }
};
std::string HashMeta(uint32_t iterations);

// The private key x. `salt` is the salt as the service sends it ("s_base64"): the
// minimal big-endian bytes of the stored hexadecimal salt.
Result<srp::BigInt> DeriveX(std::string_view password, std::span<const uint8_t> salt, std::string_view hashType,
                            std::string_view hashMeta);

// What the directory stores for a user's password: salt and verifier as
// hexadecimal texts (the user record's "srpSalt" and "srpVerifier"), with the
// scheme that produced them.
struct PasswordRecord {
  std::string SaltHex;
  std::string VerifierHex;
  std::string HashType;
  std::string HashMeta;
};
// Uses the salt as the service will send it (NumberFromString(saltHex) as
// minimal bytes), so leading zero bytes in the text change nothing.
Result<PasswordRecord> MakePasswordRecord(std::string_view password, std::string_view saltHex,
                                          std::string_view hashType = kHashTypePbkdf2,
                                          std::string_view hashMeta = {});
// 16 random bytes as hexadecimal text, the first byte never zero.
Result<std::string> NewSaltHex();

}  // namespace k7::signin
