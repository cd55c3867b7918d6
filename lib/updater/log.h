// The component logger of this module.
#pragma once

#include "lib/logger/logger.h"

namespace k7::updater {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_updater");
  return l;
}
}  // namespace k7::updater
