/*
 * Builds a Report of the agent's state and renders it as JSON or text. FromAgent starts from the
 * agent's own answer and FromFiles from the data folder; both also look on disk for the
 * provisioning files, and both settle the health, which main returns as the exit status, and the
 * summary. ToJson and ToText then only read the finished Report. The running flag, which FromAgent
 * alone sets, decides which lines ToText prints.
 */
#include "tools/status/report.h"

#include <filesystem>

#include "lib/auto_update/auto_update.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/files.h"
#include "platform/fs.h"
#include "platform/local_time.h"

namespace k7::status {

namespace {

namespace fs = std::filesystem;

// What provisioning writes (k7-provision), in the order a person would mend it.
constexpr const char* kProvisioned[] = {"tenant", "domain", "k2", "private.key", "device_signature", "device_status"};

// Returns the full path of the first absent entry in the order of kProvisioned, or "" when all are
// there. Only presence counts, so an empty file passes.
std::string missingFile() {
  auto folder = utils::GetDataFolder();
  if (!folder.ok()) return "the data folder";
  std::error_code ec;
  for (const char* f : kProvisioned) {
    const auto p = fs::path(*folder) / f;
    // With `ec` the lookup does not throw; a file that cannot be examined counts as missing.
    if (!fs::exists(p, ec)) return p.string();
  }
  return "";
}

// A file that is absent, unreadable or empty gives "" alike, which ToText words as "not
// configured" or "none". The content is not trimmed.
std::string fileValue(const char* name) {
  auto path = utils::GetDataFolder(name);
  if (!path.ok()) return "";
  return platform::ReadFile(*path).value_or("");
}

// Zero or a negative time means the event has not happened.
std::string when(int64_t ms, int64_t now_ms) {
  if (ms <= 0) return "never";
  const auto local = platform::LocalTimeOf(static_cast<std::time_t>(ms / 1000));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.tm);
  int64_t ago = (now_ms - ms) / 1000;
  std::string rel;
  // A time ahead of this clock reads "0 s ago" instead of a negative age.
  if (ago < 0) ago = 0;
  // Each unit holds until two of the next are full, and division rounds down: 119 s stays "119 s
  // ago", 120 s becomes "2 min ago", 7200 s "2 h ago", 172800 s "2 days ago".
  if (ago < 120) rel = fmt::format("{} s ago", ago);
  else if (ago < 7200) rel = fmt::format("{} min ago", ago / 60);
  else if (ago < 172800) rel = fmt::format("{} h ago", ago / 3600);
  else rel = fmt::format("{} days ago", ago / 86400);
  return fmt::format("{} ({})", buf, rel);
}

// A negative count stands for a number the agent could not give; 0 is a real count.
std::string count(int64_t n) { return n < 0 ? std::string("unknown") : std::to_string(n); }

}  // namespace

// The first matching case wins, so the order ranks the causes: provisioning, start-up, a reason
// for not connecting, the connection, then approval.
Report FromAgent(const ipc::StatusResult& a) {
  Report r;
  r.running = true;
  r.agent = a;
  r.missing = missingFile();
  r.provisioned = r.missing.empty();
  // A file missing on disk outweighs the answer: a connected, approved agent without its "k2" file
  // is still kDown, exit status 2.
  if (a.StartupFailure == "not provisioned" || !r.provisioned) {
    r.health = kDown;
    r.summary = "not provisioned: run k7-provision";
  } else if (!a.StartupFailure.empty()) {
    r.health = kDown;
    r.summary = "start-up failed (" + a.StartupFailure + "): the agent is idle";
  } else if (!a.NotConnecting.empty()) {
    r.health = kDegraded;
    r.summary = a.NotConnecting;
  } else if (!a.Connected) {
    r.health = kDegraded;
    r.summary = a.ConnectionError.empty() ? "not connected yet" : "not connected: " + a.ConnectionError;
  } else if (a.DeviceStatus != utils::kStatusApproved) {
    r.health = kDegraded;
    r.summary = "connected, device " + a.DeviceStatus + " (not approved)";
  } else {
    r.health = kHealthy;
    r.summary = "connected, approved";
  }
  return r;
}

// Leaves `running` false and fills only the agent fields that can be had without asking; the
// others keep their defaults, which ToJson still prints.
Report FromFiles(const std::string& problem, bool unknown) {
  Report r;
  r.problem = problem;
  r.missing = missingFile();
  r.provisioned = r.missing.empty();
  r.agent.Version = auto_update::kAgentVersion;
  r.agent.Tenant = fileValue(utils::kTenant);
  r.agent.Domain = fileValue(utils::kDomain);
  r.agent.DeviceStatus = fileValue("device_status");
  r.agent.DataFolder = utils::GetDataFolder().value_or("");
  r.agent.LogFile = utils::GetDataFolder("log/service.log").value_or("");
  // Tested before `provisioned`, because a caller without access may see files as missing that are
  // there.
  if (unknown) {
    r.health = kUnknown;
    r.summary = "state unknown: " + problem;
  } else {
    r.health = kDown;
    // An agent whose start-up failed stays idle without its pipe: the service manager
    // tells that apart.
    r.summary = r.provisioned ? "not running (or idle after a failed start: systemctl status zarnk7ia-service)"
                              : "not provisioned: run k7-provision";
  }
  return r;
}

// "health" is the number main exits with. "problem" and "missing" appear only when they have text,
// so scripts must allow for their absence.
json::Json ToJson(const Report& r) {
  json::Json j = json::ToJson(r.agent);
  j["running"] = r.running;
  j["provisioned"] = r.provisioned;
  j["health"] = static_cast<int>(r.health);
  j["summary"] = r.summary;
  if (!r.problem.empty()) j["problem"] = r.problem;
  if (!r.missing.empty()) j["missing"] = r.missing;
  return j;
}

std::string ToText(const Report& r, int64_t now) {
  const auto& a = r.agent;
  std::string out = fmt::format("zarnk7ia-service {}: {}\n", a.Version, r.summary);
  auto line = [&](std::string_view label, const std::string& value) {
    // Values start in column 23: two spaces, then the label and its colon padded to 20. A label of
    // more than 18 characters would leave no gap.
    out += fmt::format("  {:<20}{}\n", std::string(label) + ":", value);
  };
  line("tenant", a.Tenant.empty() ? "not configured" : a.Tenant);
  // The agent takes the file byte for byte: a line break in it breaks every dial.
  const bool blank = a.Domain.find_first_of(" \t\r\n") != std::string::npos;
  // The {:?} format quotes and escapes the value, so a line break shows as \n and the report keeps
  // its one line per entry.
  line("domain", a.Domain.empty() ? "not configured"
                 : blank          ? fmt::format("{:?} holds white space: k7-provision reconfigure --domain HOST[:PORT]",
                                                a.Domain)
                                  : a.Domain);
  if (!r.running) {
    line("device status", a.DeviceStatus.empty() ? "none" : a.DeviceStatus + " (as last written)");
    line("agent", r.problem);
    if (!r.missing.empty()) line("missing", r.missing);
  } else {
    line("device status", a.DeviceStatus + (a.DeviceStatusConfirmed ? " (confirmed by the directory)" : ""));
    line("connection", a.Connected ? "connected since " + when(a.ConnectedSince, now) : "not connected");
    line("last connected", when(a.LastConnected, now));
    if (!a.ConnectionError.empty()) line("last failure", a.ConnectionError + ", " + when(a.ConnectionErrorAt, now));
    // Zero is tested here so that "never" stands without a colon and a result after it.
    line("last full sync", a.LastFullSync ? when(a.LastFullSync, now) + ": " + a.LastFullSyncResult : "never");
    // A negative VerifierUsers means the verifier store is not open, so it gets its own wording
    // instead of "unknown".
    line("users stored", count(a.StoredUsers) + (a.VerifierUsers >= 0 ? ", " + count(a.VerifierUsers) + " with verifiers"
                                                                        : ", verifier store not open"));
    line("pending activities", count(a.PendingActivities));
    line("master key", a.MasterKey ? "received" : "not received");
    line("running since", when(a.Started, now));
    if (!a.StartupFailure.empty()) line("start-up failed at", a.StartupFailure);
  }
  line("data folder", a.DataFolder);
  line("log", a.LogFile + " and journalctl -u zarnk7ia-service");
  return out;
}

}  // namespace k7::status
