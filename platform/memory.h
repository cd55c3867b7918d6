// Virtual memory pages: allocate, lock into physical memory, change protection, free.
// Errors carry the domain "memory" and the system error number as their code.
#pragma once

#include <cstddef>

#include "lib/utils/error.h"

namespace k7::platform {

enum class PageProtection { kReadOnly, kReadWrite };

// The memory page size, read once for the whole run.
size_t PageSize();

// Reserves and commits `size` bytes in one piece, read-write and zero-filled.
Result<void*> AllocatePages(size_t size);
// Keeps the range in physical memory (never written to swap).
Error LockPages(void* addr, size_t size);
Error UnlockPages(void* addr, size_t size);
Error ProtectPages(void* addr, size_t size, PageProtection prot);
// Returns the range to the system.
Error FreePages(void* addr, size_t size);

// Fills a range with zeros in a way the compiler cannot drop.
void SecureZero(void* addr, size_t size);

}  // namespace k7::platform
