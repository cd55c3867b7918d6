#include "platform/windows/win.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace k7::platform {

namespace {
Error memError(std::string_view op) {
  // Read first, before formatting can make calls that overwrite it.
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

namespace {

// The working set grows by this many pages at least, so that a run of single-page locks
// does not raise it page by page.
constexpr size_t kWorkingSetStepPages = 64;
std::mutex g_workingSetMu;

}  // namespace

// A process may lock no more pages than its minimum working set holds (by default some
// 200 KiB, part of it taken by the process's own pages): secret holders made under load
// would otherwise run out of lockable pages. When a lock meets that limit, the minimum
// (and the maximum with it) is raised by enough for this lock and a margin, and the
// lock is tried again. When the system refuses to raise it, the error names the limit.
Error LockPages(void* addr, size_t size) {
  if (::VirtualLock(addr, size)) return {};
  if (::GetLastError() != ERROR_WORKING_SET_QUOTA) return memError("VirtualLock");
  std::lock_guard l(g_workingSetMu);
  if (::VirtualLock(addr, size)) return {};  // another thread raised it meanwhile
  HANDLE self = ::GetCurrentProcess();
  SIZE_T minimum = 0, maximum = 0;
  DWORD flags = 0;
  if (!::GetProcessWorkingSetSizeEx(self, &minimum, &maximum, &flags)) return memError("GetProcessWorkingSetSizeEx");
  const SIZE_T step = std::max<SIZE_T>(size, kWorkingSetStepPages * PageSize());
  const SIZE_T newMinimum = minimum + size + step;
  const SIZE_T newMaximum = std::max(maximum, newMinimum + step);
  if (!::SetProcessWorkingSetSizeEx(self, newMinimum, newMaximum, flags)) {
    const DWORD code = ::GetLastError();
    return Error::Code(fmt::format("VirtualLock: the process's minimum working set of {} KiB holds no {} more "
                                   "locked bytes, and raising it to {} KiB was refused: {}",
                                   minimum / 1024, size, newMinimum / 1024, win::ErrorText(code)),
                       "memory", static_cast<long>(code), static_cast<int>(code));
  }
  if (::VirtualLock(addr, size)) return {};
  const DWORD code = ::GetLastError();
  return Error::Code(fmt::format("VirtualLock: {} bytes still not lockable with a minimum working set of {} KiB: {}",
                                 size, newMinimum / 1024, win::ErrorText(code)),
                     "memory", static_cast<long>(code), static_cast<int>(code));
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

// MEM_RELEASE demands a size of 0 and the base address VirtualAlloc returned, so the caller's size
// is ignored and a block goes whole.
Error FreePages(void* addr, size_t) {
  if (!::VirtualFree(addr, 0, MEM_RELEASE)) return memError("VirtualFree");
  return {};
}

// Unlike a plain memset, this is not optimized away when the memory is never read again.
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

namespace k7::platform {

Error ExcludeProcessFromDumps() {
  // No crash dialog, and Windows Error Reporting told to leave the program alone (it
  // would write a dump with the process's memory). WerAddExcludedApplication is taken
  // from wer.dll at run time: not every system has it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  HMODULE wer = ::LoadLibraryExW(L"wer.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!wer) return memError("LoadLibrary wer.dll");
  using Exclude = HRESULT(WINAPI*)(PCWSTR, BOOL);
  auto exclude = reinterpret_cast<Exclude>(reinterpret_cast<void*>(::GetProcAddress(wer, "WerAddExcludedApplication")));
  wchar_t path[MAX_PATH] = {};
  Error err;
  if (!exclude) {
    err = memError("WerAddExcludedApplication");
  } else if (::GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
    err = memError("GetModuleFileName");
  } else if (HRESULT hr = exclude(path, TRUE); FAILED(hr)) {
    err = Error::Code(fmt::format("WerAddExcludedApplication: 0x{:08x}", static_cast<unsigned>(hr)), "memory",
                      static_cast<long>(hr), static_cast<int>(hr));
  }
  ::FreeLibrary(wer);
  return err;
}

}  // namespace k7::platform
