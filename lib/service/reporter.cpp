#include "lib/service/reporter.h"

#include <mutex>

#include "lib/service/log.h"
#include "lib/service/program.h"
#include "lib/system/system.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/websocket/conversation.h"

namespace k7::service {

namespace {
// Used only by the reporter of the current connection and by the reboot-needed path,
// which never run at the same time; the lock keeps tests honest anyway.
std::mutex g_last_mu;
protocol::SystemStatus g_last_sent;
}  // namespace

// The lower limit keeps a tiny or negative setting from making the reporter spin: "4" gives the
// fallback, "5" gives 5. The fallback itself is not checked.
int64_t configPeriodSeconds(const char* key, int64_t fallback) {
  auto text = utils::Config().GetConfig(key);
  int64_t v = 0;
  if (!text.ok() || !utils::ParseDecimal(*text, v) || v < 5) return fallback;
  return v;
}

bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& current) {
  // Uptime holds the boot time, not a running count, so an exact comparison does not fire on every
  // report.
  if (last.Uptime != current.Uptime || last.StorageTotal != current.StorageTotal) return true;
  // The 1 added to the divisor avoids a division by zero when the last usage is 0. With a last
  // usage of 1000 the divisor is 1001, so 991 to 1011 count as unchanged, while 990 and 1012 are
  // worth sending.
  const double rate = static_cast<double>(current.StorageUsage) / (static_cast<double>(last.StorageUsage) + 1);
  if (rate > 1.01 || rate < 0.99) {
    Log().Info("storageUsage chagned from {} to {}, rate: {}", last.StorageUsage, current.StorageUsage, rate);
    return true;
  }
  return last.DiskEncrypted != current.DiskEncrypted || last.PrimaryIP != current.PrimaryIP;
}

Error reportSystemInfo() {
  auto& sys = system::DefaultManager();
  protocol::SystemInfo info;
  info.Platform = sys.Platform();
  auto host = sys.Hostname();
  if (!host.ok()) {
    Log().Error("Failed to get Hostname {}", host.error());
    return host.error();
  }
  info.Hostname = *host;
  info.AgentVersion = auto_update::AgentVersion();
  info.AgentAPIVersion = kAgentAPIVersion;
  system::cpuInfo cpu;
  if (auto err = sys.CpuInfo(cpu)) {
    Log().Error("Failed to get CpuInfo {}", err);
    return err;
  }
  info.CPUBrand = cpu.Name;
  info.CPUPhysicalCores = static_cast<int32_t>(cpu.PhysicalCores);
  info.CPULogicalCores = static_cast<int32_t>(cpu.LogicalCores);
  auto mem = sys.Memory();
  if (!mem.ok()) {
    Log().Error("Failed to get Memory info {}", mem.error());
    return mem.error();
  }
  info.Memory = static_cast<int64_t>(*mem);
  auto hw = sys.HwIdInfo();
  if (!hw.ok()) {
    Log().Error("Failed to get HwIdInfo {}", hw.error());
    return hw.error();
  }
  info.UUID = hw->Uuid;
  info.SerialNumber = hw->SN;
  auto os = sys.OsInfo();
  if (!os.ok()) {
    Log().Error("Failed to get OsInfo {}", os.error());
    return os.error();
  }
  info.OS = os->Name;
  info.OSVersion = os->Version;
  info.Arch = "amd64";
  if (auto err = websocket::BufferResponse("systemInfo", info)) {
    Log().Error("Failed to BufferResponse {}", err);
    return err;
  }
  return {};
}

Error reportSystemStatus() {
  auto& sys = system::DefaultManager();
  protocol::SystemStatus cur;
  auto boot = sys.Uptime();
  if (!boot.ok()) {
    Log().Error("Failed to get Uptime {}", boot.error());
    return boot.error();
  }
  cur.Uptime = static_cast<int64_t>(*boot);
  auto storage = sys.StorageInfo();
  if (!storage.ok()) {
    Log().Error("Failed to get StorageInfo {}", storage.error());
    return storage.error();
  }
  cur.StorageTotal = storage->Total;
  cur.StorageUsage = storage->Usage;
  auto enc = sys.IsDiskEncrypted();
  if (!enc.ok()) {
    Log().Error("Failed to get IsDiskEncrypted {}", enc.error());
    return enc.error();
  }
  cur.DiskEncrypted = *enc;
  auto ip = sys.PrimaryIP();
  if (!ip.ok()) {
    Log().Error("Failed to get PrimaryIp {}", ip.error());
    return ip.error();
  }
  cur.PrimaryIP = *ip;
  {
    std::lock_guard l(g_last_mu);
    // The comparison is with the last sent status, not the last measured one, so slow growth adds
    // up: after 1000 was sent, 1006 is held back and a later 1012 goes out. Returning no error
    // here means there was nothing to send.
    if (!needUpdateDeviceStatus(g_last_sent, cur)) return {};
    // Noted before sending: a status dropped with its conversation is not repeated
    // until something changes.
    g_last_sent = cur;
  }
  if (auto err = websocket::BufferResponse("systemStatus", cur)) {
    Log().Error("Failed to BufferResponse {}", err);
    return err;
  }
  return {};
}

protocol::SystemStatus LastSentStatusForTest() {
  std::lock_guard l(g_last_mu);
  return g_last_sent;
}

void ResetLastSentStatusForTest() {
  std::lock_guard l(g_last_mu);
  g_last_sent = {};
}

namespace {
// An empty status also means no: runReporter passes one while the DeviceStatusReady flag is not
// set.
bool mayReport(const std::string& status) {
  return !(status.empty() || status == utils::kStatusRestricted || status == utils::kStatusRemoved ||
           status == utils::kStatusUninstalling || status == utils::kStatusDeviceSignatureChanged ||
           status == utils::kStatusDeviceUuidDuplicated);
}
}  // namespace

// The caller must have counted this run into `group` beforehand, since Done is called once at the
// end.
void runReporter(WaitGroup& group, const StopSignal& stop, const ReporterOptions& options) {
  Duration period = options.period;
  if (period == Duration::zero()) {
    period = std::chrono::seconds(configPeriodSeconds(utils::kReportStatusPeriod, kDefaultReportPeriodSeconds));
  }
  Log().Info("Report system status start, period: {}", std::chrono::duration_cast<std::chrono::seconds>(period).count());
  (void)reportSystemInfo();
  (void)reportSystemStatus();
  // WaitFor returns true once the stop is raised, which ends the loop without waiting out the
  // period.
  while (!stop.WaitFor(period)) {
    const std::string status = utils::Flags().Get(utils::DeviceStatusReady) ? utils::GetDeviceStatus() : "";
    // Skips this round only; reporting resumes when a later round finds a status that allows it.
    if (!mayReport(status)) continue;
    (void)reportSystemStatus();
  }
  group.Done();
  Log().Info("Report system status stop");
}

}  // namespace k7::service
