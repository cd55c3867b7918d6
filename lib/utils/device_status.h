// The device status (the directory's verdict about this computer, plus a few states
// of the agent's own) and the process-wide readiness flags.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::utils {

// Status values.
inline constexpr const char* kStatusInit = "init";
inline constexpr const char* kStatusNewlyInstalled = "newly_installed";
inline constexpr const char* kStatusRebootNeeded = "reboot_needed";
inline constexpr const char* kStatusStaged = "staged";
inline constexpr const char* kStatusApproved = "approved";
inline constexpr const char* kStatusRestricted = "restricted";
inline constexpr const char* kStatusRemoved = "removed";
inline constexpr const char* kStatusDeviceUuidDuplicated = "device_uuid_duplicated";
inline constexpr const char* kStatusDeviceSignatureChanged = "device_signature_changed";
inline constexpr const char* kStatusUninstalling = "uninstalling";

// The cached status ("init" until loaded or set).
std::string GetDeviceStatus();
// Loads the status file into the cache.
Error ReloadDeviceStatus();
// Writes the status file, then the cache.
Error SetDeviceStatus(const std::string& value);
// Forgets the cached status (tests).
void ResetDeviceStatusForTest();

// Readiness flags.
enum Flag : int {
  VerifierDbReady = 0,
  MasterKeyReady = 1,
  DeviceStatusReady = 2,
  WebsocketConnected = 3,
  DisconnectedMock = 4,
};

class FlagWatcher {
 public:
  static constexpr Duration kPollInterval = std::chrono::milliseconds(100);

  void set(bool value, std::initializer_list<int> flags);
  bool Get(int flag) const;
  // True when the flag has the wanted value; false on time-out or when `stop` is
  // raised. A negative time-out waits without limit.
  bool Wait(int flag, bool want, const StopSignal* stop, Duration timeout) const;

 private:
  mutable std::shared_mutex lock_;
  std::map<int, bool> flags_;
};

// The process-wide flags.
FlagWatcher& Flags();

}  // namespace k7::utils
