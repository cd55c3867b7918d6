#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/win.h"
#include "platform/fs.h"

// After <windows.h>.
#include <aclapi.h>

#include <memory>

// Files are the C runtime's descriptors over wide paths: the descriptor numbers, the
// errno values and the permission bits stay those the portable code knows.
namespace k7::platform {

Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  auto wpath = win::WidePath(path);
  if (!wpath.ok()) return wpath.error();
  int f = _O_BINARY | _O_NOINHERIT;
  if (flags & kReadWrite) {
    f |= _O_RDWR;
  } else if (flags & kWriteOnly) {
    f |= _O_WRONLY;
  } else {
    f |= _O_RDONLY;
  }
  if (flags & kCreate) f |= _O_CREAT;
  if (flags & kTruncate) f |= _O_TRUNC;
  if (flags & kAppend) f |= _O_APPEND;
  if (flags & kExclusive) f |= _O_EXCL;
  // Windows keeps one permission: the owner's write bit becomes "not read-only".
  int pmode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
  int fd = -1;
  errno_t rc = ::_wsopen_s(&fd, wpath->c_str(), f, _SH_DENYNO, pmode);
  if (rc != 0) return OsError("open", path, rc);
  File file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

Error File::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 30));
    int n = ::_write(fd_, data.data() + done, chunk);
    if (n < 0) return OsError("write", path_, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

Error File::Sync() {
  if (::_commit(fd_) != 0) return OsError("sync", path_, errno);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::_close(fd) != 0) return OsError("close", path_, errno);
  return {};
}

Result<int64_t> File::Size() const {
  struct _stat64 st {};
  if (::_fstat64(fd_, &st) != 0) return OsError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path, kReadOnly, 0);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    int n = ::_read(f->native_handle(), buf, sizeof buf);
    if (n < 0) return OsError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error Chmod(const std::string& path, unsigned mode) {
  auto wpath = win::WidePath(path);
  if (!wpath.ok()) return wpath.error();
  if (::_wchmod(wpath->c_str(), _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0)) != 0) return OsError("chmod", path, errno);
  return {};
}

Error CreateOwnFolder(const std::string& path, unsigned mode) {
  auto wpath = win::WidePath(path);
  if (!wpath.ok()) return wpath.error();
  (void)mode;  // the folder's access list, inherited from its parent, decides on Windows
  if (::CreateDirectoryW(wpath->c_str(), nullptr)) return {};
  const DWORD created = ::GetLastError();
  if (created != ERROR_ALREADY_EXISTS) return win::WinError("mkdir", path, created);
  const DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::WinError("stat", path, ::GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Errorf("folder {}: it exists and is not a folder of its own (a file or a link)", path);
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(wpath->c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                           nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::WinError("owner of", path, rc);
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  auto trusted = win::IsServiceOwner(owner);
  if (!trusted.ok()) return trusted.error();
  if (!*trusted) {
    return Errorf("folder {}: it exists and belongs to another account than the system, the administrators or "
                  "this program's",
                  path);
  }
  return {};
}

// A folder's entries reach the disk with the rename itself on Windows (NTFS journals
// its metadata); there is nothing to flush.
Error SyncDir(const std::string&) { return {}; }

}  // namespace k7::platform
