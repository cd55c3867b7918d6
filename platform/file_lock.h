// Exclusive lock on the first byte of a lock file, shared between processes.
#pragma once

#include <optional>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::platform {

class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Opens the file, creating it when missing.
  static Result<LockFile> Open(const std::string& path);
  // Locks byte 0 exclusively. No time-out means wait without limit.
  // true: held; false: still held elsewhere when the time-out passed.
  Result<bool> LockByte0(std::optional<Duration> timeout);
  // Releases the lock by closing the file. With `remove`, the lock file is deleted
  // too (when it still exists); `remove_error` tells why that failed.
  struct ReleaseResult {
    Error close_error;
    Error remove_error;
  };
  ReleaseResult Release(bool remove);
  Error Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  bool StillLinked() const;
  int fd_ = -1;
  std::string path_;
};

}  // namespace k7::platform
