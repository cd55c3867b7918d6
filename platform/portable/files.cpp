// What files do the same on every system.
#include <cstring>

#include "platform/fs.h"

namespace k7::platform {

Error OsError(std::string_view op, std::string_view path, int err) {
  return Error::Code(fmt::format("{} {}: {}", op, path, std::strerror(err)), "os", err, err);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

}  // namespace k7::platform
