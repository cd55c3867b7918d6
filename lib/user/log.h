// The component logger of the local accounts.
#pragma once

#include "lib/logger/logger.h"

namespace k7::user {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_user_platform");
  return l;
}
}  // namespace k7::user
