/*
 * Guards a path between processes with an exclusive lock on byte 0 of its file, created when
 * absent. Open only prepares a descriptor; LockByte0 then polls for the lock and, if the file it
 * locked is being deleted, reopens the path and tries again. Release deletes the file on request
 * while the lock is still held, then closes, and it is closing that gives the lock up.
 */
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <thread>

#include "platform/windows/win.h"
#include "platform/file_lock.h"
#include "platform/fs.h"

namespace k7::platform {
namespace {

// Shared for deletion too, so that a holder can remove the lock file while others
// wait on it, as on Linux.
Result<int> OpenShared(const std::string& path) {
  auto wpath = win::WidePath(path);
  if (!wpath.ok()) return wpath.error();
  HANDLE h = ::CreateFileW(wpath->c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::WinError("open", path, ::GetLastError());
  // On success the descriptor owns the handle and _close ends both; on failure the handle is still
  // ours to close.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    return OsError("open", path, errno);
  }
  return fd;
}

HANDLE NativeOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Result<LockFile> LockFile::Open(const std::string& path) {
  auto fd = OpenShared(path);
  if (!fd.ok()) return fd.error();
  LockFile f;
  f.fd_ = *fd;
  f.path_ = path;
  return f;
}

// A lock on a file its holder has just deleted (pending deletion) protects nothing:
// the next opener creates a new file. Such a lock does not count.
bool LockFile::StillLinked() const {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(NativeOf(fd_), FileStandardInfo, &info, sizeof info)) return false;
  return !info.DeletePending;
}

// Yields true with the lock held and false on time-out. The deadline is tested after a failed try,
// so a timeout of 0 still tries once.
Result<bool> LockFile::LockByte0(std::optional<Duration> timeout) {
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    OVERLAPPED ov{};  // offset 0
    if (::LockFileEx(NativeOf(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      if (StillLinked()) return true;
      // Opened before the old descriptor is closed, so that a failure here leaves fd_ valid.
      auto fd = OpenShared(path_);
      if (!fd.ok()) return fd.error();
      ::_close(fd_);
      fd_ = *fd;
      continue;
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return win::WinError("lock", path_, err);
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

LockFile::ReleaseResult LockFile::Release(bool remove) {
  ReleaseResult r;
  // Skipped when already pending deletion, since path_ may by then name a newer file.
  if (remove && fd_ >= 0 && StillLinked()) {
    auto wpath = win::WidePath(path_);
    if (!wpath.ok()) {
      r.remove_error = wpath.error();
    } else if (!::DeleteFileW(wpath->c_str())) {
      DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND) r.remove_error = win::WinError("remove", path_, err);
    }
  }
  r.close_error = Close();
  return r;
}

Error LockFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared first, so a second Close can't hit a number the runtime has reused.
  fd_ = -1;
  if (::_close(fd) != 0) return OsError("close", path_, errno);
  return {};
}

}  // namespace k7::platform
