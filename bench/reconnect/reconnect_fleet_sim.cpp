// A fleet of agents after a directory outage: when do they redial?
//
// Every agent of a tenant loses its connection at about the same moment (within one
// second), dials again and again with the agent's own back-off while the directory is
// down (a refused dial fails at once), and connects with the first dial after the
// directory is back. The figure that matters to the directory is the peak number of
// dials in any one second, above all in the seconds after it comes back.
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
  int64_t peak = 0;               // most dials in one second over the whole run
  int64_t peak_after_return = 0;  // most dials in one second once the directory is back
  double last_connected = 0;      // when the last agent got its connection back
};

Figures simulate(int agents, double outage, bool jitter, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> notice(0.0, 1.0);
  std::map<int64_t, int64_t> per_second;
  Figures f;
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
  for (auto [second, n] : per_second) {
    f.peak = std::max(f.peak, n);
    if (second >= static_cast<int64_t>(outage)) f.peak_after_return = std::max(f.peak_after_return, n);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int agents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double outage = argc > 2 ? std::atof(argv[2]) : 300;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  std::printf("%d agents, directory down for %.0f s\n", agents, outage);
  std::printf("%-16s %10s %18s %26s %22s\n", "back-off", "dials", "peak dials/second", "peak dials/second after", "all back after (s)");
  for (bool jitter : {false, true}) {
    const Figures f = simulate(agents, outage, jitter, seed);
    std::printf("%-16s %10lld %18lld %26lld %22.1f\n", jitter ? "with jitter" : "without jitter",
                static_cast<long long>(f.dials), static_cast<long long>(f.peak),
                static_cast<long long>(f.peak_after_return), f.last_connected - outage);
  }
  return 0;
}
