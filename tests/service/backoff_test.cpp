/*
 * Checks the wait between connection attempts as a function of the failure count, first without
 * jitter, where the values are exact, and then with jitter, where only range, mean and spread can
 * be checked. The generators have fixed seeds, so a run repeats the same draws. The last test
 * covers the text form of durations.
 */
#include <gtest/gtest.h>

#include "lib/service/ws_thread.h"

namespace k7::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, DoublesFromZeroAndStopsAtTenSeconds) {
  std::mt19937_64 rng(7);
  // The wait is 2^n - 1 seconds, cut at 10: three failures give 7, four would give 15 and give 10.
  const int64_t want[] = {0, 1, 3, 7, 10, 10, 10, 10};
  for (int failures = 0; failures < 8; ++failures) {
    EXPECT_EQ(backoffDelay(failures, false, rng), seconds(want[failures])) << failures;
  }
  // A very long outage must not overflow the shift.
  EXPECT_EQ(backoffDelay(200, false, rng), seconds(10));
}

TEST(Backoff, JitterDrawsAroundTheWaitWithTheWaitAsItsMean) {
  std::mt19937_64 rng(11);
  for (int failures = 0; failures < 6; ++failures) {
    const auto full = backoffDelay(failures, false, rng);
    // lo starts above the largest draw allowed, 1.9 times the wait, so the first draw replaces it.
    Duration lo = full * 3, hi = Duration::zero(), sum = Duration::zero();
    constexpr int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
      const auto d = backoffDelay(failures, true, rng);
      ASSERT_GE(d, full / 10) << failures;
      ASSERT_LE(d, full * 19 / 10) << failures;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      sum += d;
    }
    // With no failures each draw is zero, and the strict spread check below could not hold.
    if (full == Duration::zero()) continue;
    // As many dials as without jitter: the mean is the wait itself.
    const double mean = std::chrono::duration<double>(sum).count() / kDraws;
    EXPECT_NEAR(mean, std::chrono::duration<double>(full).count(), 0.01 * std::chrono::duration<double>(full).count())
        << failures;
    // The draws cover the range rather than sitting on one value.
    EXPECT_GT(hi - lo, full * 17 / 10) << failures;
  }
}

TEST(Backoff, DurationsReadAsAPersonWritesThem) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{seconds(0), "0s"},          {seconds(1), "1s"},          {seconds(10), "10s"},
               {milliseconds(2500), "2.5s"}, {milliseconds(7125), "7.125s"}, {seconds(90), "1m30s"},
               {seconds(3600), "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

}  // namespace
}  // namespace k7::service
