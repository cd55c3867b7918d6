// Protector: the holder of one secret in a page of memory that is locked into
// physical memory and read-only while nobody changes it. Besides the raw bytes it
// hands out an exact text copy, lower-case hexadecimal and padded base64 forms of the
// secret, written into the same page, so no copy of the secret lands on the heap.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/crypto/locked_memory.h"
#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

namespace k7::crypto {

class Protector;
// Empties the holder and gives its page (wiped) back to the pool. Not synchronised
// with other users of the same holder: its owner must make sure nobody else uses it.
void DestroyProtector(Protector& holder);

class Protector {
 public:
  Protector() = default;
  ~Protector() { DestroyProtector(*this); }
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Copies the secret into a locked page and zeroes the caller's bytes. Fails with
  // "alloc without data" for empty input (the holder keeps what it had). A secret
  // held before is wiped first. Secrets whose layout does not fit one page (more than
  // 768 bytes with 4096-byte pages) are refused.
  Error Set(std::span<uint8_t> secret);
  Error Set(Bytes& secret) { return Set(std::span<uint8_t>(secret)); }
  Error Set(std::string& secret) {
    return Set(std::span(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
  }

  // True when the holder has no page.
  bool IsEmpty() const { return !buf_.has_value(); }

  // Windows into the page, valid until the matching Destroy call or DestroyProtector.
  // An empty holder fails with "credential is empty".
  Result<std::string_view> NewString();
  Result<std::string_view> NewHexString();
  Result<std::string_view> NewBase64String();
  Error DestroyString();
  Error DestroyHexString();
  Error DestroyBase64String();

  // Page writable (and locked) / back to read-only. "credential is empty" without a page.
  Error allowAccess();
  Error denyAccess();

  // The secret's raw bytes, not copied; empty when the holder is empty.
  std::span<const uint8_t> raw() const { return base_.Data(); }

  // Number of derived views currently filled.
  uint64_t RefCount();
  // The page's start, or null (diagnostics and tests).
  const void* PageAddress() const { return buf_ ? buf_->data.data() : nullptr; }

 private:
  friend void DestroyProtector(Protector& holder);
  Result<std::string_view> fill(volatileData& view, void (*filler)(std::span<const uint8_t>, std::span<uint8_t>));
  Error encodeBase(volatileData& view, void (*filler)(std::span<const uint8_t>, std::span<uint8_t>));
  void clearData(volatileData& view);

  std::optional<buffer> buf_;
  std::mutex m_;
  uint64_t ref_ = 0;
  volatileData base_;
  volatileData copy_;
  volatileData hexEncode_;
  volatileData base64Encode_;
};

}  // namespace k7::crypto
