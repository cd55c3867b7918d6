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
}  // namespace

Error MakePrivateFolder(const std::string& path, SharedFolder shared) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("{}: it exists and is not a folder (a link or a file stands in its place)", path);
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Errorf("{}: it exists and belongs to user {}, not to this program's account or root", path, st.st_uid);
  }
  if (shared == SharedFolder::kRefuse && (st.st_mode & 022) != 0) {
    return Errorf("{}: refused, others may write to it (mode {:o})", path, st.st_mode & 07777);
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return osError("chmod", path, errno);
  return {};
}

}  // namespace k7::platform
