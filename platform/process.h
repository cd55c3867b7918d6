// Starting a program and leaving it to run on its own.
#pragma once

#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace k7::platform {

// Starts `program`, looked up on the executable search path, with `args` as its
// arguments, each reaching it as one word (no shell), and returns as soon as it has
// started, without waiting for it to end. With `new_process_group` it leads a process
// group of its own (Windows: CREATE_NEW_PROCESS_GROUP), so signals meant for the
// agent's group do not reach it. A program that cannot be started is an error.
Error StartDetached(const std::string& program, const std::vector<std::string>& args, bool new_process_group);

// The Windows installer, for the self-upgrade. Windows: "msiexec.exe" in the system
// folder (GetSystemDirectoryW), never looked up on PATH, which an administrator's
// tools may extend with folders other accounts can write to (a planted msiexec there
// would run as the service's account). Linux, which has no Windows installer:
// "msiexec", looked up on the executable search path (tests put a stand-in there).
Result<std::string> InstallerProgram();

}  // namespace k7::platform
