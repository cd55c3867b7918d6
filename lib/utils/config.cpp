/*
 * Serves configuration values from a map backed by one file per key. Reads try the map before the
 * file; writes reach the file before the map, and one mutex covers both. Integer reads combine the
 * string read with a strict decimal parser.
 */
#include "lib/utils/config.h"

#include <charconv>

#include "lib/utils/files.h"

namespace k7::utils {

Result<std::string> ConfigManager::GetConfig(const std::string& key) {
  std::lock_guard l(mu_);
  if (auto it = configs_.find(key); it != configs_.end()) return it->second;
  auto path = GetDataFolder(key);
  if (!path.ok()) return path.error();
  auto content = platform::ReadFile(*path);
  if (!content.ok()) return content.error();
  // Reached only after a successful read, so a key whose file could not be read is tried again
  // next time.
  configs_[key] = *content;
  return std::move(*content);
}

Error ConfigManager::SetConfig(const std::string& key, const std::string& value) {
  std::lock_guard l(mu_);
  auto path = GetDataFolder(key);
  if (!path.ok()) return path.error();
  // The file comes first: a failed write leaves the cached value as it was.
  if (auto err = WriteFileAtomic(*path, value, 0600)) return err;
  configs_[key] = value;
  return {};
}

int64_t ConfigManager::GetIntConfig(const std::string& key, int64_t def) {
  auto value = GetConfig(key);
  if (!value.ok()) return def;
  int64_t n = 0;
  return ParseDecimal(*value, n) ? n : def;
}

void ConfigManager::ClearCache() {
  std::lock_guard l(mu_);
  configs_.clear();
}

ConfigManager& Config() {
  static auto* c = new ConfigManager();
  return *c;
}

bool ParseDecimal(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  // Without this check "+-5" would pass, because the '+' is skipped below and from_chars accepts
  // the '-'.
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  // from_chars takes no '+'.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  // A number too large for int64_t sets ec and leaves `out` unchanged.
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace k7::utils
