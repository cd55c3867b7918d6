// The configuration store: one small file per key in the data folder, read once and
// cached for the life of the process.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "lib/utils/error.h"

namespace k7::utils {

// Configuration keys.
inline constexpr const char* kTenant = "tenant";
inline constexpr const char* kDomain = "domain";
inline constexpr const char* kReportStatusPeriod = "report_status_period";
inline constexpr const char* kTwoWaySyncPeriod = "2way_sync_period";
inline constexpr const char* kLoginTimeout = "login_timeout";
inline constexpr const char* kAgentVersion = "agent_version";
inline constexpr const char* kFileProtection = "file_protection";

class ConfigManager {
 public:
  Result<std::string> GetConfig(const std::string& key);
  Error SetConfig(const std::string& key, const std::string& value);
  // The key's value as a decimal integer, or `def` when it cannot be read or parsed.
  int64_t GetIntConfig(const std::string& key, int64_t def);

  // Forgets every cached value (tests that switch data folders).
  void ClearCache();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> configs_;
};

// The process-wide store.
ConfigManager& Config();

// An optional sign followed by decimal digits, nothing else.
bool ParseDecimal(std::string_view text, int64_t& out);

}  // namespace k7::utils
