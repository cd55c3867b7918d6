/*
 * Reads two settings from the local-machine hive of the registry. The machine GUID is handed back
 * as a result that can carry an error, while the reader of the custom prefix logs its failures and
 * answers with empty text. A prefix equal to one special placeholder becomes the machine GUID;
 * other text has its environment variables expanded.
 */
#include "lib/utils/registry.h"

#include <algorithm>

#include "lib/utils/log.h"
#include "platform/registry.h"

namespace k7::utils {

Result<std::string> GetMachineGuid() {
  auto key = platform::RegistryKey::OpenLocalMachine("SOFTWARE\\Microsoft\\Cryptography");
  if (!key.ok()) return key.error();
  return key->GetStringValue("MachineGuid");
}

std::string GetCustomBiosUUIDPrefix() {
  auto key = platform::RegistryKey::OpenLocalMachine("SOFTWARE\\Ostrinda\\K7IdentityAgentCustom");
  if (!key.ok()) {
    if (key.error().code() == platform::kErrorFileNotFound) {
      Log().Info("Registry K7IdentityAgentCustom does not exists");
    } else {
      Log().Error("reg.OpenKey failed, {}", key.error());
    }
    return "";
  }
  auto value = key->GetStringValue("CustomUUIDPrefix");
  if (!value.ok()) {
    if (value.error().code() == platform::kErrorFileNotFound) {
      Log().Info("Key CustomUUIDPrefix does not exists");
    } else {
      Log().Error("reg.GetStringValue failed, {}", value.error());
    }
    return "";
  }
  // The upper-case copy serves only the comparison, so %ZarnMachineGuid% matches too; the stored
  // spelling is what gets expanded below.
  std::string upper = *value;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "%ZARNMACHINEGUID%") {
    auto guid = GetMachineGuid();
    if (!guid.ok()) {
      Log().Error("getMachineGuid failed, {}", guid.error());
      return "";
    }
    return *guid;
  }
  auto expanded = platform::ExpandEnvironmentStrings(*value);
  if (!expanded.ok()) {
    Log().Error("reg.ExpandString failed, {}", expanded.error());
    return "";
  }
  return *expanded;
}

}  // namespace k7::utils
