#include "platform/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace k7::platform {

Error RedirectStderr(const File& file) {
  if (::dup2(file.native_handle(), STDERR_FILENO) < 0) return OsError("dup2", file.path(), errno);
  return {};
}

Result<Console> OpenConsole() {
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return OsError("dup", "standard error", errno);
  Console c;
  c.file = File::Adopt(fd, "standard error");
  // systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connected;
  // a child that inherited the variable but not the stream must not take it for one.
  struct stat st {};
  if (const char* js = std::getenv("JOURNAL_STREAM"); js && ::fstat(fd, &st) == 0) {
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(js, "%llu:%llu", &dev, &ino) == 2) {
      c.journal = dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino);
    }
  }
  return c;
}

}  // namespace k7::platform
