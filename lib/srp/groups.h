// The prime groups of the SRP exchange.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/srp/bigint.h"

namespace k7::srp {

struct Group {
  BigInt g;
  BigInt n;
  std::string Label;
  int ExponentSize = 0;  // suggested size in bytes of an ephemeral secret
};

// Group number -> group: 3 to 7, the 2048- to 8192-bit primes of RFC 5054
// Appendix A. Built once, on first use, and read-only afterwards.
const std::map<int, Group>& groupTable();
// The group of that number, or nullptr.
const Group* GetGroup(int number);
// True for the groups of groupTable: their moduli are known primes.
bool IsTableGroup(const Group* g);

// The group of the sign-in exchange.
inline constexpr int kSigninGroup = 3;

// Hexadecimal text to number: blanks are removed and a leading "0x" is dropped.
// Text that is not hexadecimal after that gives zero.
BigInt NumberFromString(std::string_view text);

}  // namespace k7::srp
