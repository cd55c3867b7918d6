// The main of every test program. Before any test runs, the process gets a
// machine-wide data folder and a working folder of its own, and the named locks are
// made in that folder (as the agent makes them when it loads): test processes running
// in parallel never wait on each other's critical sections or share a relative path,
// and a test's own data folder, removed after it, never holds the process's locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lib/utils/system_lock.h"
#include "tests/support/support.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path home = fs::current_path(ec);
  int rc = 1;
  {
    k7test::TempDir process;
    fs::create_directories(fs::path(process.path()) / "Ostrinda" / "K7IdentityAgent" / "log", ec);
    if (ec) {
      std::fprintf(stderr, "test main: cannot make the process's data folder in %s: %s\n", process.path().c_str(),
                   ec.message().c_str());
      return 1;
    }
    k7test::ScopedEnv programdata("PROGRAMDATA", process.path());
    fs::current_path(process.path(), ec);
    (void)k7::utils::DBCritical();
    (void)k7::utils::SyncCritical();
    rc = RUN_ALL_TESTS();
    // Back out of the folder before it is removed (Windows cannot remove a working folder).
    fs::current_path(home, ec);
  }
  return rc;
}
