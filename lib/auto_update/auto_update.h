// Self-upgrade: on the directory's order the agent finds or downloads an installer
// package into the "installers" folder of the data folder, checks its MD5 checksum
// and starts the Windows installer on it without waiting for it.
#pragma once

#include <chrono>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::auto_update {

// The running agent's version; the build number is the text after the "-".
inline constexpr const char* kAgentVersion = "1.0.0-00302";
inline constexpr const char* kInstallersFolder = "installers";

struct Options {
  // Ends a download in progress when raised, so an unresponsive server cannot hold
  // the cloud message thread past the stop. None: the service stop signal.
  const StopSignal* stop = nullptr;
  // A download that receives nothing for this long is abandoned (zero: never). A slow
  // download that keeps moving is never cut short: there is no overall time limit.
  std::chrono::seconds stall_limit = std::chrono::minutes(10);
  // The version compared with the order's build number.
  std::string agent_version = kAgentVersion;
};

// Carries out an upgrade order: compares build numbers, obtains the installer whose
// MD5 equals `checksum` (lower-case hexadecimal) and starts it.
Error Update(const std::string& major, const std::string& minor, const std::string& hotfix,
             const std::string& build_number, const std::string& url, const std::string& checksum,
             const Options& options = {});

// Starts "msiexec /i <path> /qn" in a new process group and returns once it started.
Error RunInstaller(const std::string& path);

}  // namespace k7::auto_update
