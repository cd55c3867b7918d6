// The protected secret holder over real locked pages.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/locked_memory.h"
#include "lib/crypto/protector.h"
#include "tests/support/support.h"

namespace k7::crypto {
namespace {

using k7::logger::Level;

#ifdef _WIN32
// The page's state as the system reports it.
MEMORY_BASIC_INFORMATION regionOf(const void* addr) {
  // Zero-filled first, so a query that fails and writes nothing leaves Protect and State at 0, and
  // the three predicates below answer false.
  MEMORY_BASIC_INFORMATION mbi{};
  ::VirtualQuery(addr, &mbi, sizeof mbi);
  return mbi;
}
bool isReadOnly(const void* addr) { return regionOf(addr).Protect == PAGE_READONLY; }
bool isWritable(const void* addr) { return regionOf(addr).Protect == PAGE_READWRITE; }
bool isMapped(const void* addr) { return regionOf(addr).State == MEM_COMMIT; }
// The working-set entry of the page says whether it is locked in. Wine accepts
// VirtualLock but keeps no such entry: there the lock cannot be observed.
bool isLocked(const void* addr) {
  if (k7test::UnderWine()) return true;
  PSAPI_WORKING_SET_EX_INFORMATION info{};
  // The same structure carries the question in and the answer out: the address is set here, and
  // the attributes are filled in by the call.
  info.VirtualAddress = const_cast<void*>(addr);
  if (!::QueryWorkingSetEx(::GetCurrentProcess(), &info, sizeof info)) return false;
  // Locked has a meaning only for a page present in the working set, so Valid is tested first.
  return info.VirtualAttributes.Valid && info.VirtualAttributes.Locked;
}

// Writes one byte and reports whether the write faulted with an access violation on
// that page. The fault handler lets the write through once (the page made writable
// for the retried instruction, then read-only again), so the byte keeps its value.
const void* volatile faultTarget = nullptr;
volatile LONG faulted = 0;
LONG CALLBACK onFault(EXCEPTION_POINTERS* e) {
  const auto* r = e->ExceptionRecord;
  // For an access violation the first parameter is 1 for a write and the second is the address
  // touched. Other faults go on to the next handler.
  if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2 || r->ExceptionInformation[0] != 1 ||
      reinterpret_cast<const void*>(r->ExceptionInformation[1]) != faultTarget) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  faulted = 1;
  DWORD old = 0;
  ::VirtualProtect(const_cast<void*>(faultTarget), 1, PAGE_READWRITE, &old);
  // Execution resumes at the very instruction that faulted. Had the page not been made writable
  // above, it would fault again without end.
  return EXCEPTION_CONTINUE_EXECUTION;
}
bool writeFaults(const void* addr) {
  faultTarget = addr;
  faulted = 0;
  // Remembered before the write, because the handler changes the protection and the page must end
  // as it began.
  const DWORD before = regionOf(addr).Protect;
  void* handler = ::AddVectoredExceptionHandler(1, onFault);
  volatile uint8_t* p = static_cast<volatile uint8_t*>(const_cast<void*>(addr));
  // Volatile keeps the compiler from dropping a read followed by a write of the same value, which
  // would leave nothing to fault.
  uint8_t v = *p;
  *p = v;
  ::RemoveVectoredExceptionHandler(handler);
  if (faulted) {
    DWORD old = 0;
    ::VirtualProtect(const_cast<void*>(addr), 1, before, &old);
  }
  faultTarget = nullptr;
  return faulted != 0;
}

#else
// The mapping (from /proc/self/smaps) that holds an address: its permissions and flags.
struct Mapping {
  bool found = false;
  std::string perms;
  std::string vmflags;
};

// Walks smaps from top to bottom, carrying "inside" from a mapping's header line to the detail
// lines under it. An address in no mapping gives empty strings, so the predicates built on this
// answer false.
Mapping mappingOf(const void* addr) {
  std::ifstream in("/proc/self/smaps");
  const auto a = reinterpret_cast<uintptr_t>(addr);
  Mapping m;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[8] = {};
    // A header such as "1000-2000 r--p 00000000 08:01 5" has its first space before its first
    // colon. A detail line such as "Size: 4 kB" has the colon first and is not taken for a header.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && line.find(':') > line.find(' ')) {
      // The upper bound is exclusive: with 1000-2000, address 2000 belongs to the next mapping.
      inside = a >= lo && a < hi;
      if (inside) {
        m.found = true;
        m.perms = perms;
      }
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) m.vmflags = line;
  }
  return m;
}

bool isReadOnly(const void* addr) { return mappingOf(addr).perms.rfind("r--", 0) == 0; }
bool isWritable(const void* addr) { return mappingOf(addr).perms.rfind("rw-", 0) == 0; }
// Flags are two-letter words set apart by spaces. The leading space in the search makes the match
// begin at the start of a flag.
bool isLocked(const void* addr) { return mappingOf(addr).vmflags.find(" lo") != std::string::npos; }
// Only the success of mincore matters, since it fails for an unmapped page; the residency in vec
// is ignored. The address must be page-aligned, or the call fails for that reason instead.
bool isMapped(const void* addr) {
  unsigned char vec = 0;
  return ::mincore(const_cast<void*>(addr), 1, &vec) == 0;
}

// Writes one byte and reports whether the write faulted on a mapped page that refuses
// writes (SEGV_ACCERR), as opposed to succeeding.
sigjmp_buf faultJump;
volatile sig_atomic_t faultCode = 0;
void onFault(int, siginfo_t* info, void*) {
  faultCode = info->si_code;
  // Returning normally would run the faulting write again, so the handler jumps back out to
  // writeFaults.
  siglongjmp(faultJump, 1);
}
// Works by installing a temporary SIGSEGV handler, trying the write, and restoring the previous
// handler on both paths. The jump buffer and fault code are shared globals, so calls must not
// overlap.
bool writeFaults(const void* addr) {
  struct sigaction sa {}, old {};
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &old);
  faultCode = 0;
  bool faulted = false;
  // The second argument saves the signal mask. SIGSEGV is blocked while its handler runs, and the
  // jump restores the mask, so a later call can catch a fault again.
  if (sigsetjmp(faultJump, 1) == 0) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(const_cast<void*>(addr));
    uint8_t v = *p;
    *p = v;
  } else {
    // An unmapped address faults with another code and therefore gives false, which keeps
    // "read-only" apart from "gone".
    faulted = faultCode == SEGV_ACCERR;
  }
  sigaction(SIGSEGV, &old, nullptr);
  return faulted;
}

#endif

Bytes secretOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool allZero(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST(Protector, SetCopiesIntoALockedReadOnlyPageAndZeroesTheInput) {
  Protector p;
  EXPECT_TRUE(p.IsEmpty());
  Bytes in = secretOf("correct horse battery staple");
  // Set returns an error that tests true on failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(p.Set(in));
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_TRUE(allZero(in.data(), in.size()));
  EXPECT_EQ(ToString(p.raw()), "correct horse battery staple");

  const void* page = p.PageAddress();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % pageSize(), 0u);
  EXPECT_EQ(static_cast<const void*>(p.raw().data()), page);
  EXPECT_TRUE(isReadOnly(page));
  EXPECT_TRUE(isLocked(page));
  EXPECT_TRUE(writeFaults(page));
  // The last byte is tried as well, to show that the protection reaches the end of the page and
  // not just the secret.
  EXPECT_TRUE(writeFaults(static_cast<const uint8_t*>(page) + pageSize() - 1));

  // Reading never needs a state change.
  EXPECT_EQ(p.raw()[0], 'c');

  ASSERT_FALSE(p.allowAccess());
  EXPECT_TRUE(isWritable(page));
  EXPECT_TRUE(isLocked(page));
  EXPECT_FALSE(writeFaults(page));
  ASSERT_FALSE(p.denyAccess());
  EXPECT_TRUE(writeFaults(page));
}

TEST(Protector, EmptyInputFailsAndKeepsTheHeldSecret) {
  Protector p;
  Bytes empty;
  auto err = p.Set(empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "alloc without data");
  EXPECT_TRUE(p.IsEmpty());

  Bytes in = secretOf("first");
  ASSERT_FALSE(p.Set(in));
  // A refused Set must leave the earlier secret in place, not clear it before looking at the
  // input.
  EXPECT_EQ(p.Set(empty).message(), "alloc without data");
  EXPECT_EQ(ToString(p.raw()), "first");
}

TEST(Protector, EmptyHolderRefusesViewsAndAccessChanges) {
  Protector p;
  EXPECT_EQ(p.NewString().error().message(), "credential is empty");
  EXPECT_EQ(p.NewHexString().error().message(), "credential is empty");
  EXPECT_EQ(p.NewBase64String().error().message(), "credential is empty");
  EXPECT_EQ(p.allowAccess().message(), "credential is empty");
  EXPECT_EQ(p.denyAccess().message(), "credential is empty");
  // Destroying a view of an empty holder counts as success, unlike filling one or changing access.
  EXPECT_FALSE(p.DestroyString());
  EXPECT_TRUE(p.raw().empty());
}

TEST(Protector, SecondSetWipesTheFirstSecretAndReturnsItsPage) {
  Protector p;
  Bytes a = secretOf("first secret");
  ASSERT_FALSE(p.Set(a));
  // Fills a view so that the old page holds more than the secret itself; the wipe checked below
  // has to cover the derived text too.
  ASSERT_TRUE(p.NewHexString().ok());
  const uint8_t* old = static_cast<const uint8_t*>(p.PageAddress());
  Bytes b = secretOf("second");
  ASSERT_FALSE(p.Set(b));
  EXPECT_EQ(ToString(p.raw()), "second");
  EXPECT_EQ(p.RefCount(), 0u);
  // The pool is first-in first-out, so the old page now waits idle (mapped, wiped).
  ASSERT_NE(static_cast<const void*>(old), p.PageAddress());
  EXPECT_TRUE(allZero(old, pageSize()));
}

// For n secret bytes the page holds the secret at 0, the text at n, the hex at 2n and the base64
// at 4n. With the five-byte case, the text starts at 5, the hex fills 10 to 19 and the base64 20
// to 27.
TEST(Protector, DerivedViewsHaveTheExactFormsAndLayout) {
  struct Case {
    Bytes secret;
    std::string hex;
    std::string b64;
  };
  const std::vector<Case> cases = {
      {{0xAB}, "ab", "qw=="},
      {{0x00, 0xFF}, "00ff", "AP8="},
      {{'f', 'o', 'o'}, "666f6f", "Zm9v"},
      {{0xDE, 0xAD, 0xBE, 0xEF, 0x01}, "deadbeef01", "3q2+7wE="},
  };
  for (const auto& c : cases) {
    Protector p;
    // Set zeroes what it is given, so it gets a copy and c.secret stays available for the
    // comparisons.
    Bytes in = c.secret;
    const size_t n = in.size();
    ASSERT_FALSE(p.Set(in));
    const auto* page = static_cast<const char*>(p.PageAddress());
    auto text = p.NewString();
    auto hex = p.NewHexString();
    auto b64 = p.NewBase64String();
    ASSERT_TRUE(text.ok() && hex.ok() && b64.ok());
    EXPECT_EQ(*text, std::string_view(reinterpret_cast<const char*>(c.secret.data()), n));
    EXPECT_EQ(*hex, c.hex);
    EXPECT_EQ(*b64, c.b64);
    // Windows into the page at the fixed offsets, not copies.
    EXPECT_EQ(text->data(), page + n);
    EXPECT_EQ(hex->data(), page + 2 * n);
    EXPECT_EQ(b64->data(), page + 4 * n);
    EXPECT_EQ(p.RefCount(), 3u);
    EXPECT_TRUE(isReadOnly(page));
    EXPECT_TRUE(Base64Encode(c.secret) == c.b64);
  }
}

TEST(Protector, FillingTwiceReturnsTheSameWindowAndDestroyWipesIt) {
  Protector p;
  Bytes in = secretOf("s3cr3t");
  ASSERT_FALSE(p.Set(in));
  auto a = p.NewString();
  auto b = p.NewString();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->data(), b->data());
  // The count is of filled views, not of calls: two NewString calls make one, and a single
  // DestroyString brings it to zero.
  EXPECT_EQ(p.RefCount(), 1u);
  const char* where = a->data();
  ASSERT_FALSE(p.DestroyString());
  EXPECT_EQ(p.RefCount(), 0u);
  EXPECT_TRUE(allZero(where, 6));
  EXPECT_EQ(ToString(p.raw()), "s3cr3t");
  EXPECT_TRUE(isReadOnly(p.PageAddress()));
  // Destroying an empty view changes nothing.
  ASSERT_FALSE(p.DestroyString());
  EXPECT_EQ(p.RefCount(), 0u);
  // The view can be filled again.
  EXPECT_EQ(*p.NewString(), "s3cr3t");
}

TEST(Protector, PageStaysWritableUntilTheLastViewIsCleared) {
  Protector p;
  Bytes in = secretOf("abc");
  ASSERT_FALSE(p.Set(in));
  auto hex = p.NewHexString();
  auto b64 = p.NewBase64String();
  ASSERT_TRUE(hex.ok() && b64.ok());
  const void* page = p.PageAddress();
  ASSERT_FALSE(p.DestroyHexString());
  EXPECT_TRUE(isWritable(page));
  EXPECT_EQ(*b64, "YWJj");
  // The secret has three bytes, so the hex window starts at 2 * 3 = 6 and is six characters long.
  // The base64 window at 12 must survive this wipe.
  EXPECT_TRUE(allZero(static_cast<const uint8_t*>(page) + 6, 6));
  ASSERT_FALSE(p.DestroyBase64String());
  EXPECT_TRUE(isReadOnly(page));
  EXPECT_TRUE(writeFaults(page));
}

TEST(Protector, LargestSecretFillsThePageExactly) {
  // With a 4096-byte page this is 768: 4 * 768 = 3072 plus 4 * 256 = 1024 fills the page with no
  // byte left for a terminator.
  const size_t maxSecret = pageSize() * 3 / 16;  // 4n + 4*ceil(n/3) == page size
  ASSERT_EQ(4 * maxSecret + 4 * ((maxSecret + 2) / 3), pageSize());
  Protector p;
  Bytes in(maxSecret, 0x5A);
  ASSERT_FALSE(p.Set(in));
  auto b64 = p.NewBase64String();
  ASSERT_TRUE(b64.ok());
  EXPECT_EQ(b64->data() + b64->size(), static_cast<const char*>(p.PageAddress()) + pageSize());
  EXPECT_EQ(*b64, Base64Encode(Bytes(maxSecret, 0x5A)));

  Protector q;
  // One byte more needs 4 * 769 + 4 * 257 = 4104 bytes, which no longer fits a 4096-byte page.
  Bytes tooBig(maxSecret + 1, 0x5A);
  EXPECT_TRUE(q.Set(tooBig));
  EXPECT_TRUE(q.IsEmpty());
}

TEST(Protector, DestroyProtectorWipesAndReturnsThePage) {
  Protector p;
  Bytes in = secretOf("to be wiped");
  ASSERT_FALSE(p.Set(in));
  ASSERT_TRUE(p.NewBase64String().ok());
  // Taken before the destroy, since the holder is empty afterwards. Reading through it later
  // relies on the pool keeping the returned page mapped.
  const void* page = p.PageAddress();
  DestroyProtector(p);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(p.raw().empty());
  EXPECT_EQ(p.RefCount(), 0u);
  EXPECT_TRUE(isMapped(page));
  EXPECT_TRUE(allZero(page, pageSize()));
  EXPECT_TRUE(isLocked(page));
  DestroyProtector(p);  // a second time does nothing
  EXPECT_TRUE(p.IsEmpty());
}

TEST(Protector, PoolGrowsBeyondTenPagesAndFreesTheExtraOnes) {
  k7test::LogCapture logs;
  auto& pool = lockedMemoryPool::Instance();
  // The counts below hold only from a full pool, so every holder made earlier in this process must
  // have given its page back.
  ASSERT_EQ(pool.IdleCount(), lockedMemoryPool::kCapacity);
  std::vector<std::unique_ptr<Protector>> holders;
  for (size_t i = 0; i < lockedMemoryPool::kCapacity; ++i) {
    holders.push_back(std::make_unique<Protector>());
    Bytes in = secretOf("pooled");
    ASSERT_FALSE(holders.back()->Set(in));
  }
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_FALSE(logs.Contains("acquire additional memory"));

  auto extra = std::make_unique<Protector>();
  Bytes in = secretOf("eleventh");
  ASSERT_FALSE(extra->Set(in));
  EXPECT_TRUE(logs.Contains(Level::kWarning, "acquire additional memory"));
  EXPECT_TRUE(isLocked(extra->PageAddress()));

  // These go back while the extra holder still has its page, which fills the pool to capacity. The
  // next page returned then finds no room and is unmapped instead of kept.
  holders.clear();
  EXPECT_EQ(pool.IdleCount(), lockedMemoryPool::kCapacity);
  EXPECT_FALSE(logs.Contains("release additional memory"));
  const void* extraPage = extra->PageAddress();
  extra.reset();
  EXPECT_TRUE(logs.Contains(Level::kWarning, "release additional memory"));
  EXPECT_FALSE(isMapped(extraPage));
  EXPECT_EQ(pool.IdleCount(), lockedMemoryPool::kCapacity);
}

TEST(Protector, ConcurrentViewUsersAgreeOnTheCount) {
  Protector p;
  Bytes in = secretOf("shared secret");
  ASSERT_FALSE(p.Set(in));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto h = p.NewHexString();
        auto s = p.NewBase64String();
        ASSERT_TRUE(h.ok() && s.ok());
        // Thirteen secret bytes give 26 hex digits and, at four characters per started group of
        // three, 20 base64 characters.
        ASSERT_EQ(*h, "73686172656420736563726574");
        ASSERT_EQ(*s, "c2hhcmVkIHNlY3JldA==");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each view was requested 800 times by four threads, yet counts once. A lost or doubled update
  // while filling would show here.
  EXPECT_EQ(p.RefCount(), 2u);
  ASSERT_FALSE(p.DestroyHexString());
  ASSERT_FALSE(p.DestroyBase64String());
  EXPECT_EQ(p.RefCount(), 0u);
  EXPECT_TRUE(isReadOnly(p.PageAddress()));
}

}  // namespace
}  // namespace k7::crypto
