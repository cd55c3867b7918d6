// The shipped agent: every value as the product has it; it reads no variable of its own.
#include "main/options.h"

namespace k7::agent {

service::Options AgentOptions() { return {}; }

}  // namespace k7::agent
