// Alone in its file: a program that stands for another version defines AgentVersion
// itself, and this definition is then not linked in.
#include "lib/auto_update/auto_update.h"

namespace k7::auto_update {

const char* AgentVersion() { return kAgentVersion; }

}  // namespace k7::auto_update
