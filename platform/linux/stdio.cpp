/*
 * Makes standard error refer to an open file by duplicating its descriptor over it.
 */
#include "platform/stdio.h"

#include <unistd.h>

#include <cerrno>

namespace k7::platform {

Error RedirectStderr(const File& file) {
  if (::dup2(file.native_handle(), STDERR_FILENO) < 0) return OsError("dup2", file.path(), errno);
  return {};
}

}  // namespace k7::platform
