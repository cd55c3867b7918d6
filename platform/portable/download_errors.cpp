#include "platform/download.h"

namespace k7::platform {

const Error& ErrDownloadStopped() {
  static const Error e = Error::New("download abandoned, stopped");
  return e;
}

}  // namespace k7::platform
