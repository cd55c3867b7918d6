#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/websocket/connection.h"
#include "platform/memory.h"

namespace k7::websocket {
namespace {
constexpr std::string_view kTooLargeDomain = "message_too_large";
}  // namespace

namespace {
// Beyond this a message lives in a block of its own that goes back to the system when
// the message is done, instead of in the heap, which keeps what it once held.
constexpr size_t kHeapLimit = 256u << 10;
}  // namespace

MessageText& MessageText::operator=(MessageText&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    block_ = o.block_;
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.block_ = false;
  }
  return *this;
}

MessageText::~MessageText() { Release(); }

void MessageText::Release() {
  // A message may hold users' verifiers: what the heap gets back is wiped first (a block
  // of its own goes back to the system whole).
  if (block_) {
    platform::FreeBlock(data_, capacity_);
  } else if (data_) {
    platform::SecureZero(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  block_ = false;
}

char* MessageText::Prepare(size_t n) {
  if (capacity_ - size_ >= n) return data_ + size_;
  // Grows by a quarter at least: few moves, and little room left unused at the end of
  // a large message.
  size_t want = std::max(size_ + n, capacity_ + capacity_ / 4);
  want = std::max<size_t>(want, 4096);
  if (want <= kHeapLimit) {
    // Not realloc: the old copy would be left in the heap unwiped.
    auto* p = static_cast<char*>(std::malloc(want));
    if (!p) return nullptr;
    if (data_) {
      std::memcpy(p, data_, size_);
      platform::SecureZero(data_, capacity_);
      std::free(data_);
    }
    data_ = p;
  } else {
    void* old = block_ ? data_ : nullptr;
    auto p = platform::ResizeBlock(old, capacity_, size_, want);
    if (!p.ok()) return nullptr;
    if (!block_ && data_) {
      std::memcpy(*p, data_, size_);  // from the heap, once, at most kHeapLimit
      platform::SecureZero(data_, capacity_);
      std::free(data_);
    }
    data_ = static_cast<char*>(*p);
    block_ = true;
  }
  capacity_ = want;
  return data_ + size_;
}

void MessageText::Append(std::string_view text) {
  if (text.empty()) return;
  char* at = Prepare(text.size());
  if (!at) throw std::bad_alloc();
  std::memcpy(at, text.data(), text.size());
  Commit(text.size());
}

void MessageText::Clear() {
  Release();
  size_ = capacity_ = 0;
}

Error MessageTooLargeError(TooLarge t) {
  // The size travels as the code (negative: at least that many), the limit as the
  // system number: both fit, since neither limit reaches 2 GiB.
  const long code = t.at_least ? -static_cast<long>(t.size) : static_cast<long>(t.size);
  return Error::Code(fmt::format("message of {}{} bytes over the limit of {} bytes, dropped", t.at_least ? "more than " : "",
                                 t.size, t.limit),
                     kTooLargeDomain, code, static_cast<int>(t.limit));
}

std::optional<TooLarge> TooLargeOf(const Error& err) {
  auto found = err.Find(kTooLargeDomain);
  if (!found) return std::nullopt;
  TooLarge t;
  t.at_least = found->code() < 0;
  t.size = static_cast<uint64_t>(t.at_least ? -found->code() : found->code());
  t.limit = static_cast<uint64_t>(found->sys_errno());
  return t;
}

}  // namespace k7::websocket
