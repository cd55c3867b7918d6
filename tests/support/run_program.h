// Starting a program from a Windows test and collecting what it writes (Windows only).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace k7test {

struct Ran {
  bool started = false;
  int exit = -1;     // the program's exit code; -1 when it did not start or did not end
  std::string out;   // its standard output and standard error, as written (CR LF)
  std::string note;  // what went wrong: not started, ended at the limit, output left open
};

// Runs `exe` with `args` (each quoted; none may hold a quote), `input` on its standard
// input (then closed), until it ends, `ready` says it has done what the test waited for
// (it is then ended, exit code 0), or `limit` passes (ended, exit -1, said in `note`).
Ran RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& input = "",
               std::chrono::seconds limit = std::chrono::seconds(60), const std::function<bool()>& ready = {});

}  // namespace k7test
