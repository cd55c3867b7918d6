#include "platform/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace k7::platform {

namespace {
Error memError(std::string_view op, int err) {
  return Error::Code(fmt::format("{}: {}", op, std::strerror(err)), "memory", err, err);
}
int toProt(PageProtection prot) { return prot == PageProtection::kReadOnly ? PROT_READ : PROT_READ | PROT_WRITE; }
}  // namespace

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Result<void*> AllocatePages(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return memError("mmap", errno);
  // Like swap, a core dump is a copy on disk: keep secrets' pages out of it.
  (void)::madvise(p, size, MADV_DONTDUMP);
  return p;
}

// Straight to the kernel: sanitizer runtimes turn the libc wrappers into no-ops, and the
// pages must be locked in every build.
Error LockPages(void* addr, size_t size) {
  if (::syscall(SYS_mlock, addr, size) != 0) return memError("mlock", errno);
  return {};
}

Error UnlockPages(void* addr, size_t size) {
  if (::syscall(SYS_munlock, addr, size) != 0) return memError("munlock", errno);
  return {};
}

Error ProtectPages(void* addr, size_t size, PageProtection prot) {
  if (::mprotect(addr, size, toProt(prot)) != 0) return memError("mprotect", errno);
  return {};
}

Error FreePages(void* addr, size_t size) {
  if (::munmap(addr, size) != 0) return memError("munmap", errno);
  return {};
}

void SecureZero(void* addr, size_t size) { ::explicit_bzero(addr, size); }

Error ExcludeProcessFromDumps() {
  Error first;
  // First the filter (the file is the process's own while it is still dumpable).
  const int fd = ::open("/proc/self/coredump_filter", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, "0", 1) != 1) first = memError("coredump_filter", errno);
  if (fd >= 0) ::close(fd);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0 && !first) first = memError("setrlimit RLIMIT_CORE", errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && !first) first = memError("prctl PR_SET_DUMPABLE", errno);
  return first;
}

namespace {
size_t RoundToPages(size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }
}  // namespace

Result<void*> ResizeBlock(void* addr, size_t old_size, size_t /*keep*/, size_t new_size) {
  if (!addr) {
    void* p = ::mmap(nullptr, RoundToPages(new_size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return memError("mmap", errno);
    return p;
  }
  // The pages move; what they hold comes along, all of it.
  void* p = ::mremap(addr, RoundToPages(old_size), RoundToPages(new_size), MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return memError("mremap", errno);
  return p;
}

void FreeBlock(void* addr, size_t size) {
  if (addr) ::munmap(addr, RoundToPages(size));
}

}  // namespace k7::platform
