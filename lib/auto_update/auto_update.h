// Self-upgrade: on the directory's order the agent finds or downloads an installer
// package into the "installers" folder of the data folder, checks its MD5 checksum and
// its publisher's signature, and starts the Windows installer on it without waiting
// for it.
//
// The order is trusted only as far as the package's own signature goes: the address
// must be https (every redirect too), a lower build than the running one is refused
// unless "upgrade_allow_downgrade" allows it, the package may be at most
// "upgrade_size_limit" MiB, and it must carry a valid signature of the publisher whose
// certificate the installation put in "upgrade_publisher.pem". The rule for the
// signature is the same on every system: the detached signature at the order's url +
// ".sig" (CMS in DER, see signature.h) must verify over the package and be the
// publisher's, and where the system checks embedded signatures (Windows: Authenticode
// through WinVerifyTrust) the package's own signature must verify too and be the
// publisher's. The MD5 check comes first, as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::auto_update {

// The running agent's version; the build number is the text after the "-".
inline constexpr const char* kAgentVersion = "1.0.0-00302";
inline constexpr const char* kInstallersFolder = "installers";

// Settings in the data folder.
// The publisher's certificate (PEM; several for a change of key), written by the
// installation. None: every upgrade is refused.
inline constexpr const char* kPublisherFile = "upgrade_publisher.pem";
// The largest package accepted, in MiB (a whole number, at least 1).
inline constexpr const char* kSizeLimitKey = "upgrade_size_limit";
inline constexpr int64_t kDefaultSizeLimitMiB = 256;
// "1" lets a build lower than the running one be installed.
inline constexpr const char* kAllowDowngradeKey = "upgrade_allow_downgrade";
// The detached signature: the order's url with this appended.
inline constexpr const char* kSignatureSuffix = ".sig";
// Detached signatures are small; a larger answer is not one.
inline constexpr uint64_t kMaxSignatureBytes = 64 * 1024;

// Why an order was refused rather than failed: these are reported to the directory.
// Errors of these kinds carry the domain kRefusedDomain and the kind as their code.
enum class Refusal {
  kNotHttps = 1,      // the url, or a redirect, is not https
  kDowngrade,         // a lower build than the running one
  kTooLarge,          // larger than the size limit
  kChecksum,          // the MD5 does not match the order's checksum
  kNoPublisher,       // no publisher certificate is configured
  kNoSignature,       // no signature (no .sig, or no embedded signature where required)
  kWrongSigner,       // a valid signature, but not of the publisher
  kBadSignature,      // a signature that does not verify
};
inline constexpr const char* kRefusedDomain = "upgrade_refused";
Error Refused(Refusal kind, std::string text);
// The kind of refusal the error is (through any wrapping), or none.
std::optional<Refusal> RefusalOf(const Error& err);

struct Options {
  // Ends a download in progress when raised. None: the service stop signal.
  const StopSignal* stop = nullptr;
  // A download that receives nothing for this long is abandoned (zero: never). A slow
  // download that keeps moving is never cut short: there is no overall time limit.
  std::chrono::seconds stall_limit = std::chrono::minutes(10);
  // The version compared with the order's build number.
  std::string agent_version = kAgentVersion;
  // The installer program; empty: the system's (platform::InstallerProgram).
  std::string installer;
};

// Carries out an upgrade order: compares build numbers, obtains the installer whose
// MD5 equals `checksum` (lower-case hexadecimal), checks its signature and starts it.
Error Update(const std::string& major, const std::string& minor, const std::string& hotfix,
             const std::string& build_number, const std::string& url, const std::string& checksum,
             const Options& options = {});

// The installers folder, created when missing (mode 0755). A folder that is there
// already must be one the agent's account owns and nobody else may write to: anyone
// who could put a file in it could have it installed.
Result<std::string> PrepareInstallersFolder();

// Starts "<installer> /i <path> /qn" in a new process group and returns once it
// started. `installer` empty: the system's Windows installer.
Error RunInstaller(const std::string& path, const std::string& installer = "");

}  // namespace k7::auto_update
