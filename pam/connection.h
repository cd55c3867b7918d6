// The module's connection to the agent's sign-in socket. Every wait, connecting
// included, ends at one deadline, so a stalled agent costs the calling program no
// more than the configured time-out; and only a server running as root is taken for
// the agent.
#pragma once

#include <memory>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"
#include "platform/pipe.h"

namespace k7::pam {

using TimePoint = Clock::time_point;

// Nobody serves the socket: the agent is not running.
const Error& ErrAgentNotRunning();
// The deadline passed while connecting, reading or writing.
const Error& ErrAgentTimeout();
// The socket is served by a process that does not run as root.
const Error& ErrNotTheAgent();

class AgentConnection final : public platform::PipeConnection {
 public:
  static Result<std::unique_ptr<AgentConnection>> Dial(const std::string& path, TimePoint deadline);
  ~AgentConnection() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> data) override;
  Error CloseWrite() override;
  Error Close() override;
  // Moves the deadline to now + timeout.
  Error SetReadTimeout(Duration timeout) override;
  // One deadline covers reads and writes alike: the same move.
  Error SetWriteTimeout(Duration timeout) override { return SetReadTimeout(timeout); }
  platform::PipePeer Peer() const override { return {}; }
  void SetDeadline(TimePoint deadline) { deadline_ = deadline; }

 private:
  AgentConnection(int fd, std::string path, TimePoint deadline)
      : fd_(fd), path_(std::move(path)), deadline_(deadline) {}
  // Waits until the socket is ready for `events` or the deadline passes.
  Error wait(short events);

  int fd_;
  std::string path_;
  TimePoint deadline_;
};

}  // namespace k7::pam
