/*
 * Keeps the device status in memory in step with its file, and lets threads wait on boolean flags.
 * Loading and setting the status hold one mutex through both the file access and the cache update,
 * so concurrent calls cannot leave the two in a different order. Flags live apart under a
 * reader-writer lock, and waiting polls them rather than being notified.
 */
#include "lib/utils/device_status.h"

#include <mutex>
#include <thread>

#include "lib/utils/files.h"
#include "lib/utils/log.h"

namespace k7::utils {
namespace {

struct StatusCache {
  std::mutex mu;
  std::string value = kStatusInit;
};

StatusCache& Cache() {
  static auto* c = new StatusCache();
  return *c;
}

}  // namespace

std::string GetDeviceStatus() {
  auto& c = Cache();
  std::lock_guard l(c.mu);
  return c.value;
}

Error ReloadDeviceStatus() {
  auto& c = Cache();
  std::lock_guard l(c.mu);
  Log().Info("ReloadDeviceStatus");
  auto path = GetDataFolder("device_status");
  if (!path.ok()) return path.error();
  auto content = platform::ReadFile(*path);
  if (!content.ok()) return content.error();
  // Reached only when the file was read; on failure the previous status stays in use.
  c.value = std::move(*content);
  Log().Info("ReloadDeviceStatus success, deviceStatus = {}", c.value);
  return {};
}

Error SetDeviceStatus(const std::string& value) {
  auto& c = Cache();
  std::lock_guard l(c.mu);
  Log().Info("SetDeviceStatus {}", value);
  auto path = GetDataFolder("device_status");
  if (!path.ok()) return path.error();
  if (auto err = WriteFileAtomic(*path, value, 0644)) return err;
  c.value = value;
  if (platform::Chmod(*path, 0600)) Log().Error("Failed to change device_status to proper permission");
  return {};
}

void ResetDeviceStatusForTest() {
  auto& c = Cache();
  std::lock_guard l(c.mu);
  c.value = kStatusInit;
}

void FlagWatcher::set(bool value, std::initializer_list<int> flags) {
  std::unique_lock l(lock_);
  for (int f : flags) flags_[f] = value;
}

bool FlagWatcher::Get(int flag) const {
  std::shared_lock l(lock_);
  auto it = flags_.find(flag);
  // A flag that was never set reads as false, so waiting for false on it succeeds at once.
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int flag, bool want, const StopSignal* stop, Duration timeout) const {
  const bool limited = timeout.count() >= 0;
  // The time-out becomes a count of whole polls: 250 ms gives 2, so the flag is checked three
  // times, over about 200 ms. Zero gives a single check.
  const int64_t allowed = limited ? timeout / kPollInterval : 0;
  int64_t polls = 0;
  for (;;) {
    // Checked before `stop`, so a flag that already has the wanted value wins over a raised stop
    // signal.
    if (Get(flag) == want) return true;
    if (limited) {
      if (polls >= allowed) return false;
      ++polls;
    }
    if (stop) {
      if (stop->WaitFor(kPollInterval)) return false;
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

FlagWatcher& Flags() {
  static auto* f = new FlagWatcher();
  return *f;
}

}  // namespace k7::utils
