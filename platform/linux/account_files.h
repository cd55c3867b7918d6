// Readers of the account files (passwd, shadow, group, login.defs) under a root folder.
// They only read: every change goes through the shadow tools, which lock the files.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace k7::platform::linux_impl {

struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

struct ShadowEntry {
  std::string name;
  std::string password;        // the hash field: only whether it is locked ('!') is used
  std::optional<long> max;     // maximum password age in days
  std::optional<long> expire;  // account expiry, days since 1970-01-01
};

struct GroupEntry {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;
};

struct LoginDefs {
  uint32_t uid_min = 1000;
  uint32_t uid_max = 60000;
  std::string encrypt_method = "SHA512";
};

// "<root>/etc/passwd" and so on. Malformed lines are skipped.
Result<std::vector<PasswdEntry>> ReadPasswd(const std::string& root);
Result<std::vector<ShadowEntry>> ReadShadow(const std::string& root);
Result<std::vector<GroupEntry>> ReadGroups(const std::string& root);
// Defaults for what the file does not say (or when there is no file).
LoginDefs ReadLoginDefs(const std::string& root);

// A path under the root ("/" + "etc/passwd" -> "/etc/passwd").
std::string UnderRoot(const std::string& root, const std::string& path);

// Fields of one line split at `sep` (empty fields kept).
std::vector<std::string> SplitFields(const std::string& line, char sep);

// A decimal number that is the whole text; none otherwise.
template <class T>
std::optional<T> ParseNumber(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace k7::platform::linux_impl
