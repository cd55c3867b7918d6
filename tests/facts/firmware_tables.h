// Firmware (SMBIOS) tables built byte by byte for the tests, in the "RSMB" layout the
// platform layer returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/utils/encoding.h"

namespace k7::facts_fixture {

// One structure: formatted area (header included) then its string set.
inline Bytes structure(uint8_t type, Bytes formattedTail, const std::vector<std::string>& strings) {
  Bytes s = {type, static_cast<uint8_t>(4 + formattedTail.size()), 0x00, 0x01};
  s.insert(s.end(), formattedTail.begin(), formattedTail.end());
  for (const auto& str : strings) {
    s.insert(s.end(), str.begin(), str.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

// System Information (type 1): manufacturer 1, product 2, version `ver`, serial `sn`, UUID.
inline Bytes systemInformation(uint8_t ver, uint8_t sn, const Bytes& uuidBytes, const std::vector<std::string>& strings) {
  Bytes tail = {1, 2, ver, sn};
  tail.insert(tail.end(), uuidBytes.begin(), uuidBytes.end());
  tail.push_back(0x06);  // wake-up type
  return structure(1, tail, strings);
}

// The header (SMBIOS `major`.`minor`, table length off by `lengthDelta`) and the table.
inline Bytes rsmb(const std::vector<Bytes>& structures, int lengthDelta = 0, uint8_t major = 3, uint8_t minor = 4) {
  Bytes table;
  for (const auto& s : structures) table.insert(table.end(), s.begin(), s.end());
  const auto len = static_cast<uint32_t>(static_cast<int64_t>(table.size()) + lengthDelta);
  Bytes raw = {0, major, minor, 0, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

inline const Bytes kCounting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

}  // namespace k7::facts_fixture
