/*
 * Carries out either side of an SRP key exchange over SHA-256. newSRP fixes the role, draws the
 * ephemeral secret and computes the own public value; then SetOthersPublic, Key and M follow in
 * that order, since each needs the results before it. The client must accept the server's M
 * through GoodServerProof before ClientProof gives anything out. Key, M and the client proof are
 * cached in the record, and an invalid public value marks it bad for good.
 */
#include "lib/srp/srp.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "lib/srp/log.h"

namespace k7::srp {

namespace {

// Reports the oldest error in OpenSSL's queue and clears the rest, so that leftovers are not
// blamed for a later failure.
Error opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error::New(buf);
}

// SHA-256 over a sequence of writes.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // A constructor cannot return an error, so the failure is remembered and reported by Write and
    // Sum.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) broken_ = true;
  }
  Error Write(std::span<const uint8_t> data) {
    if (broken_) return Error::New("sha256 unavailable");
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      return opensslError("sha256 update failed");
    }
    return {};
  }
  // Finishes the digest, so a Hasher serves for one sum and takes no writes afterwards.
  Result<Bytes> Sum() {
    if (broken_) return Error::New("sha256 unavailable");
    // Room for the largest digest, then cut to the 32 bytes SHA-256 writes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) return opensslError("sha256 final failed");
    out.resize(len);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool broken_ = false;
};

// H of one byte string.
Result<Bytes> hashOf(std::span<const uint8_t> data, std::string_view what) {
  Hasher h;
  if (auto err = h.Write(data)) return Error::Wrap(fmt::format("failed to write {} to hasher", what), err);
  return h.Sum();
}

struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxDeleter>;
BnCtx newCtx() {
  BnCtx c(BN_CTX_secure_new());
  if (!c) throw std::bad_alloc();
  return c;
}

void must(int ok) {
  // The arithmetic here fails only when memory runs out.
  if (ok != 1) throw std::bad_alloc();
}

// OPENSSL_cleanse is not optimised away as a plain memset before release could be. The result is
// empty, which the SRP methods read as "not computed yet".
void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Constant time over the whole length: no early exit.
bool equalConstTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const BigInt& SigninMultiplier() {
  static const BigInt k = NumberFromString(kSigninMultiplierHex);
  return k;
}

// The role's secret, k and the ephemeral secret are set first because makeA and makeB build on
// them. A null group is noticed only there, and the error comes back beside a record that must not
// be used.
std::pair<SRP, Error> newSRP(bool isServer, const Group* group, const BigInt& xOrV, const BigInt* k) {
  SRP s;
  s.group_ = group;
  s.isServer_ = isServer;
  // The verifier and x are secrets: they go through the constant-time routines.
  if (isServer) {
    s.v_ = xOrV;
    s.v_.SetConstTime();
  } else {
    s.x_ = xOrV;
    s.x_.SetConstTime();
  }
  if (k != nullptr) {
    s.k_ = *k;
  } else {
    (void)s.makeLittleK();
  }
  s.generateMySecret();
  Error err = isServer ? s.makeB() : s.makeA();
  return {std::move(s), std::move(err)};
}

// The BigInt members clear themselves; the plain byte strings need it done here.
SRP::~SRP() {
  wipe(key_);
  wipe(m_);
  wipe(cProof_);
}

// Uses the larger of the minimum and the group's suggested size. There is no fallback for a
// failing random source: the process ends, since the whole exchange rests on this secret.
void SRP::generateMySecret() {
  size_t size = kMinExponentSize;
  if (group_ != nullptr) size = std::max(size, static_cast<size_t>(group_->ExponentSize));
  Bytes secret(size);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    Error err = opensslError("random source failed");
    Log().Fatal("Failed to get random bytes: {}", err);
    std::abort();
  }
  ephemeralPrivate_ = BigInt::FromBytes(secret);
  ephemeralPrivate_.SetConstTime();
  wipe(secret);
}

// k = H(N | g), both as minimal big-endian bytes. A g of 5 adds the single byte 05, so a peer that
// pads g to the length of N arrives at another k.
Error SRP::makeLittleK() {
  if (group_ == nullptr) return Error::New("group not set");
  Hasher h;
  if (auto err = h.Write(group_->n.ToBytes())) return Error::Wrap("failed to write N to hasher", err);
  if (auto err = h.Write(group_->g.ToBytes())) return Error::Wrap("failed to write g to hasher", err);
  auto sum = h.Sum();
  if (!sum.ok()) return sum.error();
  k_ = BigInt::FromBytes(*sum);
  return {};
}

Error SRP::makeA() {
  if (group_ == nullptr) return Error::New("group not set");
  if (isServer_) return Error::New("only the client can make A");
  if (ephemeralPrivate_.IsZero()) generateMySecret();
  auto ctx = newCtx();
  // A = g^a mod N. With N = 23, g = 5 and a = 5 this gives A = 20.
  must(BN_mod_exp(ephemeralPublicA_.get(), group_->g.get(), ephemeralPrivate_.get(), group_->n.get(), ctx.get()));
  return {};
}

// B = (k*v + g^b) mod N. With N = 23, g = 5, k = 3, v = 4 and b = 7 the terms are 12 and 17, so B
// = 29 mod 23 = 6.
Error SRP::makeB() {
  if (group_ == nullptr) return Error::New("group not set");
  if (!isServer_) return Error::New("only the server can make B");
  if (v_.IsZero()) return Error::New("v must be known before B can be calculated");
  if (group_->n.IsZero()) return Error::New("something is wrong if modulus is zero");
  if (k_.IsZero()) {
    if (auto err = makeLittleK()) return err;
  }
  if (ephemeralPrivate_.IsZero()) generateMySecret();
  auto ctx = newCtx();
  BigInt kv, gb;
  const BIGNUM* n = group_->n.get();
  must(BN_mod_mul(kv.get(), k_.get(), v_.get(), n, ctx.get()));
  must(BN_mod_exp(gb.get(), group_->g.get(), ephemeralPrivate_.get(), n, ctx.get()));
  must(BN_mod_add(ephemeralPublicB_.get(), kv.get(), gb.get(), n, ctx.get()));
  return {};
}

// Computes the value if it is still zero. An error is dropped here, and the caller then sees zero.
const BigInt& SRP::EphemeralPublic() {
  if (isServer_) {
    if (ephemeralPublicB_.IsZero()) (void)makeB();
    return ephemeralPublicB_;
  }
  if (ephemeralPublicA_.IsZero()) (void)makeA();
  return ephemeralPublicA_;
}

// Rejects 0, N and every other multiple of N. With such an A the server's S would be 0 whatever
// the verifier, so anyone could compute the key without the password.
bool SRP::IsPublicValid(const BigInt& x) const {
  if (group_ == nullptr || group_->g.IsZero() || group_->n.IsZero()) return false;
  auto ctx = newCtx();
  BigInt r;
  must(BN_nnmod(r.get(), x.get(), group_->n.get(), ctx.get()));
  if (r.IsZero()) return false;
  // For a prime N, X shares a factor with N only when N divides X, tested above; the
  // gcd (dearer than a modular exponentiation) is left for other moduli. And
  // gcd(X, N) = gcd(X mod N, N): the reduced form keeps a huge X cheap.
  if (IsTableGroup(group_)) return true;
  must(BN_gcd(r.get(), r.get(), group_->n.get(), ctx.get()));
  return BN_is_one(r.get());
}

Error SRP::SetOthersPublic(const BigInt& x) {
  if (!IsPublicValid(x)) {
    badState_ = true;
    // A key computed earlier must go too, because Key returns a cached one before it looks at
    // badState_.
    wipe(key_);
    return Error::New("invalid public exponent");
  }
  if (isServer_) {
    ephemeralPublicA_ = x;
  } else {
    ephemeralPublicB_ = x;
  }
  return {};
}

bool SRP::isUValid() {
  if (!u_ || badState_) {
    u_.reset();
    return false;
  }
  return !u_->IsZero();
}

// u = H(A | B), with A first on both sides, whichever role computes it. A public value not yet
// received is zero and so fails the validity check.
Error SRP::calculateU() {
  if (!IsPublicValid(ephemeralPublicA_) || !IsPublicValid(ephemeralPublicB_)) {
    u_.reset();
    return Error::New("both A and B must be known to calculate u");
  }
  Hasher h;
  Bytes ab = ephemeralPublicA_.ToBytes();
  Bytes b = ephemeralPublicB_.ToBytes();
  ab.insert(ab.end(), b.begin(), b.end());
  if (auto err = h.Write(ab)) return Error::Wrap("failed to write to hasher", err);
  auto sum = h.Sum();
  if (!sum.ok()) return Error::Wrap("failed to write to hasher", sum.error());
  u_ = BigInt::FromBytes(*sum);
  if (u_->IsZero()) return Error::New("u == 0, which is a bad thing");
  return {};
}

// The key is the SHA-256 of the shared number S, which client and server reach by different
// formulas. The first success is cached.
Result<Bytes> SRP::Key() {
  if (!key_.empty()) return key_;
  if (badState_) return Error::New("we've got bad data");
  if (group_ == nullptr) return Error::New("group not set");
  if (group_->n.IsZero()) return Error::New("group has 0 modulus");
  if (!isUValid()) {
    if (auto err = calculateU()) return Error::Wrap("failed to calculate u", err);
  }
  if (!isUValid()) {
    badState_ = true;
    return Error::New("invalid u");
  }
  if (ephemeralPrivate_.IsZero()) return Error::New("cannot make Key with my ephemeral secret");

  auto ctx = newCtx();
  const BIGNUM* n = group_->n.get();
  BigInt s;
  s.SetConstTime();
  // With the numbers at makeA and makeB and u = 2, the server gets 4^2 * 20 = 320, reduced to 21,
  // and S = 21^7 mod 23 = 10.
  if (isServer_) {
    if (v_.IsZero() || ephemeralPublicA_.IsZero()) return Error::New("not enough is known to create Key");
    // S = ((v^u mod N) * A)^b mod N; reducing the base first changes nothing.
    BigInt base;
    base.SetConstTime();
    must(BN_mod_exp(base.get(), v_.get(), u_->get(), n, ctx.get()));
    must(BN_mod_mul(base.get(), base.get(), ephemeralPublicA_.get(), n, ctx.get()));
    must(BN_mod_exp(s.get(), base.get(), ephemeralPrivate_.get(), n, ctx.get()));
  } else {
    if (ephemeralPublicB_.IsZero() || x_.IsZero()) return Error::New("not enough is known to create Key");
    // S = ((B - k * (g^x mod N)) mod N)^(a + u*x) mod N, the inner modulus never negative.
    BigInt gx, base, exp;
    gx.SetConstTime();
    base.SetConstTime();
    exp.SetConstTime();
    must(BN_mod_exp(gx.get(), group_->g.get(), x_.get(), n, ctx.get()));
    must(BN_mul(gx.get(), k_.get(), gx.get(), ctx.get()));
    must(BN_sub(base.get(), ephemeralPublicB_.get(), gx.get()));
    // The difference can be negative. On the client, with x = 4, 6 - 3*4 = -6 becomes 17; the
    // exponent is 5 + 2*4 = 13, and 17^13 mod 23 = 10, the server's S.
    must(BN_nnmod(base.get(), base.get(), n, ctx.get()));
    must(BN_mul(exp.get(), u_->get(), x_.get(), ctx.get()));
    must(BN_add(exp.get(), exp.get(), ephemeralPrivate_.get()));
    must(BN_mod_exp(s.get(), base.get(), exp.get(), n, ctx.get()));
  }
  premasterKey_ = std::move(s);
  Bytes sBytes = premasterKey_.ToBytes();
  Hasher h;
  // The error is kept until the bytes are wiped, so they are cleared on the failure path as well.
  Error werr = h.Write(sBytes);
  wipe(sBytes);
  if (werr) return Error::Wrap("failed to write premasterKey to hasher", werr);
  auto k = h.Sum();
  if (!k.ok()) return Error::Wrap("failed to write premasterKey to hasher", k.error());
  if (k->size() != kKeySize) return Errorf("key size should be {}, but instead is {}", kKeySize, k->size());
  key_ = std::move(*k);
  return key_;
}

// M = H(H(H(N) xor H(g)) | H(identity) | salt | A | B | key). The XOR is hashed once more before
// it goes in, and the peer must do the same. After the first success the cached value is returned
// and the arguments are ignored.
Result<Bytes> SRP::M(std::span<const uint8_t> salt, std::string_view identity) {
  if (!m_.empty()) return m_;
  // This also covers the group: a key exists only if Key found group_ set, so it can be
  // dereferenced below.
  if (key_.empty()) return Error::New("don't try to prove anything before you have the key");

  auto hn = hashOf(group_->n.ToBytes(), "N");
  if (!hn.ok()) return Error::Wrap("failed to write group hash to hasher", hn.error());
  auto hg = hashOf(group_->g.ToBytes(), "g");
  if (!hg.ok()) return Error::Wrap("failed to write group hash to hasher", hg.error());
  Bytes groupXOR(hn->size());
  for (size_t i = 0; i < groupXOR.size() && i < hg->size(); ++i) groupXOR[i] = (*hn)[i] ^ (*hg)[i];
  auto groupHash = hashOf(groupXOR, "group XOR");
  if (!groupHash.ok()) return Error::Wrap("failed to write group hash to hasher", groupHash.error());
  auto userHash = hashOf(std::span(reinterpret_cast<const uint8_t*>(identity.data()), identity.size()), "identity");
  if (!userHash.ok()) return Error::Wrap("failed to write u hash to hasher", userHash.error());

  Hasher h;
  if (auto err = h.Write(*groupHash)) return Error::Wrap("failed to write group hash to hasher", err);
  if (auto err = h.Write(*userHash)) return Error::Wrap("failed to write u hash to hasher", err);
  if (auto err = h.Write(salt)) return Error::Wrap("failed to write salt to hasher", err);
  if (auto err = h.Write(ephemeralPublicA_.ToBytes())) return Error::Wrap("failed to write A to hasher", err);
  if (auto err = h.Write(ephemeralPublicB_.ToBytes())) return Error::Wrap("failed to write B to hasher", err);
  if (auto err = h.Write(key_)) return Error::Wrap("failed to write key to hasher", err);
  auto m = h.Sum();
  if (!m.ok()) return Error::Wrap("failed to write key to hasher", m.error());
  m_ = std::move(*m);
  return m_;
}

// The proof is H(A | M | key), so M must have been called before. The client is refused until the
// server has proved itself; the server needs no such step, as it computes the value for
// comparison.
Result<Bytes> SRP::ClientProof() {
  if (!isServer_ && !isServerProved_) return Error::New("don't construct client proof until server is proved");
  if (!cProof_.empty()) return cProof_;
  if (ephemeralPublicA_.IsZero() || m_.empty() || key_.empty()) {
    return Error::New("not enough pieces in place to construct client proof");
  }
  Hasher h;
  if (auto err = h.Write(ephemeralPublicA_.ToBytes())) return Error::Wrap("failed to write A to hasher", err);
  if (auto err = h.Write(m_)) return Error::Wrap("failed to write M to hasher", err);
  if (auto err = h.Write(key_)) return Error::Wrap("failed to write key to hasher", err);
  auto p = h.Sum();
  if (!p.ok()) return Error::Wrap("failed to write key to hasher", p.error());
  cProof_ = std::move(*p);
  return cProof_;
}

bool SRP::GoodClientProof(std::span<const uint8_t> proof) {
  auto mine = ClientProof();
  // Missing pieces give false as well, so the caller cannot tell them from a wrong proof.
  if (!mine.ok()) return false;
  return equalConstTime(*mine, proof);
}

bool SRP::GoodServerProof(std::span<const uint8_t> proof) {
  // Only a client that has already computed its own M can check the server's.
  if (isServer_ || m_.empty()) return false;
  if (!equalConstTime(m_, proof)) return false;
  // Unlocks ClientProof. A wrong proof leaves the flag as it was.
  isServerProved_ = true;
  return true;
}

}  // namespace k7::srp
