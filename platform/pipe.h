// Named pipes: a local, duplex byte stream between the service and its clients.
// Linux: a Unix domain socket that only the owner can connect to; see
// docs/platform-linux.md for the path and the permissions. Windows: a named pipe
// that only the system, administrators and the service's account can open; see
// docs/platform-windows.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::platform {

// The socket path standing for a pipe name. "\\.\pipe\NAME" is NAME in the pipe
// folder ($K7_PIPE_DIR when set, else /run/ostrinda); an absolute path is taken as is.
std::string PipePath(std::string_view name);

// Listening failed because another live process already serves the name.
const Error& ErrPipeBusy();
// The listener was closed (a pending or later accept fails with it).
const Error& ErrPipeClosed();
// A read or a write gave up after the connection's time-out.
const Error& ErrPipeTimeout();

// Who is at the other end of a connection, as the system saw it when the client
// connected.
struct PipePeer {
  // The client's process id; 0 when the system does not say.
  uint64_t process = 0;
  // The user the client process acts for, where the system tells: on Linux the real
  // user id of the process, so a set-user-id program (su, sudo) counts for the user who
  // started it; -1 when unknown (Windows: the pipe admits only the system, the
  // administrators and the service's account anyway).
  int64_t user = -1;
};

// One client connection. A connection belongs to one thread at a time.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Up to buf.size() available bytes; 0 at end of stream (the peer closed its end,
  // also abruptly: a broken pipe is end of stream, not an error).
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all bytes.
  virtual Error Write(std::span<const uint8_t> data) = 0;
  // Ends this side's sending: the peer reads end of stream and may still answer.
  virtual Error CloseWrite() = 0;
  virtual Error Close() = 0;
  // Reads give up with ErrPipeTimeout after `timeout`; zero means wait without limit
  // (the default).
  virtual Error SetReadTimeout(Duration timeout) = 0;
  // Writes give up with ErrPipeTimeout when the peer takes nothing for `timeout` (a
  // client that never reads its answers); zero means wait without limit (the default).
  virtual Error SetWriteTimeout(Duration timeout) = 0;
  virtual PipePeer Peer() const = 0;
};

class PipeListener {
 public:
  // Fails with ErrPipeBusy (wrapped) while another listener, in this or another
  // process, serves the name. A socket left behind by a dead process is replaced.
  static Result<std::unique_ptr<PipeListener>> Listen(std::string_view name);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next client. Fails with ErrPipeClosed once Close has begun.
  Result<std::unique_ptr<PipeConnection>> Accept();
  // Makes a pending Accept fail, removes the socket and frees the name. Safe to
  // call from another thread while Accept waits; later calls do nothing.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  PipeListener();
  // What each system keeps for a listener (descriptors, handles), defined with its body.
  struct Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  bool closed_ = false;
};

// Connects to a pipe as a client.
Result<std::unique_ptr<PipeConnection>> DialPipe(std::string_view name);

}  // namespace k7::platform
