// Files: open with flags and a permission mode, write, flush to disk, close.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace k7::platform {

enum OpenFlags : unsigned {
  kReadOnly = 0,
  kWriteOnly = 1u << 0,
  kReadWrite = 1u << 1,
  kCreate = 1u << 2,
  kTruncate = 1u << 3,
  kAppend = 1u << 4,
  kExclusive = 1u << 5,
};

// An open file; closed when destroyed. Move-only.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static Result<File> Open(const std::string& path, unsigned flags, unsigned mode);
  // Takes ownership of an open descriptor; `path` names it in errors.
  static File Adopt(int fd, std::string path) {
    File f;
    f.fd_ = fd;
    f.path_ = std::move(path);
    return f;
  }

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  Error Write(std::span<const uint8_t> data);
  Error Write(std::string_view s) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  Error Sync();
  Error Close();
  Result<int64_t> Size() const;
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Sets the permission mode of a file.
Error Chmod(const std::string& path, unsigned mode);
// Flushes a folder's entries (after a rename into it).
Error SyncDir(const std::string& path);
// Whether `path` itself is a symbolic link or (Windows) any reparse point: a junction,
// a mount point. Never follows it; a missing path is an error.
Result<bool> IsLink(const std::string& path);
// Removes `path` and everything inside it. A link or reparse point met on the way is
// removed itself and never entered, so nothing outside the tree is touched (a junction
// planted inside would otherwise make the remover delete what it points to). A missing
// `path` is not an error.
Error RemoveTree(const std::string& path);
// The last OS error as an Error: "<op> <path>: <reason>".
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace k7::platform
