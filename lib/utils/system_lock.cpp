#include "lib/utils/system_lock.h"

#include "lib/utils/files.h"
#include "lib/utils/log.h"

namespace k7::utils {

const Error& ErrFileLocked() {
  static const Error e = Error::New("file lock is locked");
  return e;
}

const Error& ErrServiceAborted() {
  static const Error e = Error::New("service aborted");
  return e;
}

const StopSignal& ServiceStopSignal() {
  static const StopSignal s;
  return s;
}

bool IsServiceAborted() { return ServiceStopSignal().IsRaised(); }

Error SystemLock::LockFile(std::optional<Duration> timeout) {
  if (filename_.empty()) return Error::New("no data folder to hold the lock file");
  auto f = platform::LockFile::Open(filename_);
  if (!f.ok()) return f.error();
  if (timeout) timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);  // whole milliseconds
  auto held = f->LockByte0(timeout);
  if (!held.ok()) return held.error();
  if (!*held) return ErrFileLocked();
  handle_ = std::move(*f);
  return {};
}

Error SystemLock::Lock() {
  m_.lock();
  if (auto err = LockFile(std::nullopt)) {
    m_.unlock();
    return err;
  }
  return {};
}

Error SystemLock::TryLock(Duration timeout) {
  // One deadline covers both layers: with 500 ms allowed and 200 ms spent on the mutex, about 300
  // ms remain for the file.
  const auto deadline = Clock::now() + timeout;
  if (!m_.TryLock(timeout)) return ErrFileLocked();
  const auto remaining = deadline - Clock::now();
  if (remaining.count() < 0) {
    m_.unlock();
    return ErrFileLocked();
  }
  if (auto err = LockFile(remaining)) {
    m_.unlock();
    return err;
  }
  return {};
}

Error SystemLock::Unlock() {
  Error result;
  if (handle_.is_open()) {
    auto r = handle_.Release(/*remove=*/true);
    if (r.remove_error) Log().Warn("Remove file lock: {}", r.remove_error);
    result = r.close_error;
  }
  m_.unlock();
  return result;
}

std::string LockPathFor(const std::string& name) {
  // Always the data folder's own path, never a name relative to the working directory
  // (under systemd that is "/", and every process started from one folder would share
  // the file): while the folder does not exist, entering fails with the open error, and
  // it works once the installation has made the folder.
  auto path = GetDataFolder(name);
  if (!path.ok()) {
    Log().Error("getLockPath: {}", path.error());
    return {};
  }
  if (!PathOf(*path).is_absolute()) {
    Log().Error("getLockPath: the data folder '{}' is not an absolute path", *path);
    return {};
  }
  return *path;
}

Error EnterCritical(ISystemLock& lock, Duration timeout) {
  using std::chrono::milliseconds;
  if (timeout.count() < 0) return lock.Lock();
  // A time-out of 5 s gives 5000 / 500 + 1 = 11 attempts, and zero still gives one.
  const int64_t attempts = timeout / milliseconds(500) + 1;
  for (int64_t i = 0; i < attempts; ++i) {
    if (IsServiceAborted()) return ErrServiceAborted();
    auto err = lock.TryLock(milliseconds(500));
    if (!err) return {};
    // Only a busy lock is tried again; another error goes straight to the caller.
    if (!err.Is(ErrFileLocked())) return err;
  }
  return ErrFileLocked();
}

// Made on first use; the agent makes both when it loads (main/main.cpp), so their paths
// are fixed before anything runs. Test programs make both in a data folder of the
// process's own before any test runs.
SystemLock& DBCritical() {
  // Allocated and not deleted, so the lock stays usable while static objects are destroyed at
  // exit.
  static auto* l = new SystemLock(LockPathFor("K7IdentityAgentDBSync"));
  return *l;
}

SystemLock& SyncCritical() {
  static auto* l = new SystemLock(LockPathFor("K7IdentityAgentUserSync"));
  return *l;
}

}  // namespace k7::utils
