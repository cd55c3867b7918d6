/*
 * Turns a password into the SRP private key x and, for a stored record, into the verifier g^x mod
 * n. Sign-in and MakePasswordRecord share DeriveX, so a password matches its record only when salt
 * bytes and iteration count are the same on both sides.
 */
#include "tools/signin_client/password.h"

#include <openssl/evp.h>

#include "lib/crypto/aes_gcm.h"
#include "lib/srp/groups.h"

namespace k7::signin {

std::string HashMeta(uint32_t iterations) { return json::Encode(Pbkdf2Meta{iterations}); }

Result<srp::BigInt> DeriveX(std::string_view password, std::span<const uint8_t> salt, std::string_view hashType,
                            std::string_view hashMeta) {
  if (hashType != kHashTypePbkdf2) return Errorf("unsupported hash_type {:?}", hashType);
  Pbkdf2Meta meta;
  if (auto err = json::Decode(hashMeta, meta)) return Wrapf(err, "invalid hash_meta ({})", err);
  // A count left at its default of 0 is refused; the upper bound caps the time of one derivation,
  // which grows with the count.
  if (meta.Iterations == 0 || meta.Iterations > kMaxIterations) {
    return Errorf("invalid hash_meta (iterations must be 1 to {})", kMaxIterations);
  }
  Bytes dk(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(meta.Iterations), EVP_sha256(), static_cast<int>(dk.size()),
                        dk.data()) != 1) {
    return Error::New("PBKDF2 failed");
  }
  srp::BigInt x = srp::BigInt::FromBytes(dk);
  crypto::WipeBytes(dk);
  return x;
}

Result<PasswordRecord> MakePasswordRecord(std::string_view password, std::string_view saltHex,
                                          std::string_view hashType, std::string_view hashMeta) {
  const std::string meta = hashMeta.empty() ? HashMeta(kDefaultIterations) : std::string(hashMeta);
  // Going through a number drops leading zero bytes: 00AB12 becomes the bytes AB 12. A zero salt
  // leaves no bytes and is refused.
  const Bytes salt = srp::NumberFromString(saltHex).ToBytes();
  if (salt.empty()) return Error::New("salt must be non-zero hexadecimal text");
  auto x = DeriveX(password, salt, hashType, meta);
  if (!x.ok()) return x.error();
  const srp::Group* g = srp::GetGroup(srp::kSigninGroup);
  srp::BigInt v;
  // x is secret, and BN_mod_exp picks its constant-time method by a flag on the exponent, so this
  // comes first.
  x->SetConstTime();
  BN_CTX* ctx = BN_CTX_new();
  const int ok = ctx != nullptr ? BN_mod_exp(v.get(), g->g.get(), x->get(), g->n.get(), ctx) : 0;
  BN_CTX_free(ctx);
  if (ok != 1) return Error::New("verifier computation failed");
  return PasswordRecord{HexEncode(salt), HexEncode(v.ToBytes()), std::string(hashType), meta};
}

Result<std::string> NewSaltHex() {
  for (;;) {
    auto salt = crypto::RandomBytes(16);
    if (!salt.ok()) return salt.error();
    // MakePasswordRecord would drop a leading zero byte, so about one draw in 256 is repeated.
    if ((*salt)[0] != 0) return HexEncode(*salt);
  }
}

}  // namespace k7::signin
