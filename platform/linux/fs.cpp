#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace k7::platform {

Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  int f = O_CLOEXEC;
  // kReadWrite wins when both access flags are given; with neither, the file opens for reading
  // only.
  if (flags & kReadWrite) {
    f |= O_RDWR;
  } else if (flags & kWriteOnly) {
    f |= O_WRONLY;
  } else {
    f |= O_RDONLY;
  }
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kTruncate) f |= O_TRUNC;
  if (flags & kAppend) f |= O_APPEND;
  if (flags & kExclusive) f |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), f, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  File file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

Error File::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  // One write may take only part: of 10 bytes the first may take 6, so done is 6 and the next
  // sends 4.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return OsError("sync", path_, errno);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so a second Close does nothing even if this one fails; the number
  // may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return OsError("close", path_, errno);
  return {};
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return OsError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path, kReadOnly, 0);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->native_handle(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return OsError("chmod", path, errno);
  return {};
}

Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  int rc = ::fsync(fd);
  // Kept now because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return OsError("sync", path, err);
  return {};
}

Result<bool> IsLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
  return S_ISLNK(st.st_mode);
}

// libstdc++ on Linux walks the tree with lstat and removes a symbolic link as an entry,
// never following it.
Error RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return OsError("remove", path, ec.value());
  return {};
}

}  // namespace k7::platform
