#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/win.h"
#include "platform/fs.h"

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

// A folder's entries reach the disk with the rename itself on Windows (NTFS journals
// its metadata); there is nothing to flush.
Error SyncDir(const std::string&) { return {}; }

Result<bool> IsLink(const std::string& path) {
  auto wpath = win::WidePath(path);
  if (!wpath.ok()) return wpath.error();
  // The attributes of the entry itself: a reparse point is reported, not followed.
  const DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::WinError("GetFileAttributes", path, ::GetLastError());
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// One entry of the tree, its attributes as the folder listing gave them. The C++
// library's remove_all cannot be used here: MinGW's reads entries with _wstat64, which
// follows junctions and never reports a link, so it would descend into a planted
// junction and delete what it points to.
Error removeEntry(const std::wstring& path, DWORD attrs) {
  auto fail = [&](const char* op) { return win::WinError(op, win::Narrow(path).value_or("?"), ::GetLastError()); };
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return fail("FindFirstFile");
    Error err;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      err = removeEntry(path + L"\\" + name, found.dwFileAttributes);
    } while (!err && ::FindNextFileW(h, &found));
    const DWORD last = err ? ERROR_NO_MORE_FILES : ::GetLastError();
    ::FindClose(h);
    if (err) return err;
    if (last != ERROR_NO_MORE_FILES) return win::WinError("FindNextFile", win::Narrow(path).value_or("?"), last);
  }
  // A folder's reparse point (a junction, a folder link) goes with RemoveDirectory,
  // which removes the link and leaves its target alone.
  if (folder ? !::RemoveDirectoryW(path.c_str()) : !::DeleteFileW(path.c_str())) {
    return fail(folder ? "RemoveDirectory" : "DeleteFile");
  }
  return {};
}

}  // namespace

Error RemoveTree(const std::string& path) {
  auto wpath = win::WidePath(path);
  if (!wpath.ok()) return wpath.error();
  const DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return win::WinError("GetFileAttributes", path, err);
  }
  std::wstring top = *wpath;
  while (top.size() > 3 && (top.back() == L'\\' || top.back() == L'/')) top.pop_back();
  return removeEntry(top, attrs);
}

}  // namespace k7::platform
