#include "lib/auto_update/auto_update.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "lib/auto_update/download.h"
#include "lib/auto_update/log.h"
#include "lib/auto_update/signature.h"
#include "lib/utils/config.h"
#include "lib/utils/encoding.h"
#include "lib/utils/files.h"
#include "lib/utils/system_lock.h"
#include "platform/fs.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace k7::auto_update {
namespace fs = std::filesystem;

Error Refused(Refusal kind, std::string text) {
  return Error::Code(std::move(text), kRefusedDomain, static_cast<long>(kind));
}

std::optional<Refusal> RefusalOf(const Error& err) {
  auto found = err.Find(kRefusedDomain);
  if (!found) return std::nullopt;
  return static_cast<Refusal>(found->code());
}

namespace {

// A decimal number, or 0 when the text is not one.
int64_t NumberOr0(std::string_view text) {
  int64_t n = 0;
  return utils::ParseDecimal(text, n) ? n : 0;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = text.find(sep); i != std::string_view::npos; i = text.find(sep, start)) {
    parts.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool DowngradeAllowed() {
  auto v = utils::Config().GetConfig(kAllowDowngradeKey);
  return v.ok() && *v == "1";
}

// The size limit in bytes; an unusable setting takes the default.
uint64_t SizeLimitBytes() {
  constexpr int64_t kMaxMiB = int64_t{1} << 20;  // 1 TiB: far beyond any package
  int64_t mib = utils::Config().GetIntConfig(kSizeLimitKey, kDefaultSizeLimitMiB);
  if (mib < 1 || mib > kMaxMiB) mib = kDefaultSizeLimitMiB;
  return static_cast<uint64_t>(mib) * 1024 * 1024;
}

// MD5 of a whole file as lower-case hexadecimal, read piece by piece: installer
// packages can be large.
Result<std::string> FileMd5(const std::string& path) {
  std::ifstream in(utils::PathOf(path), std::ios::binary);
  if (!in) return Errorf("open {}: unable to read the file", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Error::New("md5: unable to start");
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1) {
      return Error::New("md5: unable to digest");
    }
  }
  if (in.bad()) return Errorf("read {}: unable to read the file", path);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Error::New("md5: unable to finish");
  return HexEncode(std::span<const uint8_t>(digest, len));
}

// The first 8 characters of a random UUID: its first 32 bits, which are random in a
// version-4 UUID.
Result<std::string> NewInstallerName() {
  uint8_t bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("unable to generate a random UUID");
  return "installer-" + HexEncode(bytes) + ".msi";
}

// The package whose MD5 equals `checksum`: one already in the installers folder, or a
// fresh download into a file of a name of our own.
Result<std::string> getFile(const std::string& url, const std::string& checksum, const DownloadOptions& dl) {
  auto dir = PrepareInstallersFolder();
  if (!dir.ok()) return dir.error();

  std::error_code ec;
  fs::directory_iterator it(utils::PathOf(*dir), ec);
  if (ec) return Errorf("open {}: {}", *dir, ec.message());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Regular files only: reading a pipe or a device could block forever, and a link
    // could lead out of the folder.
    // The library's own link check is blind on Windows (it follows reparse points).
    std::error_code type_ec;
    const std::string entry = utils::Utf8Of(it->path());
    auto link = platform::IsLink(entry);
    if (link.ok() && !*link && it->symlink_status(type_ec).type() == fs::file_type::regular) {
      files.push_back(it->path());
    }
  }
  if (ec) return Errorf("readdir {}: {}", *dir, ec.message());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return utils::Utf8Of(a.filename()) < utils::Utf8Of(b.filename()); });
  for (const auto& f : files) {
    const std::string path = utils::Utf8Of(f);
    auto md5 = FileMd5(path);
    if (md5.ok() && *md5 == checksum) {
      Log().Info("md5 of '{}' match, use it", path);
      return path;
    }
  }

  auto name = NewInstallerName();
  if (!name.ok()) return name.error();
  const std::string path = utils::Utf8Of(utils::PathOf(*dir) / utils::PathOf(*name));
  Log().Info("No md5-matched file exists, download from '{}' to '{}'", url, path);
  if (auto err = DownloadToFile(path, url, dl)) return err;
  auto md5 = FileMd5(path);
  if (!md5.ok()) return md5.error();
  // Exact comparison, letter case included. A file that does not match stays until
  // the next service start, and is never run.
  if (*md5 != checksum) {
    return Refused(Refusal::kChecksum,
                   fmt::format("file checksum not match for '{}': '{}' != '{}'", path, *md5, checksum));
  }
  return path;
}

Error refuse(Error err) {
  Log().Error("deviceUpgrade refused, {}", err);
  return err;
}

}  // namespace

Result<std::string> PrepareInstallersFolder() {
  auto dir = utils::GetDataFolder(kInstallersFolder);
  if (!dir.ok()) return dir.error();
  // Private like the data folder: a folder someone else made or may write to could have
  // its installer swapped between the checksum and the installer's start, and so could
  // one whose data folder or its parent others may change (rename, replace).
  auto data = utils::GetDataFolder();
  if (!data.ok()) return data.error();
  if (Error err = utils::ProtectDataFolder(*data, platform::SharedFolder::kRefuse)) return err;
  if (Error err = platform::MakePrivateFolder(*dir, platform::SharedFolder::kRefuse)) return err;
  return *dir;
}

#ifdef _WIN32
// The Windows package's upgrade rule refuses a lower version itself, in a msiexec nobody
// waits for: refused here instead, where it is reported.
constexpr bool kPackageInstallsLowerBuilds = false;
#else
constexpr bool kPackageInstallsLowerBuilds = true;
#endif

Error Update(const std::string& major, const std::string& minor, const std::string& hotfix,
             const std::string& build_number, const std::string& url, const std::string& checksum,
             const Options& options) {
  (void)major, (void)minor, (void)hotfix;  // only build numbers are compared
  if (auto parts = Split(options.agent_version, '-'); parts.size() == 2) {
    const int64_t current = NumberOr0(parts[1]);
    const int64_t wanted = NumberOr0(build_number);
    if (current == wanted) {
      Log().Info("deviceUpgrade version is the same as current version {}", build_number);
      return {};
    }
    Log().Info("deviceUpgrade from '{}' to '{}'", current, wanted);
    // An older build may carry faults that later builds mended: going back is an
    // administrator's decision, taken on the device.
    if (wanted < current && !DowngradeAllowed()) {
      return refuse(Refused(Refusal::kDowngrade,
                            fmt::format("build {} is lower than the running build {} (\"{}\" does not allow it)",
                                        wanted, current, kAllowDowngradeKey)));
    }
    if (wanted < current && !kPackageInstallsLowerBuilds) {
      return refuse(Refused(Refusal::kDowngrade,
                            fmt::format("build {} is lower than the running build {}, and the installer package "
                                        "does not install a lower version",
                                        wanted, current)));
    }
  }
  if (!IsHttps(url)) {
    return refuse(Refused(Refusal::kNotHttps, fmt::format("the installer's url '{}' is not an https address", url)));
  }
  // Nothing is downloaded that could never be started.
  auto publisher = Publisher::Load();
  if (!publisher.ok()) return refuse(publisher.error());

  DownloadOptions dl;
  dl.stop = options.stop ? options.stop : &utils::ServiceStopSignal();
  dl.stall_limit = options.stall_limit;
  dl.max_bytes = SizeLimitBytes();
  auto path = getFile(url, checksum, dl);
  if (!path.ok()) {
    Log().Error("getFile failed, {}", path.error());
    return path.error();
  }
  if (Error err = CheckSignature(*publisher, *path, url, dl)) {
    Log().Error("checkSignature failed, {}", err);
    return err;
  }
  Log().Info("RunInstaller '{}'", *path);
  if (auto err = RunInstaller(*path, options.installer)) {
    Log().Error("RunInstaller failed for '{}'", *path);
    return err;
  }
  return {};
}

Error RunInstaller(const std::string& path, const std::string& installer) {
  std::string program = installer;
  if (program.empty()) {
    auto system = platform::InstallerProgram();
    if (!system.ok()) return system.error();
    program = *system;
  }
  // Install the package with no user interface; the installer replaces the agent,
  // so nobody waits for it.
  return platform::StartDetached(program, {"/i", path, "/qn"}, /*new_process_group=*/true);
}

}  // namespace k7::auto_update
