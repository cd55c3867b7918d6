// The component logger of the sign-in service.
#pragma once

#include "lib/logger/logger.h"

namespace k7::ipc {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_ipc");
  return l;
}
}  // namespace k7::ipc
