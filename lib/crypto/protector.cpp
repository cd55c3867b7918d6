/*
 * Keeps one secret and its text, hex and base64 forms side by side in a single locked page. Set
 * takes a page from the pool, lays out four ranges and fills just the first; the New calls write a
 * form on first request through fill and encodeBase, and the Destroy calls wipe it through
 * clearData. ref_ counts the filled forms, and the mutex covers filling, clearing and counting.
 * Set and DestroyProtector do not take it, so the owner must keep other users away during them.
 */
#include "lib/crypto/protector.h"

#include <algorithm>

#include "lib/crypto/log.h"
#include "platform/memory.h"

namespace k7::crypto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padded length, rounded up to whole groups of three: 32 bytes give 4 * (34 / 3) = 44 characters.
size_t base64Len(size_t n) { return 4 * ((n + 2) / 3); }

// The fillers write the derived form straight into the view; none can fail.
void copyFiller(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  std::copy(src.begin(), src.end(), dst.begin());
}

void hexFiller(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  for (size_t i = 0; i < src.size(); ++i) {
    dst[2 * i] = static_cast<uint8_t>(kHexDigits[src[i] >> 4]);
    dst[2 * i + 1] = static_cast<uint8_t>(kHexDigits[src[i] & 0x0F]);
  }
}

void base64Filler(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  size_t o = 0;
  for (size_t i = 0; i < src.size(); i += 3) {
    const size_t rest = src.size() - i;
    // Up to three bytes are packed into 24 bits and cut into four 6-bit indexes. The single byte
    // 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
    uint32_t v = uint32_t{src[i]} << 16;
    if (rest > 1) v |= uint32_t{src[i + 1]} << 8;
    if (rest > 2) v |= src[i + 2];
    dst[o++] = static_cast<uint8_t>(kBase64Alphabet[(v >> 18) & 0x3F]);
    dst[o++] = static_cast<uint8_t>(kBase64Alphabet[(v >> 12) & 0x3F]);
    dst[o++] = static_cast<uint8_t>(rest > 1 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=');
    dst[o++] = static_cast<uint8_t>(rest > 2 ? kBase64Alphabet[v & 0x3F] : '=');
  }
}

Error credentialEmpty() { return Error::New("credential is empty"); }

}  // namespace

void DestroyProtector(Protector& holder) {
  if (!holder.buf_) return;
  // The views point into the page, so they are reset before it goes back to the pool for another
  // holder.
  holder.base_ = {};
  holder.copy_ = {};
  holder.hexEncode_ = {};
  holder.base64Encode_ = {};
  holder.ref_ = 0;
  lockedMemoryPool::Instance().Release(*holder.buf_);
  holder.buf_.reset();
}

Error Protector::Set(std::span<uint8_t> secret) {
  const size_t n = secret.size();
  if (n == 0) return Error::New("alloc without data");
  // The layout (secret, copy, hex, base64) must fit one page.
  if (4 * n + base64Len(n) > pageSize()) {
    // 768 bytes need 3072 + 1024 = 4096 and just fit a 4096-byte page; 769 need 3076 + 1028 =
    // 4104. A refusal here leaves the held secret in place.
    return Errorf("secret of {} bytes does not fit a page of {} bytes", n, pageSize());
  }
  if (buf_) DestroyProtector(*this);

  auto page = lockedMemoryPool::Instance().Acquire();
  if (!page.ok()) return Wrapf(page.error(), "getBuffer ({})", page.error());
  buffer b = *page;
  if (auto err = b.allowAccess()) {
    lockedMemoryPool::Instance().Release(b);
    return Wrapf(err, "allowAccess ({})", err);
  }
  std::copy(secret.begin(), secret.end(), b.data.begin());
  base_ = volatileData(b.data.data(), n, n);
  platform::SecureZero(secret.data(), n);
  if (auto err = b.denyAccess()) {
    lockedMemoryPool::Instance().Release(b);
    base_ = {};
    return Wrapf(err, "denyAccess: ({})", err);
  }
  uint8_t* p = b.data.data();
  // For n = 32 the copy starts at 32, hex at 64 and base64 at 128, ending at 172. Length 0 marks a
  // form as not yet written.
  copy_ = volatileData(p + n, 0, n);
  hexEncode_ = volatileData(p + 2 * n, 0, 2 * n);
  base64Encode_ = volatileData(p + 4 * n, 0, base64Len(n));
  ref_ = 0;
  buf_ = b;
  return {};
}

Result<std::string_view> Protector::fill(volatileData& view,
                                         void (*filler)(std::span<const uint8_t>, std::span<uint8_t>)) {
  std::lock_guard lock(m_);
  if (!buf_) return credentialEmpty();
  // A repeated call returns the same window without counting it again, so one Destroy call ends it
  // for every caller.
  if (!view.IsEmpty()) return view.String();
  if (auto err = encodeBase(view, filler)) return err;
  return view.String();
}

Error Protector::encodeBase(volatileData& view, void (*filler)(std::span<const uint8_t>, std::span<uint8_t>)) {
  if (auto err = buf_->allowAccess()) return Wrapf(err, "failed to new bytes when un-protecting memory ({})", err);
  view.ExpandToCapacity();
  filler(base_.Data(), view.Data());
  Error result;
  if (auto err = buf_->allowReadAccess()) {
    Log().Error("failed to new bytes when un-protecting read-only memory ({})", err);
    result = err;
  }
  // Counted even after a failed switch to read-only, because the form is already written and
  // clearData will count it down.
  ++ref_;
  return result;
}

void Protector::clearData(volatileData& view) {
  std::lock_guard lock(m_);
  // Clearing an unfilled form does nothing, which keeps ref_ from dropping below zero.
  if (view.IsEmpty() || !buf_) return;
  if (auto err = buf_->allowAccess()) {
    // The view stays filled, so it is still counted.
    Log().Error("allowAccess: {}", err);
    return;
  }
  view.Clear();
  if (--ref_ == 0) {
    if (auto err = buf_->denyAccess()) Log().Error("failed to clear bytes when protecting memory ({})", err);
  }
}

Result<std::string_view> Protector::NewString() { return fill(copy_, copyFiller); }
Result<std::string_view> Protector::NewHexString() { return fill(hexEncode_, hexFiller); }
Result<std::string_view> Protector::NewBase64String() { return fill(base64Encode_, base64Filler); }

Error Protector::DestroyString() {
  clearData(copy_);
  return {};
}
Error Protector::DestroyHexString() {
  clearData(hexEncode_);
  return {};
}
Error Protector::DestroyBase64String() {
  clearData(base64Encode_);
  return {};
}

Error Protector::allowAccess() {
  if (!buf_) return credentialEmpty();
  return buf_->allowAccess();
}

Error Protector::denyAccess() {
  if (!buf_) return credentialEmpty();
  return buf_->denyAccess();
}

uint64_t Protector::RefCount() {
  std::lock_guard lock(m_);
  return ref_;
}

}  // namespace k7::crypto
