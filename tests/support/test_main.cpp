// The main of every test program. Before any test runs, the process gets a
// machine-wide data folder and a working folder of its own: the named locks, made at
// their first use, then live in this process's folder, so test processes running in
// parallel never wait on each other's critical sections or share a relative path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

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
    rc = RUN_ALL_TESTS();
    // Back out of the folder before it is removed (Windows cannot remove a working folder).
    fs::current_path(home, ec);
  }
  return rc;
}
