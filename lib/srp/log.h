// The component logger of the SRP engine.
#pragma once

#include "lib/logger/logger.h"

namespace k7::srp {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_srp");
  return l;
}
}  // namespace k7::srp
