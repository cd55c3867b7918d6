#include "platform/notify.h"

namespace k7::platform {

// The service control manager learns the state from the service wrapper.
void NotifyServiceManager(std::string_view) {}

}  // namespace k7::platform
