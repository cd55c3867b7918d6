#include "platform/linux/account_files.h"

#include <charconv>
#include <sstream>

#include "platform/fs.h"

namespace k7::platform::linux_impl {
namespace {

Result<std::vector<std::string>> Lines(const std::string& root, const std::string& file) {
  auto text = ReadFile(UnderRoot(root, file));
  if (!text.ok()) return text.error();
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // Done before the test for empty lines, so that a bare "\r" counts as empty and a CRLF file
    // leaves no "\r" on the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;  // NIS entries
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string UnderRoot(const std::string& root, const std::string& path) {
  // Dropping trailing slashes lets "/" and "/mnt/" join with one slash, giving "/etc/passwd" and
  // "/mnt/etc/passwd".
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + "/" + path;
}

std::vector<std::string> SplitFields(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(sep, start);
    // "a::b" gives "a", "", "b", and an empty line gives one empty field, so the result has at
    // least one element.
    out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

Result<std::vector<PasswdEntry>> ReadPasswd(const std::string& root) {
  auto lines = Lines(root, "etc/passwd");
  if (!lines.ok()) return lines.error();
  std::vector<PasswdEntry> out;
  for (const auto& line : *lines) {
    auto f = SplitFields(line, ':');
    if (f.size() != 7) continue;
    auto uid = ParseNumber<uint32_t>(f[2]);
    auto gid = ParseNumber<uint32_t>(f[3]);
    // The optionals are tested, not their values, so UID 0 passes.
    if (!uid || !gid || f[0].empty()) continue;
    out.push_back({f[0], *uid, *gid, f[4], f[5], f[6]});
  }
  return out;
}

Result<std::vector<ShadowEntry>> ReadShadow(const std::string& root) {
  auto lines = Lines(root, "etc/shadow");
  if (!lines.ok()) return lines.error();
  std::vector<ShadowEntry> out;
  for (const auto& line : *lines) {
    auto f = SplitFields(line, ':');
    // Eight fields are enough because index 7 is the highest one read below.
    if (f.size() < 8 || f[0].empty()) continue;
    // An empty or unreadable number becomes nullopt and the entry is kept.
    out.push_back({f[0], f[1], ParseNumber<long>(f[4]), ParseNumber<long>(f[7])});
  }
  return out;
}

Result<std::vector<GroupEntry>> ReadGroups(const std::string& root) {
  auto lines = Lines(root, "etc/group");
  if (!lines.ok()) return lines.error();
  std::vector<GroupEntry> out;
  for (const auto& line : *lines) {
    auto f = SplitFields(line, ':');
    if (f.size() != 4 || f[0].empty()) continue;
    auto gid = ParseNumber<uint32_t>(f[2]);
    if (!gid) continue;
    GroupEntry g{f[0], *gid, {}};
    // Splitting an empty list would yield one member with an empty name.
    if (!f[3].empty()) g.members = SplitFields(f[3], ',');
    out.push_back(std::move(g));
  }
  return out;
}

LoginDefs ReadLoginDefs(const std::string& root) {
  LoginDefs defs;
  auto text = ReadFile(UnderRoot(root, "etc/login.defs"));
  if (!text.ok()) return defs;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    // The first two words count and the rest of the line is ignored. A key without a value is
    // skipped.
    if (!(words >> key >> value) || key[0] == '#') continue;
    // A value that does not parse keeps the one held so far, and a later line with the same key
    // replaces an earlier one.
    if (key == "UID_MIN") defs.uid_min = ParseNumber<uint32_t>(value).value_or(defs.uid_min);
    if (key == "UID_MAX") defs.uid_max = ParseNumber<uint32_t>(value).value_or(defs.uid_max);
    if (key == "ENCRYPT_METHOD") defs.encrypt_method = value;
  }
  return defs;
}

}  // namespace k7::platform::linux_impl
