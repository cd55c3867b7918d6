// What keeps the agent's secrets out of places they would outlive their use in: a core
// dump or a debugger's copy of the process, the swap.
#pragma once

#include "lib/utils/error.h"

namespace k7::crypto {

// Once, before any secret is read: the process kept out of dumps (platform) and
// OpenSSL's secure heap (locked pages, kept out of dumps, wiped on free), where OpenSSL
// puts private key material such as the device key's private components. Returns the
// first problem; the agent runs on without what failed.
Error ProtectProcessMemory();

}  // namespace k7::crypto
