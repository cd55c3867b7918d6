/*
 * Gives OpenSSL's BIGNUM value semantics: each object owns its number, and a failed allocation
 * surfaces as std::bad_alloc. Moving out by construction leaves a null pointer, which only
 * assignment and destruction check for.
 */
#include "lib/srp/bigint.h"

#include <new>
#include <utility>

namespace k7::srp {

namespace {
BIGNUM* mustNew() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}
}  // namespace

BigInt::BigInt() : bn_(mustNew()) {}

BigInt::BigInt(const BigInt& o) : bn_(mustNew()) {
  // BN_copy does not carry over the constant-time flag, so a copy of a secret needs SetConstTime
  // again.
  if (BN_copy(bn_, o.bn_) == nullptr) throw std::bad_alloc();
}

BigInt::BigInt(BigInt&& o) noexcept : bn_(std::exchange(o.bn_, nullptr)) {}

BigInt& BigInt::operator=(const BigInt& o) {
  if (this != &o) {
    if (bn_ == nullptr) bn_ = mustNew();
    if (BN_copy(bn_, o.bn_) == nullptr) throw std::bad_alloc();
  }
  return *this;
}

BigInt& BigInt::operator=(BigInt&& o) noexcept {
  // The old number passes to `o` and is cleared when that object is destroyed.
  std::swap(bn_, o.bn_);
  return *this;
}

BigInt::~BigInt() {
  if (bn_ != nullptr) BN_clear_free(bn_);
}

BigInt BigInt::FromWord(uint64_t w) {
  BigInt r;
  if (BN_set_word(r.bn_, w) != 1) throw std::bad_alloc();
  return r;
}

BigInt BigInt::FromBytes(std::span<const uint8_t> b) {
  BigInt r;
  if (!b.empty() && BN_bin2bn(b.data(), static_cast<int>(b.size()), r.bn_) == nullptr) throw std::bad_alloc();
  return r;
}

Bytes BigInt::ToBytes() const {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn_)));
  if (!out.empty()) BN_bn2bin(bn_, out.data());
  return out;
}

std::string BigInt::ToHex() const {
  char* hex = BN_bn2hex(bn_);
  if (hex == nullptr) throw std::bad_alloc();
  std::string s(hex);
  OPENSSL_free(hex);
  return s;
}

}  // namespace k7::srp
