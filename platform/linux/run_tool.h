// Starting a system program with an argument vector, never through a shell.
#pragma once

#include <spawn.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace k7::platform::linux_impl {

// Initialises `attr` for a child of the service: the service blocks its stop signals in
// every thread, and a program it starts must not inherit that, so the child gets an
// empty signal mask and default handling of every signal; `flags` adds further
// POSIX_SPAWN_* flags. The caller destroys `attr`.
void InitChildSpawnAttr(posix_spawnattr_t* attr, short flags = 0);

struct ToolResult {
  int exit_code = -1;  // 128 + signal number when the program was killed
  std::string output;  // standard output and standard error, at most 64 KiB
};

// Runs `program` (an absolute path) with `args` as argv[1...]. Every argument reaches
// the program as one word, whatever it contains. The program gets `input` on its
// standard input, an environment of its own (PATH of the system folders, LC_ALL=C so
// its messages are stable), default signal handling and an empty signal mask. It is
// killed when it runs longer than `timeout`.
Result<ToolResult> RunTool(const std::string& program, const std::vector<std::string>& args,
                           std::string_view input = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace k7::platform::linux_impl
