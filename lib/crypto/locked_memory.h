// Locked memory pages and views into them: the layer under Protector. Used only
// inside lib/crypto (and by its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>

#include "lib/utils/error.h"

namespace k7::crypto {

// One page of process memory, locked into physical memory when made.
class buffer {
 public:
  buffer() = default;
  explicit buffer(std::span<uint8_t> data) : data(data) {}

  // Read-write, then locked again (a lock failure is only logged).
  Error allowAccess() const;
  // Read-only, then locked again (a lock failure is only logged).
  Error allowReadAccess() const;
  // Read-only.
  Error denyAccess() const;

  // The page's bytes; length and capacity equal the page size.
  std::span<uint8_t> data;
};

// The page size, read once when the program loads.
size_t pageSize();

// Allocates and locks a new page.
Result<buffer> newBuffer();

// The process-wide pool of idle locked pages.
class lockedMemoryPool {
 public:
  static constexpr size_t kCapacity = 10;

  static lockedMemoryPool& Instance();

  // An idle page, or a new one when none is idle.
  Result<buffer> Acquire();
  // Wipes the page and keeps it idle, or frees it when the pool is full.
  void Release(buffer buf);
  size_t IdleCount();

 private:
  lockedMemoryPool();
  std::mutex mu_;
  std::deque<buffer> idle_;
};

// A byte range inside a page: start, length and capacity.
class volatileData {
 public:
  volatileData() = default;
  volatileData(uint8_t* start, size_t length, size_t capacity) : start_(start), len_(length), cap_(capacity) {}

  // Zeroes the current bytes and empties the view.
  void Clear();
  void ExpandToCapacity() { len_ = cap_; }
  bool IsEmpty() const { return len_ == 0; }
  // The current bytes as text, not copied.
  std::string_view String() const { return {reinterpret_cast<const char*>(start_), len_}; }
  std::span<uint8_t> Data() const { return {start_, len_}; }
  size_t Capacity() const { return cap_; }

 private:
  uint8_t* start_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace k7::crypto
