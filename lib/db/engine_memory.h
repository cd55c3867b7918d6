// The database engine's allocator: pages kept out of dumps, locked where possible,
// wiped when freed (engine_memory.cpp).
#pragma once

namespace k7::db {

// Installs the allocator; once, before the engine's first use (later calls do nothing).
void ConfigureEngineMemory();

}  // namespace k7::db
