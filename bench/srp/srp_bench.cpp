// The service's side of one SRP exchange of the sign-in, beside the three modular
// exponentiations it cannot avoid (g^b, v^u and (v^u * A)^b, with the same
// constant-time routines the engine uses for secrets). The engine should stay
// within 1.3 times the bare exponentiations.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <chrono>

#include "lib/srp/srp.h"

namespace {

using k7::Bytes;
using k7::srp::BigInt;

struct Fixture {
  const k7::srp::Group* g = k7::srp::GetGroup(k7::srp::kSigninGroup);
  BigInt x, v, A;
  Bytes salt = Bytes(16, 0x5a);
  Bytes proof = Bytes(32, 0x11);
  Fixture() {
    x = random(32);
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(v.get(), g->g.get(), x.get(), g->n.get(), ctx);
    BN_CTX_free(ctx);
    auto [client, err] = k7::srp::newSRP(false, g, x, &k7::srp::SigninMultiplier());
    A = client.EphemeralPublic();
  }
  static BigInt random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return BigInt::FromBytes(b);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// newSRP (draws b, makes B) -> SetOthersPublic(A) -> EphemeralPublic -> Key -> M ->
// GoodClientProof -> Key, as the handshake calls them. The proof is refused (a
// right one costs the same: the comparison is constant-time).
bool serverExchange(const Fixture& f) {
  auto [s, err] = k7::srp::newSRP(true, f.g, f.v, &k7::srp::SigninMultiplier());
  if (s.SetOthersPublic(f.A)) return false;
  benchmark::DoNotOptimize(s.EphemeralPublic().ToBytes());
  if (!s.Key().ok() || !s.M(f.salt, "user-id-0001").ok()) return false;
  benchmark::DoNotOptimize(s.GoodClientProof(f.proof));
  return s.Key().ok();
}

void unavoidable(const Fixture& f, BN_CTX* ctx) {
  BigInt b = Fixture::random(32), u = Fixture::random(32), v = f.v, gb, base, s;
  b.SetConstTime();
  v.SetConstTime();
  BN_mod_exp(gb.get(), f.g->g.get(), b.get(), f.g->n.get(), ctx);
  BN_mod_exp(base.get(), v.get(), u.get(), f.g->n.get(), ctx);
  BN_mod_mul(base.get(), base.get(), f.A.get(), f.g->n.get(), ctx);
  BN_mod_exp(s.get(), base.get(), b.get(), f.g->n.get(), ctx);
  benchmark::DoNotOptimize(s.get());
}

void BM_ServerExchange(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    if (!serverExchange(f)) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_ServerExchange)->Unit(benchmark::kMicrosecond);

void BM_UnavoidableModExp(benchmark::State& state) {
  const Fixture& f = fixture();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) unavoidable(f, ctx);
  BN_CTX_free(ctx);
}
BENCHMARK(BM_UnavoidableModExp)->Unit(benchmark::kMicrosecond);

// Both, interleaved so that a busy machine weighs on them alike; "ratio" is the
// exchange's time over the exponentiations' time.
void BM_ExchangeOverModExp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Fixture& f = fixture();
  BN_CTX* ctx = BN_CTX_new();
  Clock::duration exchange{}, modexp{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!serverExchange(f)) state.SkipWithError("exchange failed");
    auto t1 = Clock::now();
    unavoidable(f, ctx);
    auto t2 = Clock::now();
    exchange += t1 - t0;
    modexp += t2 - t1;
  }
  BN_CTX_free(ctx);
  state.counters["ratio"] = static_cast<double>(exchange.count()) / static_cast<double>(modexp.count());
}
BENCHMARK(BM_ExchangeOverModExp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
