#include "lib/service/service_state.h"

#include <filesystem>

#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/files.h"
#include "platform/notify.h"

namespace k7::service {

namespace {

constexpr const char* kUnit = "zarnk7ia-service";

std::string deviceWords(const std::string& status) {
  if (status == utils::kStatusApproved) return "approved";
  if (status == utils::kStatusStaged) return "staged: waiting for the directory's approval";
  if (status == utils::kStatusRestricted) return "restricted by the directory";
  return status.empty() ? "device status not known yet" : status;
}

std::string currentLine() {
  return StatusLine(utils::State().Snapshot(), utils::GetDeviceStatus(),
                    utils::Config().GetConfig(utils::kDomain).value_or(""));
}

}  // namespace

std::string StatusLine(const utils::AgentStateSnapshot& s, const std::string& device_status,
                       const std::string& domain) {
  if (!s.startup_failure.empty()) {
    if (s.startup_failure == "not provisioned") return "not provisioned: run k7-provision";
    return "start-up failed (" + s.startup_failure + "): see journalctl -u " + kUnit;
  }
  if (!s.not_connecting.empty()) return s.not_connecting;
  if (s.connected) return "connected, " + deviceWords(device_status);
  if (!s.connection_error.empty()) return "not connected, retrying: " + s.connection_error;
  return "connecting to " + (domain.empty() ? std::string("the directory") : domain);
}

void WatchAgentState() {
  utils::State().SetObserver([](const utils::AgentStateSnapshot&) {
    platform::NotifyServiceManager("STATUS=" + currentLine());
  });
}

void NotifyStarted() { platform::NotifyServiceManager("READY=1\nSTATUS=" + currentLine()); }

std::string MissingProvisionedFile() {
  auto folder = utils::GetDataFolder();
  if (!folder.ok()) return "";
  std::error_code ec;
  for (const char* file : {"tenant", "domain", "k2", "private.key", "device_signature", "device_status"}) {
    if (!std::filesystem::exists(std::filesystem::path(*folder) / file, ec)) {
      return (std::filesystem::path(*folder) / file).string();
    }
  }
  return "";
}

void StartupFailed(const std::string& step) {
  const std::string missing = MissingProvisionedFile();
  if (!missing.empty()) {
    utils::State().StartupFailed("not provisioned");
    logger::ToConsole(logger::Level::kError,
                      fmt::format("this device is not provisioned ({} is missing): run k7-provision as root, then "
                                  "systemctl restart {}",
                                  missing, kUnit));
  } else {
    utils::State().StartupFailed(step);
    auto log = utils::GetDataFolder("log/service.log");
    logger::ToConsole(logger::Level::kError,
                      fmt::format("the start-up stopped at \"{}\"; the agent stays idle until it is restarted. "
                                  "Details: {}; after the cause is mended: systemctl restart {}",
                                  step, log.value_or("the agent's log"), kUnit));
  }
  NotifyStarted();
}

}  // namespace k7::service
