// The component logger of the login manager.
#pragma once

#include "lib/logger/logger.h"

namespace k7::login_manager {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_login_manager");
  return l;
}
}  // namespace k7::login_manager
