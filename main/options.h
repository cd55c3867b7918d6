// What the program object is built with: the production values in the shipped agent,
// or the test build's hooks (test_hooks.cpp, linked into k7-e2e-agent only).
#pragma once

#include "lib/service/program.h"

namespace k7::agent {

service::Options AgentOptions();

}  // namespace k7::agent
