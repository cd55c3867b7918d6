// The shipped programs carry the agent's version (as Windows shows it in a file's
// properties and as the installer reads it) and a manifest; the test build that plays
// the next version in the self-upgrade loop carries that one.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "lib/auto_update/auto_update.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7 {
namespace {

using k7test::U;
using k7test::W;

// A part that could not be read stays empty, so a missing version resource shows up as a failed
// comparison in the tests.
struct Versions {
  std::vector<uint16_t> fixed;  // the four numbers of the file version
  std::string product, company;
};

// Copies the file's version resource into a buffer and queries that; the program itself is never
// run.
Versions ReadVersions(const std::string& exe) {
  Versions v;
  const std::wstring path = W(exe);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return v;
  std::vector<BYTE> data(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return v;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // The query hands back a pointer into data, so nothing is freed here and info is valid only as
  // long as data lives.
  if (::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) && info) {
    v.fixed = {HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
               LOWORD(info->dwFileVersionLS)};
  }
  // Looks in the 040904b0 string table only; a string filed under another table comes back empty.
  auto text = [&](const wchar_t* key) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    if (!::VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars) || !value) return std::string();
    return U(value);
  };
  v.product = text(L"ProductVersion");
  v.company = text(L"CompanyName");
  return v;
}

std::string Manifest(const std::string& exe) {
  // Mapped as data, so no code of the program runs and its imports are not loaded.
  HMODULE m = ::LoadLibraryExW(W(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!m) return "";
  std::string out;
  if (HRSRC r = ::FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL g = ::LoadResource(m, r)) {
      // The bytes belong to the module and carry no terminator, so they are copied by size before
      // FreeLibrary.
      out.assign(static_cast<const char*>(::LockResource(g)), ::SizeofResource(m, r));
    }
  }
  ::FreeLibrary(m);
  return out;
}

TEST(WindowsPrograms, CarryTheAgentsVersionAndAManifest) {
  const std::string version = auto_update::kAgentVersion;  // "1.0.0-00302"
  for (const char* program : {"main/zarnk7ia-service", "tools/service_install/k7-service", "tools/provision/k7-provision",
                              "tools/signin/k7-signin", "tools/status/k7-status", "tools/sysinfo/k7-sysinfo"}) {
    SCOPED_TRACE(program);
    const std::string exe = k7test::BuiltProgram(program) + ".exe";
    const Versions v = ReadVersions(exe);
    // The numeric form drops the leading zeros of "00302". These literals and the manifest's below
    // must change together with kAgentVersion.
    EXPECT_EQ(v.fixed, (std::vector<uint16_t>{1, 0, 0, 302}));
    EXPECT_EQ(v.product, version);
    EXPECT_EQ(v.company, "Ostrinda");
    const std::string manifest = Manifest(exe);
    EXPECT_NE(manifest.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("version=\"1.0.0.302\""), std::string::npos) << manifest;
  }
}

TEST(WindowsPrograms, TheNextVersionsTestBuildCarriesItsVersion) {
  const Versions v = ReadVersions(k7test::BuiltProgram("tests/windows/k7-e2e-agent-next") + ".exe");
  EXPECT_EQ(v.product, K7_UPGRADE_TEST_VERSION);
  // Stops here when nothing was read, since indexing an empty vector below would be undefined.
  ASSERT_EQ(v.fixed.size(), 4u);
  EXPECT_GT(v.fixed[3], 302) << "the next version's build number";
}

}  // namespace
}  // namespace k7
