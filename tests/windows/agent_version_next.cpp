// The version of the test build that plays the next agent in the self-upgrade loop
// (K7_UPGRADE_TEST_VERSION): linked in place of the library's definition.
#include "lib/auto_update/auto_update.h"

namespace k7::auto_update {

const char* AgentVersion() { return K7_NEXT_AGENT_VERSION; }

}  // namespace k7::auto_update
