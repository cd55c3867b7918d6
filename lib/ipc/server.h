// The sign-in pipe server: accepts local clients and runs each connection on its
// own thread, reading one message at a time and handing it to the request
// handler, which answers through the connection's channel.
//
//   auto server = NewServer(kPipeName, handler);   // listening
//   while (!(*server)->Handle()) {}                  // accept loop (its own thread)
//   (*server)->Close();                              // from another thread
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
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

// How a server shares its connections out and how long it lets a client take. Each
// connection holds a thread, so their number is bounded; the bounds per client keep
// one client (one process, or the processes of one unprivileged user, such as many
// stopped "su" programs whose sign-in conversation holds a connection) from taking
// every slot, and the deadlines free the slots of clients that stall.
struct ServerOptions {
  // Connections served at once.
  int max_connections = 256;
  // Connections one client process may hold, served or waiting.
  int max_per_process = 16;
  // Connections the processes of one user other than root may hold, served or waiting
  // (where the system names the user: on Linux the real user of the client process).
  int max_per_user = 64;
  // Connections that wait for a slot while all are taken; beyond them, and beyond the
  // bounds per client, a connection is closed as soon as it is accepted, so the client
  // sees the refusal at once.
  int max_waiting = 256;
  // How long a connection may wait for a slot.
  Duration slot_wait = std::chrono::seconds(10);
  // Before and during the sign-in handshake: each message (each step) must arrive
  // within this time, and each answer be taken.
  Duration step_timeout = std::chrono::seconds(10);
  // After the handshake: the longest pause between two requests.
  Duration idle_timeout = std::chrono::seconds(60);
};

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

  // Accepts one connection and starts its thread, queues it for a slot or refuses it.
  // The caller keeps calling while this returns no error; after Close it fails with
  // platform::ErrPipeClosed.
  Error Handle();
  // Stops listening, closes the connections waiting for a slot, then waits for the
  // pending accept and for every served connection to end (the deadlines bound how
  // long a client can hold one). Later calls return at once without error.
  Error Close();

  // Raised when Close begins.
  const StopSignal& abort() const { return abort_; }
  // Connections served and waiting now (tests).
  int Served();
  int Waiting();

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string_view pipeName, RequestHandler handler,
                                                   ServerOptions options);
  Server() = default;

  struct Waiter {
    std::unique_ptr<platform::PipeConnection> conn;
    platform::PipePeer peer;
    Clock::time_point until;
  };
  // Whether the client may have one more connection; counts it when so.
  bool admit(const platform::PipePeer& peer);
  void release(const platform::PipePeer& peer);
  // Serves the connection, then the waiting ones this thread takes over.
  void serveConnections(std::unique_ptr<platform::PipeConnection> conn, platform::PipePeer peer);
  void serveConnection(platform::PipeConnection& conn);
  // Closes waiting connections whose time ran out, until Close.
  void watchWaiting();
  void refuse(std::unique_ptr<platform::PipeConnection> conn, const char* why);

  std::unique_ptr<platform::PipeListener> listener_;
  RequestHandler routeMap_;
  ServerOptions options_;
  bool stopped_ = false;
  StopSignal abort_;
  WaitGroup wg_;
  std::mutex lock_;  // serialises Close

  std::mutex slots_mu_;
  std::condition_variable waiting_cv_;
  int served_ = 0;
  std::deque<Waiter> waiting_;
  std::map<uint64_t, int> per_process_;
  std::map<int64_t, int> per_user_;
  bool watching_ = false;
  bool refusing_ = false;  // logged once until the pressure ends
};

// Listens on the pipe name; fails when the name cannot be served (another live
// process serves it, for one).
Result<std::unique_ptr<Server>> NewServer(std::string_view pipeName, RequestHandler handler,
                                          ServerOptions options = {});

}  // namespace k7::ipc
