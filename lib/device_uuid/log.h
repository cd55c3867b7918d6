// The component logger of this module.
#pragma once

#include "lib/logger/logger.h"

namespace k7::device_uuid {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_device_uuid");
  return l;
}
}  // namespace k7::device_uuid
