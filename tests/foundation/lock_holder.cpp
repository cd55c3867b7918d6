// Holds a system lock from another process: lock_holder <path> <milliseconds>.
// Prints "locked" once the lock is held.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/utils/system_lock.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  k7::utils::SystemLock lock(argv[1]);
  if (auto err = lock.Lock()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  return lock.Unlock() ? 1 : 0;
}
