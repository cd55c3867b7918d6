#include "platform/local_time.h"

namespace k7::platform {

LocalTime LocalTimeOf(std::time_t t) {
  LocalTime out;
  localtime_s(&out.tm, &t);
  // The local fields read as if they were UTC, less the instant itself.
  std::tm copy = out.tm;
  out.utc_offset = static_cast<long>(_mkgmtime(&copy) - t);
  return out;
}

}  // namespace k7::platform
