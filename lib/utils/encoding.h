// Base64 (standard alphabet, padded) and hexadecimal text of byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace k7 {

using Bytes = std::vector<uint8_t>;

std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict: standard alphabet, padding required, no white space.
Result<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);  // lower case
Result<Bytes> HexDecode(std::string_view text);         // either case

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace k7
