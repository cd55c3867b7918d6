// Critical sections shared between the threads of the agent and with any other process
// that takes the same locks: an in-process mutex plus an exclusive lock on byte 0 of a
// lock file in the data folder. Entering is always bounded and gives up at once when
// the service is stopping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"
#include "platform/file_lock.h"

namespace k7::utils {

// Fixed errors.
const Error& ErrFileLocked();      // "file lock is locked"
const Error& ErrServiceAborted();  // "service aborted"

// The service stop signal: raised once by the service's stop, never lowered.
const StopSignal& ServiceStopSignal();
bool IsServiceAborted();

class ISystemLock {
 public:
  virtual ~ISystemLock() = default;
  virtual Error Lock() = 0;
  virtual Error TryLock(Duration timeout) = 0;
  virtual Error Unlock() = 0;
};

class SystemLock : public ISystemLock {
 public:
  explicit SystemLock(std::string filename) : filename_(std::move(filename)) {}
  Error Lock() override;
  Error TryLock(Duration timeout) override;
  // Only the thread that holds the lock may release it.
  Error Unlock() override;
  const std::string& filename() const { return filename_; }

 private:
  Error LockFile(std::optional<Duration> timeout);

  std::string filename_;
  platform::LockFile handle_;
  Mutex m_;
};

// The lock-file path of a named lock: its absolute path in the data folder, whether the
// folder exists yet or not; empty (every entry then fails) when there is no usable data
// folder.
std::string LockPathFor(const std::string& name);

// Enters a critical section in 500-millisecond attempts; a negative time-out waits
// without limit.
Error EnterCritical(ISystemLock& lock, Duration timeout);
inline constexpr Duration kCriticalTimeout = std::chrono::seconds(5);

// The named locks, created (and their paths fixed) at their first use; the agent uses
// both when it loads.
SystemLock& DBCritical();    // the verifier and random databases
SystemLock& SyncCritical();  // user synchronisation with local accounts

}  // namespace k7::utils
