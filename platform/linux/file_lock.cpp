#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/fs.h"

namespace k7::platform {

Result<LockFile> LockFile::Open(const std::string& path) {
  // An exclusive (write) lock needs a descriptor open for writing; nothing is ever
  // written to the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return OsError("open", path, errno);
  LockFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

// Unlike Windows, Linux lets a holder delete a lock file that others have open and
// are waiting on; a waiter then locks a file nobody else can find. A lock counts only
// when the locked file is still the one at the path; otherwise reopen and try again.
bool LockFile::StillLinked() const {
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) != 0 || mine.st_nlink == 0) return false;
  if (::stat(path_.c_str(), &named) != 0) return false;
  return mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
}

Result<bool> LockFile::LockByte0(std::optional<Duration> timeout) {
  // Open-file-description locks belong to this open file, not to the process, so two
  // threads of one process exclude each other like two processes do.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) {
      if (StillLinked()) return true;
      // Lost a race with a holder that deleted the file: start over on the new file.
      int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return OsError("open", path_, errno);
      ::close(fd_);
      fd_ = fd;
      continue;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return OsError("lock", path_, errno);
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

LockFile::ReleaseResult LockFile::Release(bool remove) {
  ReleaseResult r;
  // Delete while the lock is still held, so that a waiter that gets the lock on the
  // deleted file notices and retries on a fresh one.
  if (remove && fd_ >= 0 && StillLinked()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) r.remove_error = OsError("remove", path_, errno);
  }
  r.close_error = Close();
  return r;
}

Error LockFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return OsError("close", path_, errno);
  return {};
}

}  // namespace k7::platform
