#include "platform/windows/win.h"
#include "platform/memory.h"

#include <cstring>

namespace k7::platform {

namespace {
Error memError(std::string_view op) {
  DWORD code = ::GetLastError();
  return Error::Code(fmt::format("{}: {}", op, win::ErrorText(code)), "memory", static_cast<long>(code),
                     static_cast<int>(code));
}
}  // namespace

size_t PageSize() {
  static const size_t size = [] {
    SYSTEM_INFO si{};
    ::GetSystemInfo(&si);
    return static_cast<size_t>(si.dwPageSize);
  }();
  return size;
}

Result<void*> AllocatePages(size_t size) {
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return memError("VirtualAlloc");
  return p;
}

Error LockPages(void* addr, size_t size) {
  if (!::VirtualLock(addr, size)) return memError("VirtualLock");
  return {};
}

Error UnlockPages(void* addr, size_t size) {
  if (!::VirtualUnlock(addr, size)) return memError("VirtualUnlock");
  return {};
}

Error ProtectPages(void* addr, size_t size, PageProtection prot) {
  DWORD old = 0;
  if (!::VirtualProtect(addr, size, prot == PageProtection::kReadOnly ? PAGE_READONLY : PAGE_READWRITE, &old)) {
    return memError("VirtualProtect");
  }
  return {};
}

Error FreePages(void* addr, size_t) {
  if (!::VirtualFree(addr, 0, MEM_RELEASE)) return memError("VirtualFree");
  return {};
}

void SecureZero(void* addr, size_t size) { ::SecureZeroMemory(addr, size); }

Result<void*> ResizeBlock(void* addr, size_t /*old_size*/, size_t keep, size_t new_size) {
  // Windows moves no pages: a new block, the text copied, the old one released.
  void* p = ::VirtualAlloc(nullptr, new_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return memError("VirtualAlloc");
  if (addr) {
    std::memcpy(p, addr, keep);
    ::VirtualFree(addr, 0, MEM_RELEASE);
  }
  return p;
}

void FreeBlock(void* addr, size_t) {
  if (addr) ::VirtualFree(addr, 0, MEM_RELEASE);
}

}  // namespace k7::platform
