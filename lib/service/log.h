/*
 * Gives the service code its shared logger, looked up once.
 */
#pragma once

#include "lib/logger/logger.h"

namespace k7::service {
inline logger::Logger& Log() {
  static logger::Logger& l = logger::Get("lib_service");
  return l;
}
}  // namespace k7::service
