// The simulator's local control socket: the operator's command language (Execute)
// served line by line on a Unix domain socket that only its owner can use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "tools/directory_sim/directory_sim.h"

namespace k7::dirsim {

class ControlServer {
 public:
  // Listens on the socket at `path` (an absolute path); `on_quit` runs after the
  // answer to a "quit" command was written.
  static Result<std::unique_ptr<ControlServer>> Listen(DirectorySim& sim, const std::string& path,
                                                       std::function<void()> on_quit = {});
  // Stops listening, removes the socket and waits for the clients' threads.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const;

  struct State;

 private:
  explicit ControlServer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// The client side: sends one command line to the control socket at `path` and returns
// the answer line (without its line break). Fails when nothing answers within `timeout`.
Result<std::string> SendCommand(const std::string& path, std::string_view line, std::chrono::milliseconds timeout);

}  // namespace k7::dirsim
