#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/fs.h"
#include "platform/linux/run_tool.h"

extern char** environ;

namespace k7::platform {

using linux_impl::InitChildSpawnAttr;

Error StartDetached(const std::string& program, const std::vector<std::string>& args, bool new_process_group) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The program gets no standard input and none of the agent's other open files
  // (sockets, databases, locks); it shares the agent's standard output and error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  InitChildSpawnAttr(&attr, new_process_group ? POSIX_SPAWN_SETPGROUP : 0);
  if (new_process_group) posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return OsError("start", program, rc);

  // Nobody waits for the program, but its exit status must be collected, or it would
  // stay behind as a zombie for as long as the agent runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<std::string> InstallerProgram() { return std::string("msiexec"); }

}  // namespace k7::platform
