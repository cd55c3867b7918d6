/*
 * Checks the device status, which lives both in memory and in the file device_status, and the
 * flags that threads wait on. SetDeviceStatus updates both places, while ReloadDeviceStatus fills
 * memory from the file. The FlagWatcher tests measure elapsed time to tell an immediate answer, a
 * time-out and an early stop apart.
 */
#include "lib/utils/device_status.h"

#include <gtest/gtest.h>
#include <filesystem>

#include <thread>

#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::utils {
namespace {

using namespace std::chrono_literals;

TEST(DeviceStatus, MissingFileKeepsInitAndReloadFails) {
  k7test::TempDataFolder df;
  EXPECT_EQ(GetDeviceStatus(), "init");
  // A true Error means failure. The failed reload must not disturb the status already in memory.
  EXPECT_TRUE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "init");
}

TEST(DeviceStatus, SetWritesExactBytesOwnerOnly) {
  k7test::TempDataFolder df;
  k7test::LogCapture logs;
  ASSERT_FALSE(SetDeviceStatus("approved"));
  EXPECT_EQ(df.Read("device_status"), "approved");
  EXPECT_EQ(GetDeviceStatus(), "approved");
  EXPECT_EQ(k7test::ModeOf(df.Path("device_status")), k7test::ModeShown(std::filesystem::perms(0600)));
  EXPECT_TRUE(logs.Contains("SetDeviceStatus approved"));
}

TEST(DeviceStatus, ReloadTakesTheFileVerbatim) {
  k7test::TempDataFolder df;
  k7test::LogCapture logs;
  // Written past SetDeviceStatus, so memory learns of it only through the reload.
  df.Write("device_status", "staged\r\n");
  ASSERT_FALSE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "staged\r\n") << "junk is kept as an unknown status, not trimmed";
  EXPECT_TRUE(logs.Contains("ReloadDeviceStatus success, deviceStatus = staged"));
}

TEST(FlagWatcher, SetAndGet) {
  FlagWatcher f;
  EXPECT_FALSE(f.Get(MasterKeyReady));
  f.set(true, {MasterKeyReady, VerifierDbReady});
  EXPECT_TRUE(f.Get(MasterKeyReady));
  EXPECT_TRUE(f.Get(VerifierDbReady));
  EXPECT_FALSE(f.Get(DeviceStatusReady));
  f.set(false, {VerifierDbReady});
  EXPECT_FALSE(f.Get(VerifierDbReady));
}

TEST(FlagWatcher, WaitRules) {
  FlagWatcher f;
  f.set(true, {WebsocketConnected});

  auto start = Clock::now();
  EXPECT_TRUE(f.Wait(WebsocketConnected, true, nullptr, 30s)) << "already there: no pause";
  EXPECT_FALSE(f.Wait(DeviceStatusReady, true, nullptr, 0s)) << "time-out 0: one read";
  EXPECT_LT(Clock::now() - start, 50ms);

  start = Clock::now();
  EXPECT_FALSE(f.Wait(DeviceStatusReady, true, nullptr, 350ms));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms) << "three polls of 100 ms";
  EXPECT_LT(took, 1s) << "far from the 30 s it would take without a limit";

  StopSignal stop;
  // The signal is captured by value, so a copy has to share its state with the original; otherwise
  // Raise in the thread would not reach the wait on &stop.
  std::thread raiser([stop] {
    std::this_thread::sleep_for(150ms);
    stop.Raise();
  });
  start = Clock::now();
  EXPECT_FALSE(f.Wait(DeviceStatusReady, true, &stop, 30s));
  EXPECT_LT(Clock::now() - start, 600ms) << "ends soon after the raise, not after 30 s";
  raiser.join();

  // The flag is set 250 ms into the wait, so a negative limit treated as already expired would
  // return false first. f is captured by reference and must outlive the thread, hence the join
  // below.
  std::thread setter([&f] {
    std::this_thread::sleep_for(250ms);
    f.set(true, {DeviceStatusReady});
  });
  EXPECT_TRUE(f.Wait(DeviceStatusReady, true, nullptr, -1s)) << "negative: no limit";
  setter.join();
}

}  // namespace
}  // namespace k7::utils
