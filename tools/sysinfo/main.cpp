// k7-sysinfo: prints, as JSON, what the agent sees of this computer: the system
// information and status records it reports to the directory, and the device
// signature it would collect at start. Reads only; writes nothing.
//
//   k7-sysinfo            all three records, with the errors of facts that failed
//   k7-sysinfo --compact  the same without indentation
//
// Exit status: 0 every fact was read, 1 some failed (named under "errors"), 2 a usage
// error.
#include <CLI/CLI.hpp>

#include <iostream>

#include "lib/device_uuid/device_uuid.h"
#include "lib/logger/logger.h"
#include "lib/protocol/messages.h"
#include "lib/service/program.h"
#include "lib/system/system.h"
#include "lib/utils/files.h"
#include "lib/utils/json.h"
#include "tools/cli/cli.h"

namespace {

using namespace k7;

// The API version the agent announces with its system information.
constexpr const char* kAgentApiVersion = "0.3.46";
constexpr const char* kArch = "amd64";

struct Report {
  json::Json errors = json::Json::object();
  void fail(const char* fact, const Error& err) { errors[fact] = err.message(); }
};

protocol::SystemInfo collectInfo(system::Manager& m, Report& r) {
  protocol::SystemInfo info;
  info.Platform = m.Platform();
  info.AgentVersion = service::kAgentVersion;
  info.AgentAPIVersion = kAgentApiVersion;
  info.Arch = kArch;
  if (auto host = m.Hostname(); host.ok()) info.Hostname = *host; else r.fail("hostname", host.error());
  system::cpuInfo cpu;
  if (auto err = m.CpuInfo(cpu)) r.fail("cpuInfo", err);
  info.CPUBrand = cpu.Name;
  info.CPUPhysicalCores = static_cast<int32_t>(cpu.PhysicalCores);
  info.CPULogicalCores = static_cast<int32_t>(cpu.LogicalCores);
  if (auto mem = m.Memory(); mem.ok()) info.Memory = static_cast<int64_t>(*mem); else r.fail("memory", mem.error());
  if (auto hw = m.HwIdInfo(); hw.ok()) {
    info.UUID = hw->Uuid;
    info.SerialNumber = hw->SN;
  } else {
    r.fail("hwIdInfo", hw.error());
  }
  if (auto os = m.OsInfo(); os.ok()) {
    info.OS = os->Name;
    info.OSVersion = os->Version;
  } else {
    r.fail("osInfo", os.error());
  }
  return info;
}

protocol::SystemStatus collectStatus(system::Manager& m, Report& r) {
  protocol::SystemStatus status;
  if (auto up = m.Uptime(); up.ok()) status.Uptime = static_cast<int64_t>(*up); else r.fail("uptime", up.error());
  if (auto st = m.StorageInfo(); st.ok()) {
    status.StorageTotal = st->Total;
    status.StorageUsage = st->Usage;
  } else {
    r.fail("storageInfo", st.error());
  }
  if (auto enc = m.IsDiskEncrypted(); enc.ok()) status.DiskEncrypted = *enc; else r.fail("isDiskEncrypted", enc.error());
  if (auto ip = m.PrimaryIP(); ip.ok()) status.PrimaryIP = *ip; else r.fail("primaryIp", ip.error());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints, as JSON, the system information, system status and device signature the identity agent "
               "would report for this computer. Reads only."};
  k7::tools::Common common(app, "k7-sysinfo");
  bool compact = false;
  app.add_flag("--compact", compact, "print without indentation");
  std::string save_to;
  app.add_option("--save-signature", save_to,
                 "also write the collected signature (version 1) to this file, as an installation does");
  // Diagnostics go to the JSON; the libraries' log lines only with --verbose.
  K7_TOOL_PARSE(common, argc, argv);

  system::Manager& m = system::DefaultManager();
  Report report;
  json::Json out = json::Json::object();
  out["systemInfo"] = json::ToJson(collectInfo(m, report));
  out["systemStatus"] = json::ToJson(collectStatus(m, report));

  // The stored signature (when there is one) gives the version and the verdict.
  int64_t version = 0;
  std::optional<device_uuid::DeviceSignature> stored;
  if (auto path = utils::GetDataFolder("device_signature"); path.ok()) {
    if (auto loaded = device_uuid::LoadFromFile(*path); loaded.ok()) {
      stored = *loaded;
      version = loaded->Version;
    }
  }
  device_uuid::DeviceSignature sig;
  if (auto err = device_uuid::CollectDeviceSignature(version, sig)) report.fail("deviceSignature", err);
  out["deviceSignature"] = json::ToJson(sig);
  if (stored && report.errors.find("deviceSignature") == report.errors.end()) {
    out["signatureChanged"] = device_uuid::CompareSignature(*stored, sig);
  }
  if (!save_to.empty() && report.errors.find("deviceSignature") == report.errors.end()) {
    if (sig.Version == 0) sig.Version = 1;
    if (auto err = device_uuid::SaveToFile(save_to, sig)) report.fail("saveSignature", err);
  }
  if (!report.errors.empty()) out["errors"] = report.errors;

  std::cout << (compact ? out.dump() : out.dump(2)) << "\n";
  return report.errors.empty() ? 0 : 1;
}
