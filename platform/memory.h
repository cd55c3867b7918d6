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

// A block of memory for a large text that grows: `ResizeBlock` gives a block of at least
// `new_size` bytes holding the first `keep` bytes of `addr` (a null `addr`: a new block)
// and ends `addr`; where the system can move pages instead of copying them (Linux:
// mremap), a block grows without ever existing twice. The sizes are what was asked;
// `FreeBlock` returns a block to the system at once.
Result<void*> ResizeBlock(void* addr, size_t old_size, size_t keep, size_t new_size);
void FreeBlock(void* addr, size_t size);

// Fills a range with zeros in a way the compiler cannot drop.
void SecureZero(void* addr, size_t size);

// Keeps the process's memory out of any dump of it. Linux: no core file (limit 0), the
// process not dumpable (no core, no ptrace by an unprivileged process), and, for a dump
// taken anyway (by root with a debugger), no anonymous memory in it (coredump_filter 0:
// the heaps and stacks that hold verifiers and keys stay out). Windows: the program is
// excluded from Windows Error Reporting, which would otherwise write a dump of it.
Error ExcludeProcessFromDumps();

}  // namespace k7::platform
