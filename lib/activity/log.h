// The component logger of this module.
#pragma once

#include "lib/logger/logger.h"

namespace k7::activity {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_activity_service");
  return l;
}
}  // namespace k7::activity
