/*
 * Asks the kernel how many bytes sent on a socket are still unacknowledged by the peer, returning
 * a negative count as zero.
 */
#include "platform/net.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace k7::platform {

Result<size_t> UnacknowledgedBytes(uintptr_t native) {
  int n = 0;
  if (::ioctl(static_cast<int>(native), SIOCOUTQ, &n) != 0) return Errorf("SIOCOUTQ: {}", std::strerror(errno));
  return static_cast<size_t>(n < 0 ? 0 : n);
}

}  // namespace k7::platform
