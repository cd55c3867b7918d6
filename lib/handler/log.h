// The component logger of the sync and the channel handlers.
#pragma once

#include "lib/logger/logger.h"

namespace k7::handler {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_handler");
  return l;
}
}  // namespace k7::handler
