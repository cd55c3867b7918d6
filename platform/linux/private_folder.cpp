/*
 * Creates or checks a folder, then takes away the access others have to it. Both public functions
 * start with ownFolder, which makes a missing folder, turns down links, plain files and foreign
 * owners, and hands back the mode it read. They judge that mode: under kRefuse a folder others may
 * write to fails before any chmod, otherwise the extra bits are removed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/private_folder.h"

namespace k7::platform {

namespace {
Error osError(const std::string& what, const std::string& path, int err) {
  return Error::Code(fmt::format("{} {}: {}", what, path, std::strerror(err)), "os", err, err);
}
// Made with `mode` when missing; an existing one must be a folder (no link) of this
// program's account or root.
Result<struct stat> ownFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails S_ISDIR below; stat would follow
  // it.
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("{}: it exists and is not a folder (a link or a file stands in its place)", path);
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Errorf("{}: it exists and belongs to user {}, not to this program's account or root", path, st.st_uid);
  }
  return st;
}

}  // namespace

Error MakePrivateFolder(const std::string& path, SharedFolder shared) {
  auto folder = ownFolder(path, 0700);
  if (!folder.ok()) return folder.error();
  const struct stat& st = *folder;
  if (shared == SharedFolder::kRefuse && (st.st_mode & 022) != 0) {
    return Errorf("{}: refused, others may write to it (mode {:o})", path, st.st_mode & 07777);
  }
  // Read access alone is not refused: 0755 passes kRefuse and becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return osError("chmod", path, errno);
  return {};
}

Error ProtectParentFolder(const std::string& path, SharedFolder shared) {
  auto folder = ownFolder(path, 0755);
  if (!folder.ok()) return folder.error();
  const mode_t mode = folder->st_mode;
  if (shared == SharedFolder::kRefuse && (mode & 022) != 0) {
    return Errorf("{}: refused, others may write to it (mode {:o})", path, mode & 07777);
  }
  // Only the write bits of group and others go: 01777 becomes 01755, keeping the sticky bit.
  if ((mode & 022) != 0 && ::chmod(path.c_str(), mode & 07755) != 0) return osError("chmod", path, errno);
  return {};
}

}  // namespace k7::platform
