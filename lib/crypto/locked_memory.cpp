/*
 * Supplies single pages locked into physical memory and keeps a small stock of them for reuse. A
 * page moves from newBuffer into the pool's queue, out to a holder through Acquire, and back
 * through Release, which wipes it and then queues or frees it. The pool's mutex guards the queue.
 * A buffer is a bare span that frees nothing by itself, so whoever acquires a page must release it
 * exactly once and drop the views into it.
 */
#include "lib/crypto/locked_memory.h"

#include "lib/crypto/log.h"
#include "platform/memory.h"

namespace k7::crypto {

using platform::PageProtection;

size_t pageSize() {
  static const size_t size = platform::PageSize();
  return size;
}

namespace {

Error setProtection(const buffer& b, PageProtection prot) {
  auto err = platform::ProtectPages(b.data.data(), b.data.size(), prot);
  if (err) return Wrapf(err, "protect memory failed ({})", err);
  return {};
}

// Changes the protection, then locks the page again; only the protection's error counts.
Error protectAndLock(const buffer& b, PageProtection prot) {
  auto err = setProtection(b, prot);
  if (auto lockErr = platform::LockPages(b.data.data(), b.data.size())) {
    Log().Error("lock memory ({})", lockErr);
  }
  return err;
}

void freeBuffer(const buffer& b) {
  if (auto err = platform::FreePages(b.data.data(), b.data.size())) {
    Log().Error("release memory failed ({}, 0x{:X})", err.sys_errno(), reinterpret_cast<uintptr_t>(b.data.data()));
  }
}

}  // namespace

Error buffer::allowAccess() const { return protectAndLock(*this, PageProtection::kReadWrite); }
Error buffer::allowReadAccess() const { return protectAndLock(*this, PageProtection::kReadOnly); }
Error buffer::denyAccess() const { return setProtection(*this, PageProtection::kReadOnly); }

Result<buffer> newBuffer() {
  const size_t size = pageSize();
  auto page = platform::AllocatePages(size);
  if (!page.ok()) {
    Log().Error("allocate memory failed ({})", page.error().sys_errno());
    return page.error();
  }
  buffer b(std::span(static_cast<uint8_t*>(*page), size));
  // A page that cannot be locked is freed here, so callers get a locked page or an error.
  if (auto err = platform::LockPages(b.data.data(), size)) {
    (void)platform::FreePages(b.data.data(), size);
    return Error::Wrap("memLock", err);
  }
  return b;
}

lockedMemoryPool::lockedMemoryPool() {
  for (size_t i = 0; i < kCapacity; ++i) {
    auto b = newBuffer();
    if (!b.ok()) {
      Log().Error("locking memory failed ({})", b.error());
      // The pool may start short, or even empty: Acquire makes up for missing pages with
      // newBuffer.
      break;
    }
    idle_.push_back(*b);
  }
}

lockedMemoryPool& lockedMemoryPool::Instance() {
  // Never destroyed: holders in other static objects may release pages at exit.
  static auto* pool = new lockedMemoryPool();
  return *pool;
}

Result<buffer> lockedMemoryPool::Acquire() {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    buffer b = idle_.front();
    idle_.pop_front();
    return b;
  }
  Log().Warn("acquire additional memory");
  return newBuffer();
}

void lockedMemoryPool::Release(buffer b) {
  std::lock_guard lock(mu_);
  // A holder leaves its page read-only, so it has to become writable before the zeroing below,
  // which would otherwise fault.
  if (auto err = b.allowAccess()) {
    Log().Error("un-protecting memory ({})", err);
    freeBuffer(b);
    return;
  }
  platform::SecureZero(b.data.data(), b.data.size());
  // With ten pages already idle, an eleventh is unlocked and freed instead of queued.
  if (idle_.size() < kCapacity) {
    idle_.push_back(b);
    return;
  }
  Log().Warn("release additional memory");
  if (auto err = platform::UnlockPages(b.data.data(), b.data.size())) {
    Log().Error("unlock memory ({})", err);
  }
  freeBuffer(b);
}

size_t lockedMemoryPool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void volatileData::Clear() {
  // Wipes the current length, not the capacity; a default view has a null start and length 0 and
  // is skipped.
  if (len_ > 0) platform::SecureZero(start_, len_);
  len_ = 0;
}

namespace {
// The pool is filled when the program loads, so the common Set costs no allocation.
[[maybe_unused]] const bool poolFilled = (lockedMemoryPool::Instance(), true);
}  // namespace

}  // namespace k7::crypto
