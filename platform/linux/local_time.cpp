/*
 * Breaks a time down in the local time zone, with its UTC offset in seconds.
 */
#include "platform/local_time.h"

namespace k7::platform {

LocalTime LocalTimeOf(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.utc_offset = out.tm.tm_gmtoff;
  return out;
}

}  // namespace k7::platform
