// What lock files do the same on every system.
#include "platform/file_lock.h"

namespace k7::platform {

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { (void)Close(); }

}  // namespace k7::platform
