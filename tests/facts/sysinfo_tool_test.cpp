// The diagnostic tool runs on this machine and reports the same identity each run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/utils/json.h"
#include "tests/support/support.h"

namespace {

// The diagnostic tool is run twice as a child process against a temporary data folder, with its
// JSON output parsed after each run. The first run finds no stored signature; its own is then
// written to the folder, so the second run has something to compare with and must report the same
// identity.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Both paths are wrapped in single quotes for the shell, so neither may contain one. Only standard
// output is captured.
ToolRun runTool(const std::string& dataRoot) {
  const std::string cmd = "PROGRAMDATA='" + dataRoot + "' '" + std::string(K7_SYSINFO) + "' --compact";
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns the child's wait status, which is 0 only for a normal exit with code 0; -1
  // stays if the pipe never opened.
  r.status = ::pclose(p);
  return r;
}

TEST(SysinfoTool, PrintsTheRecordsAndAStableSignature) {
  k7test::TempDataFolder folder;
  const ToolRun a = runTool(folder.root());
  ASSERT_EQ(a.status, 0) << a.out;
  auto j = k7::json::Parse(a.out);
  ASSERT_TRUE(j.ok()) << a.out;
  for (const char* key : {"platform", "hostname", "agentVersion", "agentApiVersion", "cpuBrand", "cpuPhysicalCores",
                          "cpuLogicalCores", "memory", "uuid", "serialNumber", "os", "osVersion", "arch"}) {
    EXPECT_TRUE((*j)["systemInfo"].contains(key)) << key;
  }
  for (const char* key : {"uptime", "storageTotal", "storageUsage", "diskEncrypted", "primaryIp"}) {
    EXPECT_TRUE((*j)["systemStatus"].contains(key)) << key;
  }
  // Without a stored signature there is nothing to compare, so the key is absent rather than
  // false.
  EXPECT_FALSE(j->contains("signatureChanged"));
  EXPECT_EQ((*j)["deviceSignature"]["version"], 0);

  // A stored signature from an earlier run: same machine, same identity, not changed.
  folder.Write("device_signature", (*j)["deviceSignature"].dump());
  const ToolRun b = runTool(folder.root());
  ASSERT_EQ(b.status, 0) << b.out;
  auto k = k7::json::Parse(b.out);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)["deviceSignature"]["bios_uuid"], (*j)["deviceSignature"]["bios_uuid"]);
  EXPECT_EQ((*k)["deviceSignature"]["disk_uuids"], (*j)["deviceSignature"]["disk_uuids"]);
  EXPECT_EQ((*k)["systemInfo"]["uuid"], (*j)["systemInfo"]["uuid"]);
  EXPECT_EQ((*k)["signatureChanged"], false);
  // The tool only reads.
  EXPECT_EQ(folder.Read("device_signature"), (*j)["deviceSignature"].dump());
}

}  // namespace
