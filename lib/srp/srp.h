// SRP-6a with SHA-256: one exchange in one role. The sign-in runs the server role:
//
//   auto [s, err] = newSRP(true, GetGroup(kSigninGroup), v, &signinK);
//   s.SetOthersPublic(A); B = s.EphemeralPublic(); s.Key(); s.M(salt, userID);
//   s.GoodClientProof(proof); s.Key() -> the 32-byte session key
//
// Every number that enters a hash or leaves the engine is in its minimal big-endian
// form (bytes(X)); nothing is padded to the length of N. Not thread-safe: one
// record belongs to one connection at a time.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "lib/srp/bigint.h"
#include "lib/srp/groups.h"
#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

namespace k7::srp {

// The multiplier the sign-in passes for group 3: H(bytes(N) || PAD(g)), g padded to
// the 256-byte length of N (the digest's leading zero digit is not written).
inline constexpr std::string_view kSigninMultiplierHex =
    "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";
const BigInt& SigninMultiplier();

inline constexpr size_t kMinExponentSize = 32;
inline constexpr size_t kKeySize = 32;

class SRP;

// A new record. The server role takes the verifier v, the client role the private
// key x. Without `k` the engine derives it (H(bytes(N) || bytes(g)), g unpadded).
// The error is that of the last step (computing B or A); the record is usable
// either way and reports the same problem again later.
std::pair<SRP, Error> newSRP(bool isServer, const Group* group, const BigInt& xOrV, const BigInt* k = nullptr);

class SRP {
 public:
  SRP(SRP&&) noexcept = default;
  SRP& operator=(SRP&&) noexcept = default;
  SRP(const SRP&) = delete;
  SRP& operator=(const SRP&) = delete;
  ~SRP();

  // Own public value: B in the server role, A in the client role.
  const BigInt& EphemeralPublic();
  // False for no group, a zero generator, a multiple of N or a value sharing a
  // factor with N. There is no upper bound: N + 1 passes and is used unreduced.
  bool IsPublicValid(const BigInt& x) const;
  // The peer's public value (A for the server, B for the client). An invalid
  // value blocks the record for good ("invalid public exponent").
  Error SetOthersPublic(const BigInt& x);
  // K = H(bytes(S)), 32 bytes; computed once.
  Result<Bytes> Key();
  // H(H(H(N) xor H(g)) || H(identity) || salt || bytes(A) || bytes(B) || K); computed once.
  Result<Bytes> M(std::span<const uint8_t> salt, std::string_view identity);
  // H(bytes(A) || M || K). The client role needs the server proved first.
  Result<Bytes> ClientProof();
  // Constant-time comparison of the peer's proof with ClientProof.
  bool GoodClientProof(std::span<const uint8_t> proof);
  // Client role: constant-time comparison of the server's proof with M; a match
  // marks the server proved. M must have been computed.
  bool GoodServerProof(std::span<const uint8_t> proof);

  bool isServer() const { return isServer_; }

 private:
  friend std::pair<SRP, Error> newSRP(bool, const Group*, const BigInt&, const BigInt*);
  friend struct SRPTestAccess;  // tests set the ephemeral secrets and read the numbers
  SRP() = default;

  void generateMySecret();
  Error makeLittleK();
  Error makeA();
  Error makeB();
  bool isUValid();
  Error calculateU();

  const Group* group_ = nullptr;
  BigInt ephemeralPrivate_;
  BigInt ephemeralPublicA_;
  BigInt ephemeralPublicB_;
  BigInt x_;
  BigInt v_;
  std::optional<BigInt> u_;
  BigInt k_;
  BigInt premasterKey_;
  Bytes key_;
  bool isServer_ = false;
  bool badState_ = false;
  bool isServerProved_ = false;
  Bytes m_;
  Bytes cProof_;
};

}  // namespace k7::srp
