// A fleet of agents after a directory outage: when do they redial?
//
// Every agent of a tenant loses its connection at about the same moment (within one
// second), dials again and again with the agent's own back-off while the directory is
// down (a refused dial fails at once), and connects with the first dial after the
// directory is back. The figures that matter to the directory: how many dials in all
// (jitter must not add any: its mean is the wait itself), and the most dials in any one
// second during the outage once its first wave is over (the first redial is immediate,
// so every agent redials in the first second whatever the jitter) and after the
// directory is back.
//
//   reconnect_fleet_sim [agents=10000] [outage_seconds=300] [seed=1]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "lib/service/ws_thread.h"

namespace {

struct Figures {
  int64_t dials = 0;
  int64_t peak_first_wave = 0;    // in the first second: every agent's immediate redial
  int64_t peak_outage = 0;        // during the outage, after the first second
  int64_t peak_capped = 0;        // during the outage, once every wait reached its cap (10 s)
  int64_t peak_after_return = 0;  // once the directory is back
  double last_connected = 0;      // when the last agent got its connection back
};

Figures simulate(int agents, double outage, bool jitter, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> notice(0.0, 1.0);
  std::map<int64_t, int64_t> per_second;
  Figures f;
  // The unjittered waits 0, 1, 3 and 7 s come before the first capped one: from then on
  // an agent's waits are all of 10 s.
  const int64_t capped_from = 0 + 1 + 3 + 7 + 1;
  for (int a = 0; a < agents; ++a) {
    double t = notice(rng);
    int failures = 0;
    for (;;) {
      t += std::chrono::duration<double>(k7::service::backoffDelay(failures, jitter, rng)).count();
      ++per_second[static_cast<int64_t>(t)];
      ++f.dials;
      if (t >= outage) break;
      ++failures;
    }
    f.last_connected = std::max(f.last_connected, t);
  }
  const auto back = static_cast<int64_t>(outage);
  for (auto [second, n] : per_second) {
    if (second == 0) f.peak_first_wave = std::max(f.peak_first_wave, n);
    if (second >= 1 && second < back) f.peak_outage = std::max(f.peak_outage, n);
    if (second >= capped_from && second < back) f.peak_capped = std::max(f.peak_capped, n);
    if (second >= back) f.peak_after_return = std::max(f.peak_after_return, n);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int agents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double outage = argc > 2 ? std::atof(argv[2]) : 300;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  std::printf("%d agents, directory down for %.0f s; peaks are dials in one second\n", agents, outage);
  std::printf("%-15s %9s %12s %14s %14s %16s %14s\n", "back-off", "dials", "first wave", "outage after", "outage, waits",
              "after the", "all back");
  std::printf("%-15s %9s %12s %14s %14s %16s %14s\n", "", "", "(1st second)", "the 1st second", "at their cap",
              "directory's return", "after (s)");
  const Figures plain = simulate(agents, outage, false, seed);
  const Figures jit = simulate(agents, outage, true, seed);
  for (const auto* f : {&plain, &jit}) {
    std::printf("%-15s %9lld %12lld %14lld %14lld %16lld %14.1f\n", f == &plain ? "without jitter" : "with jitter",
                static_cast<long long>(f->dials), static_cast<long long>(f->peak_first_wave),
                static_cast<long long>(f->peak_outage), static_cast<long long>(f->peak_capped),
                static_cast<long long>(f->peak_after_return), f->last_connected - outage);
  }
  auto times = [](int64_t a, int64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
  std::printf("with jitter: %+.1f %% dials; peaks %.1fx lower after the first second, %.1fx once the waits are "
              "capped, %.1fx after the directory's return\n",
              100.0 * (times(jit.dials, plain.dials) - 1), times(plain.peak_outage, jit.peak_outage),
              times(plain.peak_capped, jit.peak_capped), times(plain.peak_after_return, jit.peak_after_return));
  return 0;
}
