// Calendar time in the machine's time zone.
#pragma once

#include <ctime>

namespace k7::platform {

struct LocalTime {
  std::tm tm{};
  long utc_offset = 0;  // seconds east of UTC
};

LocalTime LocalTimeOf(std::time_t t);

}  // namespace k7::platform
