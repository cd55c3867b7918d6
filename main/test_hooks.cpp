// The test build of the agent (k7-e2e-agent): the shipped program plus the hooks that
// tests and the demonstration set in its environment. Never linked into the shipped
// agent.
//   K7_BACKOFF_UNIT_MS  the redial back-off's unit in milliseconds (1 to 1000) instead
//                       of a second, for tests that make the agent redial many times
//   K7_ACCOUNTS         which local accounts it keeps in step: system, system:<root>
//                       (Linux) or sandbox:<file>
#include <cstdlib>
#include <memory>

#include "lib/user/platform/user_platform.h"
#include "lib/user/user.h"
#include "main/options.h"
#include "platform/accounts.h"

namespace k7::agent {

service::Options AgentOptions() {
  service::Options o;
  if (const char* v = std::getenv("K7_BACKOFF_UNIT_MS"); v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= 1000) o.backoff_unit = std::chrono::milliseconds(ms);
  }
  if (const char* v = std::getenv("K7_ACCOUNTS"); v && *v) {
    user::Replace(std::make_shared<user::UserPlatform>(platform::accounts::OpenAccountsFromSetting(v)));
  }
  return o;
}

}  // namespace k7::agent
