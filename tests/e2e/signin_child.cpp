// One sign-in from a process of its own, started together with many others: it waits
// until its standard input ends (the parent closes it for all children at once), signs
// the user in on the agent's pipe (K7_PIPE_DIR names its folder) and prints one line,
// "ok <ms>" or "refused <ms> <reason>", the milliseconds counted from the release.
//
//   signin_child <user> <password> [cpu-first cpu-last]
// The optional CPU range pins the process (a benchmark keeps the clients off the
// agent's cores). Exit status: 0 signed in, 1 refused, 2 no answer.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/ipc/server.h"
#include "tools/signin_client/client.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: signin_child <user> <password> [cpu-first cpu-last]\n");
    return 2;
  }
  if (argc == 5) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = std::atoi(argv[3]); c <= std::atoi(argv[4]); ++c) CPU_SET(c, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
  }
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  const auto start = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  auto client = k7::signin::Client::Dial(k7::ipc::kPipeName, std::chrono::seconds(60));
  if (!client.ok()) {
    std::printf("refused %.1f %s\n", ms(), client.error().message().c_str());
    return 2;
  }
  k7::Error err = (*client)->Authenticate(argv[1], argv[2]);
  if (err) {
    std::printf("refused %.1f %s\n", ms(), err.message().c_str());
    return 1;
  }
  std::printf("ok %.1f\n", ms());
  return 0;
}
