// The database engine's memory: every allocation of SQLite (and of SQLCipher, which
// allocates through it: the derived keys, the decrypted pages of the cache) comes from
// pages of our own that are kept out of core dumps, locked into memory where the system
// allows it (never written to swap), and wiped when freed. The stores hold verifiers
// and salts in the clear once decrypted; no copy of them should outlive its use on disk.
#include "lib/db/engine_memory.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "lib/db/log.h"
#include "platform/memory.h"

namespace k7::db {
namespace {

// Blocks of 16 bytes to 64 KiB in powers of two, each led by a header; larger ones get
// pages of their own.
constexpr size_t kHeader = 16;
constexpr size_t kMinBlock = 16;
constexpr int kClasses = 13;  // 16 B .. 64 KiB
constexpr size_t kChunk = size_t{1} << 20;
constexpr uint32_t kMagic = 0x6b37616c;  // "k7al"
constexpr uint32_t kLarge = 0xff;

struct Header {
  uint32_t klass;
  uint32_t magic;
  uint64_t size;  // the block's usable size (large: of the whole mapping)
};
static_assert(sizeof(Header) == kHeader);

struct FreeBlock {
  FreeBlock* next;
};

class Arena {
 public:
  void* Allocate(size_t n) {
    if (n == 0) n = 1;
    const int k = classOf(n);
    if (k < 0) return allocateLarge(n);
    std::lock_guard l(mu_);
    uint8_t* block;
    if (free_[k]) {
      block = reinterpret_cast<uint8_t*>(free_[k]);
      free_[k] = free_[k]->next;
    } else {
      block = carve(kHeader + capacityOf(k));
      if (!block) return nullptr;
    }
    auto* h = reinterpret_cast<Header*>(block);
    h->klass = static_cast<uint32_t>(k);
    h->magic = kMagic;
    h->size = capacityOf(k);
    return block + kHeader;
  }

  void Free(void* p) {
    if (!p) return;
    auto* h = headerOf(p);
    if (h->klass == kLarge) {
      const size_t total = static_cast<size_t>(h->size);
      platform::SecureZero(h, total);
      (void)platform::UnlockPages(h, total);
      (void)platform::FreePages(h, total);
      return;
    }
    const uint32_t k = h->klass;
    platform::SecureZero(p, static_cast<size_t>(h->size));
    std::lock_guard l(mu_);
    // The free list's link takes the header's place.
    auto* f = reinterpret_cast<FreeBlock*>(h);
    f->next = free_[k];
    free_[k] = f;
  }

  void* Reallocate(void* p, size_t n) {
    if (!p) return Allocate(n);
    const size_t have = Size(p);
    if (n <= have && headerOf(p)->klass != kLarge) return p;
    void* q = Allocate(n);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(have, n));
    Free(p);
    return q;
  }

  static size_t Size(void* p) {
    if (!p) return 0;
    auto* h = headerOf(p);
    return h->klass == kLarge ? static_cast<size_t>(h->size) - kHeader : static_cast<size_t>(h->size);
  }

  static size_t Roundup(size_t n) {
    const int k = classOf(n == 0 ? 1 : n);
    if (k >= 0) return capacityOf(k);
    const size_t page = platform::PageSize();
    return (n + kHeader + page - 1) / page * page - kHeader;
  }

 private:
  static size_t capacityOf(int k) { return kMinBlock << k; }
  static int classOf(size_t n) {
    for (int k = 0; k < kClasses; ++k) {
      if (n <= capacityOf(k)) return k;
    }
    return -1;
  }
  static Header* headerOf(void* p) { return reinterpret_cast<Header*>(static_cast<uint8_t*>(p) - kHeader); }

  void* allocateLarge(size_t n) {
    const size_t page = platform::PageSize();
    const size_t total = (n + kHeader + page - 1) / page * page;
    auto pages = platform::AllocatePages(total);
    if (!pages.ok()) return nullptr;
    lock(*pages, total);
    auto* h = static_cast<Header*>(*pages);
    h->klass = kLarge;
    h->magic = kMagic;
    h->size = total;
    return static_cast<uint8_t*>(*pages) + kHeader;
  }

  // The caller holds mu_.
  uint8_t* carve(size_t n) {
    if (left_ < n) {
      auto pages = platform::AllocatePages(kChunk);
      if (!pages.ok()) return nullptr;
      lock(*pages, kChunk);
      next_ = static_cast<uint8_t*>(*pages);
      left_ = kChunk;
    }
    uint8_t* out = next_;
    next_ += n;
    left_ -= n;
    return out;
  }

  // Locked where the system allows it. On Windows the locked budget is the working set's
  // minimum, which the secret holders need: only their pages are locked there.
  void lock(void* p, size_t n) {
#ifndef _WIN32
    if (auto err = platform::LockPages(p, n); err && !warned_.exchange(true)) {
      Log().Warn("the database engine's memory cannot be locked, it may be swapped ({})", err);
    }
#else
    (void)p;
    (void)n;
#endif
  }

  std::mutex mu_;
  std::array<FreeBlock*, kClasses> free_{};
  uint8_t* next_ = nullptr;
  size_t left_ = 0;
  std::atomic<bool> warned_{false};
};

Arena& arena() {
  static auto* a = new Arena();
  return *a;
}

void* xMalloc(int n) { return n < 0 ? nullptr : arena().Allocate(static_cast<size_t>(n)); }
void xFree(void* p) { arena().Free(p); }
void* xRealloc(void* p, int n) { return n < 0 ? nullptr : arena().Reallocate(p, static_cast<size_t>(n)); }
int xSize(void* p) { return static_cast<int>(Arena::Size(p)); }
int xRoundup(int n) { return static_cast<int>(Arena::Roundup(static_cast<size_t>(n < 0 ? 0 : n))); }
int xInit(void*) { return SQLITE_OK; }
void xShutdown(void*) {}

}  // namespace

void ConfigureEngineMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const sqlite3_mem_methods methods = {xMalloc, xFree, xRealloc, xSize, xRoundup, xInit, xShutdown, nullptr};
    const int rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    if (rc != SQLITE_OK) Log().Error("the database engine's memory cannot be configured (code {})", rc);
  });
}

}  // namespace k7::db
