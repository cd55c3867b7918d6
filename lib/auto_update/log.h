// The component logger of this module.
#pragma once

#include "lib/logger/logger.h"

namespace k7::auto_update {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_auto_update");
  return l;
}
}  // namespace k7::auto_update
