// A pipe name of one test's own. Linux: a socket in the test's folder. Windows: pipe
// names form one machine-wide namespace, so the name carries the process id and a
// counter.
#pragma once

#include <atomic>
#include <string>

#ifdef _WIN32
#include <process.h>
#endif

#include "tests/support/support.h"

namespace k7test {

inline std::string TestPipeName(const TempDir& dir, const std::string& tag = "pipe") {
#ifdef _WIN32
  (void)dir;
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\k7-test-" + std::to_string(::_getpid()) + "-" + std::to_string(++counter) + "-" + tag;
#else
  return dir.Path(tag);
#endif
}

}  // namespace k7test
