// The sign-in pipe server: accepts local clients and runs each connection on its
// own thread, reading one message at a time and handing it to the request
// handler, which answers through the connection's channel.
//
//   auto server = NewServer(kPipeName, handler);   // listening
//   while (!(*server)->Handle()) {}                  // accept loop (its own thread)
//   (*server)->Close();                              // from another thread
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "lib/ipc/channel.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"
#include "platform/pipe.h"

namespace k7::ipc {

inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\zarnk7ia-service";
// Connections served at once. Each holds a thread; a local client opening thousands
// would otherwise grow the agent without bound and run it out of descriptors. A
// connection beyond the limit is closed as soon as it is accepted.
inline constexpr int kMaxConnections = 256;

// What a connection does with each message it reads. It answers through `channel`,
// may add a transform to it (the handshake switches on encryption) and may set
// `authenticated`, the connection's flag that starts false. It may also read
// further messages from `channel` itself. Called on the connection's thread,
// concurrently for different connections; a message is handled completely before
// the next one is read.
using RequestHandler = std::function<void(const Bytes& message, bool& authenticated, ChannelPipe& channel)>;

class Server {
 public:
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts one connection and starts its thread. The caller keeps calling while
  // this returns no error; after Close it fails with platform::ErrPipeClosed.
  Error Handle();
  // Stops listening, then waits for the pending accept and for every connection
  // to end: a client that keeps its connection open holds Close until it leaves.
  // Later calls return at once without error.
  Error Close();

  // Raised when Close begins.
  const StopSignal& abort() const { return abort_; }

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string_view pipeName, RequestHandler handler);
  Server() = default;
  void serveConnection(std::unique_ptr<platform::PipeConnection> conn);

  std::unique_ptr<platform::PipeListener> listener_;
  RequestHandler routeMap_;
  bool stopped_ = false;
  std::atomic<int> active_{0};
  std::atomic<bool> refusing_{false};
  StopSignal abort_;
  WaitGroup wg_;
  std::mutex lock_;
};

// Listens on the pipe name; fails when the name cannot be served (another live
// process serves it, for one).
Result<std::unique_ptr<Server>> NewServer(std::string_view pipeName, RequestHandler handler);

}  // namespace k7::ipc
