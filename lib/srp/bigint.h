// A non-negative big integer over OpenSSL's BIGNUM, owned and wiped on release.
// Zero is the default value and means "not known yet" in the SRP record.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/encoding.h"

namespace k7::srp {

class BigInt {
 public:
  BigInt();
  BigInt(const BigInt& o);
  BigInt(BigInt&& o) noexcept;
  BigInt& operator=(const BigInt& o);
  BigInt& operator=(BigInt&& o) noexcept;
  ~BigInt();

  static BigInt FromWord(uint64_t w);
  // num(b): the big-endian unsigned value of `b`; the empty string is zero.
  static BigInt FromBytes(std::span<const uint8_t> b);

  // bytes(X): minimal big-endian bytes, empty for zero.
  Bytes ToBytes() const;
  std::string ToHex() const;  // upper case, "0" for zero

  bool IsZero() const { return BN_is_zero(bn_); }
  int Compare(const BigInt& o) const { return BN_cmp(bn_, o.bn_); }
  friend bool operator==(const BigInt& a, const BigInt& b) { return a.Compare(b) == 0; }
  int NumBits() const { return BN_num_bits(bn_); }
  int NumBytes() const { return BN_num_bytes(bn_); }

  // Exponents that are secrets go through the constant-time routines.
  void SetConstTime() { BN_set_flags(bn_, BN_FLG_CONSTTIME); }

  BIGNUM* get() { return bn_; }
  const BIGNUM* get() const { return bn_; }

 private:
  BIGNUM* bn_;
};

}  // namespace k7::srp
