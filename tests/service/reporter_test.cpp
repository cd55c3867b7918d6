/*
 * Checks two decisions: whether a device status differs enough from the one before to be sent, and
 * which reporting period a config file yields. The first compares two plain values and needs no
 * setup. The second goes through files in a temporary data folder and the shared utils::Config(),
 * whose cache has to be cleared between cases.
 */
#include "lib/service/reporter.h"

#include <gtest/gtest.h>

#include "lib/utils/config.h"
#include "tests/support/support.h"

namespace k7::service {
namespace {

protocol::SystemStatus Status(int64_t boot, int64_t total, int64_t usage, bool enc, std::string ip) {
  return {boot, total, usage, enc, std::move(ip)};
}

TEST(Reporter, StatusIsSentOnlyWhenSomethingWorthTellingChanged) {
  const auto base = Status(1000, 5000, 1000, false, "10.0.0.2");
  // The usage rate is new / (old + 1), so 1000 -> 1010 gives 1010 / 1001 = 1.009 and is not sent,
  // while 1012 / 1001 = 1.011 is.
  struct Case {
    const char* what;
    protocol::SystemStatus current;
    bool send;
  } cases[] = {
      {"nothing changed", base, false},
      {"boot time one second later", Status(1001, 5000, 1000, false, "10.0.0.2"), true},
      {"storage total", Status(1000, 5001, 1000, false, "10.0.0.2"), true},
      {"usage 1000 -> 1010 (rate 1.009)", Status(1000, 5000, 1010, false, "10.0.0.2"), false},
      {"usage 1000 -> 1012 (rate 1.011)", Status(1000, 5000, 1012, false, "10.0.0.2"), true},
      {"usage 1000 -> 980 (rate 0.979)", Status(1000, 5000, 980, false, "10.0.0.2"), true},
      {"encryption", Status(1000, 5000, 1000, true, "10.0.0.2"), true},
      {"address", Status(1000, 5000, 1000, false, "10.0.0.3"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(needUpdateDeviceStatus(base, c.current), c.send) << c.what;
}

TEST(Reporter, ZeroUsageTwiceCountsAsAChange) {
  // rate 0 / (0 + 1) = 0 is below 0.99.
  k7test::LogCapture log;
  EXPECT_TRUE(needUpdateDeviceStatus(Status(1, 2, 0, false, ""), Status(1, 2, 0, false, "")));
  EXPECT_TRUE(log.Contains("storageUsage chagned from 0 to 0, rate: 0"));
}

TEST(Reporter, PeriodFallsBackOnMissingBadOrTooSmallValues) {
  k7test::TempDataFolder df;
  struct Case {
    const char* value;  // nullptr: no file
    int64_t want;
  } cases[] = {{nullptr, 3600}, {"2", 3600}, {"abc", 3600}, {"5", 5}, {"120", 120}, {"-10", 3600}};
  // The case without a file must stay first: nothing in the loop deletes the file that a later
  // case writes.
  for (const auto& c : cases) {
    if (c.value) df.Write(utils::kReportStatusPeriod, c.value);
    utils::Config().ClearCache();
    EXPECT_EQ(configPeriodSeconds(utils::kReportStatusPeriod, 3600), c.want) << (c.value ? c.value : "(none)");
  }
}

}  // namespace
}  // namespace k7::service
