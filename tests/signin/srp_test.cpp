// The SRP engine against RFC 5054's vectors where its formulas coincide with
// them, and against a computation written out here, with plain OpenSSL calls, for
// the rest (unpadded numbers, SHA-256, the hash of the XOR in M).
#define OPENSSL_SUPPRESS_DEPRECATED  // SRP_get_default_gN: a second source for the primes
#include "lib/srp/srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srp.h>

#include <chrono>
#include <initializer_list>
#include <string>

namespace k7::srp {

// Tests fix the ephemeral secrets and the scrambling value, and read the numbers.
struct SRPTestAccess {
  // Emptying both public values makes the next EphemeralPublic() derive from the new secret
  // instead of returning the one made from the random secret. This also drops a peer value set
  // earlier, so SetOthersPublic has to be called, or called again, after this. The constant-time
  // mark is set on the copy because e arrives as an ordinary number.
  static void SetPrivate(SRP& s, const BigInt& e) {
    s.ephemeralPrivate_ = e;
    s.ephemeralPrivate_.SetConstTime();
    s.ephemeralPublicA_ = BigInt();
    s.ephemeralPublicB_ = BigInt();
  }
  // Call it after the public values are exchanged and before the first Key(), which then works
  // with this u instead of hashing A and B.
  static void SetU(SRP& s, const BigInt& u) { s.u_ = u; }
  // Dereferences u_, so it needs an earlier SetU or a Key() that succeeded.
  static const BigInt& U(const SRP& s) { return *s.u_; }
  static const BigInt& S(const SRP& s) { return s.premasterKey_; }
  static const BigInt& K(const SRP& s) { return s.k_; }
  static const BigInt& Private(const SRP& s) { return s.ephemeralPrivate_; }
};

namespace {

using A = SRPTestAccess;

// Copies the number in its minimal big-endian form, so the caller keeps ownership of bn. Zero has
// no bytes and becomes an empty buffer.
BigInt fromBn(const BIGNUM* bn) {
  Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  return BigInt::FromBytes(b);
}

// Joins the parts with no separators or lengths, so just the bytes and their order count: {"ab",
// "c"} and {"a", "bc"} hash alike. An empty part leaves no trace, which is how an empty salt drops
// out of M.
Bytes sha256(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  Bytes out(32);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(all.data(), all.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

// Puts zeros in front up to len bytes: 2 with len 256 becomes 255 zeros and 02. x must not be
// longer than len, because the unsigned difference would wrap to a huge count.
Bytes padded(const BigInt& x, size_t len) {
  Bytes b = x.ToBytes();
  b.insert(b.begin(), len - b.size(), 0);
  return b;
}

// Works on the raw BIGNUMs, so the expected values do not pass through the engine under test.
BigInt modExp(const BigInt& base, const BigInt& e, const BigInt& n) {
  BigInt r;
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_exp(r.get(), base.get(), e.get(), n.get(), ctx), 1);
  BN_CTX_free(ctx);
  return r;
}

// The factors may exceed n, since BN_mod_mul reduces the product; the test with oversized A values
// relies on this.
BigInt mulMod(const BigInt& a, const BigInt& b, const BigInt& n) {
  BigInt r;
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_mul(r.get(), a.get(), b.get(), n.get(), ctx), 1);
  BN_CTX_free(ctx);
  return r;
}

// BN_add_word changes its operand in place, so the sum is built on a copy and the group's own
// modulus stays intact.
BigInt plus(const BigInt& a, uint64_t w) {
  BigInt r = a;
  EXPECT_EQ(BN_add_word(r.get(), w), 1);
  return r;
}

// Works on a copy for the same reason as plus(). Applied to N it gives multiples that are 0 mod N
// without being zero themselves.
BigInt times(const BigInt& a, uint64_t w) {
  BigInt r = a;
  EXPECT_EQ(BN_mul_word(r.get(), w), 1);
  return r;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The server's M written out: H(H(H(N) xor H(g)) || H(I) || s || bytes(A) || bytes(B) || K).
Bytes expectedM(const Group& g, const Bytes& salt, std::string_view id, const BigInt& a, const BigInt& b,
                const Bytes& key) {
  // g is hashed in its minimal form here, a single byte for the small generators, unlike in the
  // sign-in multiplier, where it is padded to the length of N.
  Bytes hn = sha256({g.n.ToBytes()}), hg = sha256({g.g.ToBytes()}), x(32);
  for (size_t i = 0; i < 32; ++i) x[i] = hn[i] ^ hg[i];
  return sha256({sha256({x}), sha256({bytesOf(id)}), salt, a.ToBytes(), b.ToBytes(), key});
}

// RFC 5054 Appendix B: the 1024-bit group, I = "alice", P = "password123".
const char kRfcN[] =
    "EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C 9C256576 D674DF74 96EA81D3 383B4813 D692C6E0"
    "E0D5D8E2 50B98BE4 8E495C1D 6089DAD1 5DC7D7B4 6154D6B6 CE8EF4AD 69B15D49 82559B29 7BCF1885 C529F566 660E57EC"
    "68EDBC3C 05726CC0 2FD4CBF4 976EAA9A FD5138FE 8376435B 9FC61D2F C0EB06E3";
// k and x are 20-byte SHA-1 results in the RFC. The engine hashes with SHA-256 and could not
// arrive at them, so the tests hand them in ready-made.
const char kRfcK[] = "7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F";
const char kRfcX[] = "94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124";
// The verifier v = g^x mod N. newSRP takes it for a server in the same argument in which a client
// passes x.
const char kRfcV[] =
    "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 0E379BA4 729FDC59"
    "F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 52E08AB5 EA53D15C 1AFF87B2 B9DA6E04"
    "E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 DB2BE315 E2099AFB";
// The two ephemeral secrets, a for the client and b for the server. newSRP draws random ones, so
// these go in through SetPrivate.
const char kRfcA[] = "60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393";
const char kRfcB[] = "E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20";
// A = g^a mod N, which depends on neither k nor the password.
const char kRfcPubA[] =
    "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B 2D1A5358 A2CF1B6E"
    "0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261"
    "EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B";
// B = (k*v + g^b) mod N, so a match also shows that the supplied k and v were used.
const char kRfcPubB[] =
    "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9"
    "B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A"
    "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58";
const char kRfcU[] = "CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019";
// The premaster secret S that both sides must reach before it is hashed into the key.
const char kRfcS[] =
    "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C 9AE12B0A 6F67809F"
    "0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200 210DCC1F 10EB3394"
    "3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A";

// The fields are g, N, the label and the exponent size in bytes. The group is built here because
// GetGroup knows the numbers 3 to 7 and none of them is the 1024-bit group.
Group rfcGroup() { return Group{BigInt::FromWord(2), NumberFromString(kRfcN), "rfc5054-1024", 32}; }

// A server and a client of group 3 with the sign-in multiplier, public values exchanged.
struct Pair {
  // Built from the verifier v; it does not learn x.
  SRP server;
  // Built from x itself.
  SRP client;
};
// Derives v = g^x mod N from the private x and gives v to the server and x to the client. Both get
// the same multiplier, because B contains k*v and the client has to take out exactly that amount
// to reach the same S. Key() is not called yet, so a test can still replace a secret.
Pair exchanged(const BigInt& x) {
  const Group* g = GetGroup(kSigninGroup);
  BigInt v = modExp(g->g, x, g->n);
  auto [server, serr] = newSRP(true, g, v, &SigninMultiplier());
  auto [client, cerr] = newSRP(false, g, x, &SigninMultiplier());
  EXPECT_FALSE(serr);
  EXPECT_FALSE(cerr);
  EXPECT_FALSE(server.SetOthersPublic(client.EphemeralPublic()));
  EXPECT_FALSE(client.SetOthersPublic(server.EphemeralPublic()));
  return {std::move(server), std::move(client)};
}

// The top bit is forced on, so the result has exactly the requested length: 32 gives a 256-bit
// number. At least one byte must be asked for, since b[0] is written.
BigInt randomNumber(size_t bytes) {
  Bytes b(bytes);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(b.size())), 1);
  b[0] |= 0x80;
  return BigInt::FromBytes(b);
}

// Fermat test to a few bases: a typing error in a prime would not survive it.
bool probablyPrime(const BigInt& p) {
  // For a prime p, base^(p-1) mod p is 1 when p does not divide the base. With p = 7, 2^6 = 64
  // leaves 1; with p = 15, 2^14 leaves 4 and the number is refused.
  BigInt e = p;
  EXPECT_EQ(BN_sub_word(e.get(), 1), 1);
  for (uint64_t base : {2, 3}) {
    if (!BN_is_one(modExp(BigInt::FromWord(base), e, p).get())) return false;
  }
  return true;
}

TEST(SrpGroups, TableHoldsTheRfc5054PrimesAsSafePrimes) {
  struct Want {
    int number;
    const char* label;
    uint64_t g;
    int bits;
    int exponentSize;
    // Null for the 2048-bit group: its prime is not the RFC 3526 one of that size, so it is taken
    // from OpenSSL's SRP table instead.
    BIGNUM* (*reference)(BIGNUM*);
  };
  const Want wants[] = {
      {3, "5054A2048", 2, 2048, 27, nullptr},
      {4, "5054A3072", 5, 3072, 32, BN_get_rfc3526_prime_3072},
      {5, "5054A4096", 5, 4096, 38, BN_get_rfc3526_prime_4096},
      {6, "5054A6144", 5, 6144, 43, BN_get_rfc3526_prime_6144},
      {7, "5054A8192", 19, 8192, 48, BN_get_rfc3526_prime_8192},
  };
  EXPECT_EQ(groupTable().size(), 5u);
  // Numbers just outside 3 to 7 must give null rather than some default group.
  for (int missing : {0, 1, 2, 8}) EXPECT_EQ(GetGroup(missing), nullptr) << missing;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.label);
    const Group* g = GetGroup(w.number);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Label, w.label);
    EXPECT_EQ(g->g, BigInt::FromWord(w.g));
    EXPECT_EQ(g->n.NumBits(), w.bits);
    EXPECT_EQ(g->ExponentSize, w.exponentSize);
    // A second, independent source for the same primes: OpenSSL's copies.
    BIGNUM* ref = w.reference ? w.reference(nullptr)
                              : BN_dup(SRP_get_default_gN(std::to_string(w.bits).c_str())->N);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(g->n, fromBn(ref));
    // Both sources return a BIGNUM owned by the caller: the prime functions allocate one when
    // passed null, and BN_dup copies. Without the copy this call would free OpenSSL's own table
    // entry.
    BN_free(ref);
    // N and (N-1)/2 both prime.
    BigInt q = g->n;
    // N is odd, so dropping the lowest bit gives (N-1)/2, as 23 gives 11. The shift works on the
    // copy q and leaves the table entry alone.
    ASSERT_EQ(BN_rshift1(q.get(), q.get()), 1);
    EXPECT_TRUE(probablyPrime(g->n));
    EXPECT_TRUE(probablyPrime(q));
  }
  BN_CTX* ctx = BN_CTX_new();
  // A stronger test than the two Fermat bases, run on the smallest group, where it is cheapest.
  // Comparing with 1 also catches -1, which OpenSSL returns on an error.
  EXPECT_EQ(BN_check_prime(GetGroup(3)->n.get(), ctx, nullptr), 1);
  BN_CTX_free(ctx);
}

TEST(SrpGroups, SigninMultiplierIsTheHashOfNAndPaddedG) {
  const Group* g = GetGroup(kSigninGroup);
  // N takes 256 bytes at 2048 bits, so g = 2 is hashed as 255 zeros and 02 after it. Both ends
  // must use this form or their keys differ.
  EXPECT_EQ(SigninMultiplier(), BigInt::FromBytes(sha256({g->n.ToBytes(), padded(g->g, 256)})));
  // Without a supplied k the engine hashes g unpadded: a different value.
  auto [s, err] = newSRP(true, g, BigInt::FromWord(12345));
  EXPECT_FALSE(err);
  EXPECT_EQ(A::K(s), BigInt::FromBytes(sha256({g->n.ToBytes(), g->g.ToBytes()})));
  EXPECT_NE(A::K(s), SigninMultiplier());
}

TEST(SrpNumbers, NumberFromString) {
  const struct {
    // Spaces and a lower-case 0x are dropped and the rest is read as hex, so 0A0B is 10 * 256 + 11
    // = 2571. One bad character makes the whole result zero: 12zz does not yield 0x12, and 0X10
    // fails on its capital X. A caller therefore cannot tell bad text from a real 0.
    const char* text;
    uint64_t want;
  } cases[] = {
      {"0x0A 0B", 2571}, {"0A0B", 2571}, {"0x0a0b", 2571}, {" f f ", 255}, {"FF", 255}, {"0", 0},
      {"", 0},           {"0x", 0},      {"zz", 0},        {"12zz", 0},    {"-1", 0},  {"0X10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberFromString(c.text), BigInt::FromWord(c.want)) << c.text;
  // Zero prints as one digit, not as an empty string.
  EXPECT_EQ(NumberFromString("x").ToHex(), "0");
}

TEST(SrpEngine, Rfc5054VectorsWhereTheFormulasCoincide) {
  Group g = rfcGroup();
  // The 1024-bit prime typed above is OpenSSL's as well.
  EXPECT_EQ(g.n, fromBn(SRP_get_default_gN("1024")->N));
  BigInt k = NumberFromString(kRfcK);

  auto [server, serr] = newSRP(true, &g, NumberFromString(kRfcV), &k);
  auto [client, cerr] = newSRP(false, &g, NumberFromString(kRfcX), &k);
  ASSERT_FALSE(serr);
  ASSERT_FALSE(cerr);
  // The secrets go in before the exchange below, because SetPrivate clears the public values of
  // both sides.
  A::SetPrivate(server, NumberFromString(kRfcB));
  A::SetPrivate(client, NumberFromString(kRfcA));
  EXPECT_EQ(server.EphemeralPublic(), NumberFromString(kRfcPubB));
  EXPECT_EQ(client.EphemeralPublic(), NumberFromString(kRfcPubA));

  // The RFC's u is a SHA-1 of padded values; given that u, both sides reach its S.
  ASSERT_FALSE(server.SetOthersPublic(client.EphemeralPublic()));
  ASSERT_FALSE(client.SetOthersPublic(server.EphemeralPublic()));
  A::SetU(server, NumberFromString(kRfcU));
  A::SetU(client, NumberFromString(kRfcU));
  // S is computed inside Key(), so both calls have to come before S is read.
  ASSERT_TRUE(server.Key().ok());
  ASSERT_TRUE(client.Key().ok());
  EXPECT_EQ(A::S(server), NumberFromString(kRfcS));
  EXPECT_EQ(A::S(client), NumberFromString(kRfcS));
  // The session key is the SHA-256 of S in its minimal byte form.
  EXPECT_EQ(*server.Key(), sha256({NumberFromString(kRfcS).ToBytes()}));
}

TEST(SrpEngine, FullExchangeMatchesAnIndependentComputation) {
  Group g = rfcGroup();
  BigInt k = NumberFromString(kRfcK), v = NumberFromString(kRfcV), b = NumberFromString(kRfcB);
  BigInt pubA = NumberFromString(kRfcPubA);
  auto [server, serr] = newSRP(true, &g, v, &k);
  auto [client, cerr] = newSRP(false, &g, NumberFromString(kRfcX), &k);
  A::SetPrivate(server, b);
  A::SetPrivate(client, NumberFromString(kRfcA));
  BigInt pubB = server.EphemeralPublic();
  ASSERT_EQ(client.EphemeralPublic(), pubA);
  ASSERT_FALSE(server.SetOthersPublic(pubA));
  ASSERT_FALSE(client.SetOthersPublic(pubB));

  auto key = server.Key();
  auto ckey = client.Key();
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_TRUE(ckey.ok()) << ckey.error();
  // Here u is left to the engine: SHA-256 over the minimal bytes of A followed by those of B.
  BigInt u = BigInt::FromBytes(sha256({pubA.ToBytes(), pubB.ToBytes()}));
  EXPECT_EQ(A::U(server), u);
  // The server's formula, S = (A * v^u)^b mod N. The client computes (B - k*g^x)^(a + u*x)
  // instead; both equal g^(b*(a + u*x)), so one expected value serves for the two sides.
  BigInt s = modExp(mulMod(modExp(v, u, g.n), pubA, g.n), b, g.n);
  EXPECT_EQ(A::S(server), s);
  EXPECT_EQ(A::S(client), s);
  EXPECT_EQ(*key, sha256({s.ToBytes()}));
  EXPECT_EQ(*ckey, *key);

  const Bytes salt = NumberFromString("BEB25379 D1A8581E B5A72767 3A2441EE").ToBytes();
  auto m = server.M(salt, "alice");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, expectedM(g, salt, "alice", pubA, pubB, *key));

  // The client proves first; the server checks H(bytes(A) || M || K).
  auto cm = client.M(salt, "alice");
  ASSERT_TRUE(cm.ok());
  // The client has its M by now but withholds its proof until GoodServerProof has accepted the
  // server's. The working order is Key, M, GoodServerProof, ClientProof.
  EXPECT_EQ(client.ClientProof().error().message(), "don't construct client proof until server is proved");
  EXPECT_TRUE(client.GoodServerProof(*m));
  auto proof = client.ClientProof();
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(*proof, sha256({pubA.ToBytes(), *m, *key}));
  EXPECT_TRUE(server.GoodClientProof(*proof));
}

TEST(SrpEngine, InvalidPeerValuesBlockTheRecord) {
  const Group* g = GetGroup(kSigninGroup);
  const BigInt& n = g->n;
  const struct {
    const char* name;
    // These values are all 0 mod N. With such an A, S = (A * v^u)^b would be 0 whatever v is, and
    // the key would no longer depend on the password.
    BigInt value;
  } cases[] = {{"zero", BigInt()}, {"N", n}, {"2N", times(n, 2)}, {"7N", times(n, 7)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = newSRP(true, g, BigInt::FromWord(99), &SigninMultiplier());
    EXPECT_FALSE(s.IsPublicValid(c.value));
    EXPECT_EQ(s.SetOthersPublic(c.value).message(), "invalid public exponent");
    EXPECT_EQ(s.Key().error().message(), "we've got bad data");
    // The block is one-way: a good value afterwards does not lift it.
    EXPECT_FALSE(s.SetOthersPublic(BigInt::FromWord(5)));
    EXPECT_EQ(s.Key().error().message(), "we've got bad data");
    // M reports the missing key, not the bad value that caused it.
    EXPECT_EQ(s.M({}, "id").error().message(), "don't try to prove anything before you have the key");
  }
}

TEST(SrpEngine, OversizedPeerValuesAreUsedUnreduced) {
  const Group* g = GetGroup(kSigninGroup);
  const BigInt x = randomNumber(32);
  const BigInt v = modExp(g->g, x, g->n);
  // N + 1 and a 60,000-byte value: no upper bound; their own bytes enter u and M.
  for (const BigInt& bigA : {plus(g->n, 1), randomNumber(60000)}) {
    // N + 1 is 1 mod N but still takes 256 bytes. Hashing the reduced value would feed a single 01
    // into u, and the two ends would disagree.
    SCOPED_TRACE(bigA.NumBytes());
    auto [s, err] = newSRP(true, g, v, &SigninMultiplier());
    // The measured span covers the validity check, B and the key, that is, the work one peer value
    // causes.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(s.SetOthersPublic(bigA));
    const BigInt pubB = s.EphemeralPublic();
    auto key = s.Key();
    // A hostile client must not buy seconds of work with one big number.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(key.ok()) << key.error();
    BigInt u = BigInt::FromBytes(sha256({bigA.ToBytes(), pubB.ToBytes()}));
    EXPECT_EQ(A::U(s), u);
    // The server's random secret is read back through the accessor, as S cannot be recomputed
    // without it. mulMod brings the large A down to the size of N.
    BigInt expectS = modExp(mulMod(modExp(v, u, g->n), bigA, g->n), A::Private(s), g->n);
    EXPECT_EQ(*key, sha256({expectS.ToBytes()}));
    EXPECT_EQ(*s.M({}, "uid"), expectedM(*g, {}, "uid", bigA, pubB, *key));
  }
}

TEST(SrpEngine, ShortBIsHashedAsIs) {
  // About one B in 256 has a zero leading byte; both sides must hash its minimal form.
  const Group* g = GetGroup(kSigninGroup);
  const BigInt x = randomNumber(32);
  auto p = exchanged(x);
  // Draws new secrets until B loses its top byte. At one chance in 256, 5000 tries all miss about
  // three times in a billion runs, and the assertion after the loop reports that case.
  for (int i = 0; i < 5000 && p.server.EphemeralPublic().NumBytes() == 256; ++i) {
    A::SetPrivate(p.server, randomNumber(32));
  }
  const BigInt pubB = p.server.EphemeralPublic();
  ASSERT_LT(pubB.NumBytes(), 256);
  EXPECT_LT(pubB.Compare(g->n), 0);
  // Both directions are exchanged again: SetPrivate emptied the A held by the server, and the
  // client still has the B of the first secret.
  ASSERT_FALSE(p.server.SetOthersPublic(p.client.EphemeralPublic()));
  ASSERT_FALSE(p.client.SetOthersPublic(pubB));
  auto key = p.server.Key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(A::U(p.server), BigInt::FromBytes(sha256({p.client.EphemeralPublic().ToBytes(), pubB.ToBytes()})));
  EXPECT_EQ(*p.client.Key(), *key);
}

TEST(SrpEngine, KeyAndProofsAreComputedOnceAndChecked) {
  auto p = exchanged(randomNumber(32));
  EXPECT_EQ(p.server.M({}, "u").error().message(), "don't try to prove anything before you have the key");
  EXPECT_FALSE(p.server.GoodClientProof(Bytes(32)));  // nothing to compare against yet
  auto k1 = p.server.Key();
  ASSERT_TRUE(k1.ok());
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_EQ(*p.server.Key(), *k1);

  const Bytes salt = {0xab, 0x12};
  auto m1 = p.server.M(salt, "user-1");
  ASSERT_TRUE(m1.ok());
  // Cached: another salt or identity later does not change it.
  EXPECT_EQ(*p.server.M({}, "other"), *m1);

  ASSERT_TRUE(p.client.Key().ok());
  ASSERT_TRUE(p.client.M(salt, "user-1").ok());
  // A 31-byte prefix of the right value is refused, so the length counts too. The refusal is not
  // final: the full value passes on the next line.
  EXPECT_FALSE(p.client.GoodServerProof(Bytes(m1->begin(), m1->end() - 1)));
  ASSERT_TRUE(p.client.GoodServerProof(*m1));
  const Bytes proof = *p.client.ClientProof();

  Bytes shorter(proof.begin(), proof.end() - 1), longer = proof, flipped = proof;
  longer.push_back(0);
  // Changes one bit of the last byte, so a comparison that stops early would let it through.
  flipped[31] ^= 0x01;
  for (const Bytes& bad : {shorter, longer, flipped, Bytes()}) EXPECT_FALSE(p.server.GoodClientProof(bad));
  // The four refused proofs have not locked the server or changed its cached M.
  EXPECT_TRUE(p.server.GoodClientProof(proof));
  EXPECT_EQ(*p.server.Key(), *k1);
}

TEST(SrpEngine, SaltAndIdentityEnterM) {
  const Group* g = GetGroup(kSigninGroup);
  auto p = exchanged(randomNumber(32));
  auto key = p.server.Key();
  ASSERT_TRUE(key.ok());
  const BigInt pubA = p.client.EphemeralPublic(), pubB = p.server.EphemeralPublic();
  // An empty salt contributes nothing.
  EXPECT_EQ(*p.server.M({}, "user-1"), expectedM(*g, {}, "user-1", pubA, pubB, *key));
  // Checks the helper itself: the same hash is spelled out with no salt field at all, and the XOR
  // is done in place.
  EXPECT_EQ(expectedM(*g, {}, "user-1", pubA, pubB, *key),
            sha256({sha256({[&] {
                      Bytes hn = sha256({g->n.ToBytes()}), hg = sha256({g->g.ToBytes()});
                      for (size_t i = 0; i < 32; ++i) hn[i] ^= hg[i];
                      return hn;
                    }()}),
                    sha256({bytesOf("user-1")}), pubA.ToBytes(), pubB.ToBytes(), *key}));
  // Another identity on the client side gives another M.
  ASSERT_TRUE(p.client.Key().ok());
  // Both sides hold the same key, A and B, so the identity alone makes the difference. The server
  // returns its cached M for user-1.
  EXPECT_NE(*p.client.M({}, "user-2"), *p.server.M({}, "user-1"));
}

TEST(SrpEngine, MisuseIsReported) {
  const Group* g = GetGroup(kSigninGroup);
  {
    // newSRP returns an object along with the error, and its methods must answer with errors of
    // their own when there is no group.
    auto [s, err] = newSRP(true, nullptr, BigInt::FromWord(5));
    EXPECT_EQ(err.message(), "group not set");
    EXPECT_FALSE(s.IsPublicValid(BigInt::FromWord(5)));
    EXPECT_EQ(s.Key().error().message(), "group not set");
    EXPECT_EQ(s.SetOthersPublic(BigInt::FromWord(5)).message(), "invalid public exponent");
  }
  {
    // A zero verifier counts as missing. B then stays zero, and although the peer's A is accepted,
    // Key() fails for want of B.
    auto [s, err] = newSRP(true, g, BigInt(), &SigninMultiplier());
    EXPECT_EQ(err.message(), "v must be known before B can be calculated");
    EXPECT_TRUE(s.EphemeralPublic().IsZero());
    ASSERT_FALSE(s.SetOthersPublic(BigInt::FromWord(5)));
    EXPECT_EQ(s.Key().error().message(), "failed to calculate u: both A and B must be known to calculate u");
  }
  {
    auto [s, err] = newSRP(false, g, BigInt::FromWord(7));
    EXPECT_FALSE(err);
    // No B yet.
    EXPECT_EQ(s.Key().error().message(), "failed to calculate u: both A and B must be known to calculate u");
    EXPECT_FALSE(s.GoodServerProof(Bytes(32)));
  }
  {
    // A peer value sharing a factor with a composite modulus is refused.
    Group composite{BigInt::FromWord(2), BigInt::FromWord(15), "toy", 1};
    // The check looks for a factor shared with N: 6 and 15 share 3, 7 and 15 share none, and 22
    // passes although it exceeds 15. With a prime N this comes down to refusing multiples of N, so
    // a composite is needed to see the difference.
    auto [s, err] = newSRP(true, &composite, BigInt::FromWord(4), nullptr);
    EXPECT_FALSE(s.IsPublicValid(BigInt::FromWord(6)));
    EXPECT_TRUE(s.IsPublicValid(BigInt::FromWord(7)));
    EXPECT_TRUE(s.IsPublicValid(BigInt::FromWord(22)));
  }
}

TEST(SrpEngine, SecretsAreFreshAndSized) {
  const Group* g3 = GetGroup(3);
  const Group* g7 = GetGroup(7);
  auto [a, e1] = newSRP(true, g3, BigInt::FromWord(9), &SigninMultiplier());
  auto [b, e2] = newSRP(true, g3, BigInt::FromWord(9), &SigninMultiplier());
  auto [c, e3] = newSRP(false, g7, BigInt::FromWord(9));
  EXPECT_NE(A::Private(a), A::Private(b));
  EXPECT_NE(a.EphemeralPublic(), b.EphemeralPublic());
  // The table lists 27 bytes for group 3, yet its secrets have 32, while group 7 uses its listed
  // 48. The lower bounds fail only if the top eight bytes are all zero.
  EXPECT_LE(A::Private(a).NumBytes(), 32);
  EXPECT_GT(A::Private(a).NumBytes(), 24);  // 32 random bytes; leading zeros are rare
  EXPECT_LE(A::Private(c).NumBytes(), 48);
  EXPECT_GT(A::Private(c).NumBytes(), 40);
  EXPECT_EQ(c.EphemeralPublic(), modExp(g7->g, A::Private(c), g7->n));
}

}  // namespace
}  // namespace k7::srp
