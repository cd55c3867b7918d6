#include "platform/pipe.h"

namespace k7::platform {

const Error& ErrPipeBusy() {
  static const Error e = Error::New("pipe is already served by another process");
  return e;
}
const Error& ErrPipeClosed() {
  static const Error e = Error::New("pipe listener closed");
  return e;
}
const Error& ErrPipeTimeout() {
  static const Error e = Error::New("pipe read or write timed out");
  return e;
}

}  // namespace k7::platform
