// Serves a pipe name from a process of its own until it is killed: the "other
// process" of the listener tests.
#include <cstdio>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/pipe.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto l = k7::platform::PipeListener::Listen(argv[1]);
  if (!l.ok()) {
    std::fprintf(stdout, "failed: %s\n", l.error().message().c_str());
    return 1;
  }
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);
  for (;;) {
#ifdef _WIN32
    ::Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}
