#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/websocket/connection.h"

namespace k7::websocket {
namespace {
constexpr std::string_view kTooLargeDomain = "message_too_large";
}  // namespace

MessageText& MessageText::operator=(MessageText&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  return *this;
}

MessageText::~MessageText() { std::free(data_); }

char* MessageText::Prepare(size_t n) {
  if (capacity_ - size_ < n) {
    // Grows by a quarter at least: few moves, and little room left unused at the end of
    // a large message. realloc moves a large block by remapping its pages, not copying.
    size_t want = std::max(size_ + n, capacity_ + capacity_ / 4);
    want = std::max<size_t>(want, 4096);
    void* p = std::realloc(data_, want);
    if (!p) return nullptr;
    data_ = static_cast<char*>(p);
    capacity_ = want;
  }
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
  std::free(data_);
  data_ = nullptr;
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
