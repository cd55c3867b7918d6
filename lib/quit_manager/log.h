// The component logger of this module.
#pragma once

#include "lib/logger/logger.h"

namespace k7::quit_manager {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_quit_manager");
  return l;
}
}  // namespace k7::quit_manager
