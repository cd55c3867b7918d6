// Cost of reading one incoming envelope: the one-pass reader used by the handle loop,
// against building a JSON tree and writing the record out again.
#include <benchmark/benchmark.h>

#include "lib/protocol/messages.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/envelope.h"

namespace {

// Builds the text once per benchmark, outside the timed loops. The initialiser is positional, so
// its values must stay in the field order of the user record. The 512-character and 32-character
// strings make up most of each record's size.
std::string UsersEnvelope(int n) {
  k7::protocol::UserInfos infos;
  for (int i = 0; i < n; ++i) {
    infos.Users.push_back({"id-" + std::to_string(i), "user" + std::to_string(i), "User", "argon2", "m=65536,t=3",
                           std::string(512, 'v'), std::string(32, 's'), "Active", 1000 + i, 100, "TOTP", "general", i});
  }
  infos.IDType = "ID";
  return k7::websocket::EncodeEnvelope("user", k7::json::Encode(infos));
}

void BM_ParseEnvelope(benchmark::State& state) {
  const std::string text = UsersEnvelope(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto env = k7::websocket::ParseEnvelope(text);
    benchmark::DoNotOptimize(env);
  }
  // Iterations times text size gives a bytes-per-second figure, so the runs with 1 and 100 users
  // can be compared with each other and with the tree variant.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEnvelope)->Arg(1)->Arg(100);

void BM_TreeAndReencode(benchmark::State& state) {
  const std::string text = UsersEnvelope(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new record each time, so no iteration decodes into strings already allocated by the one
    // before.
    k7::websocket::Message m;
    auto err = k7::json::Decode(text, m);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TreeAndReencode)->Arg(1)->Arg(100);

void BM_MaskedUserLogText(benchmark::State& state) {
  const std::string text = UsersEnvelope(static_cast<int>(state.range(0)));
  // Parsed once before the loop, so only the masking is timed.
  auto env = k7::websocket::ParseEnvelope(text);
  for (auto _ : state) {
    auto masked = k7::websocket::filterOutSensitive(env->channel, env->data);
    benchmark::DoNotOptimize(masked);
  }
}
BENCHMARK(BM_MaskedUserLogText)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
