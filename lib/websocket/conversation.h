// The conversation: all traffic on the current cloud connection. Incoming envelopes
// are routed by channel to handlers, one at a time on the handle loop; outgoing
// records are queued by any thread with BufferResponse and written by the send loop.
// There is one conversation per process (GetConversation); each new connection is
// installed into it with fresh queues and a fresh stop signal.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "lib/utils/json.h"
#include "lib/utils/sync.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/envelope.h"

namespace k7::websocket {

// Handles the records of one channel. `data` is the envelope's "data" JSON text as
// received; it is valid only during the call.
class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  virtual void Handle(std::string_view data) = 0;
};

struct MessageRoute {
  std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>> routeMap;
};

// "websocket timeout": the send queue stayed full for the whole wait.
Error ErrWebsocketTimeout();
// The message was dropped because no conversation is running (none installed yet, or
// the current one is over).
Error ErrConversationOver();
// The message was written, but the directory's system did not acknowledge it in time.
Error ErrNotAcknowledged();

inline constexpr Duration kBufferResponseTimeout = std::chrono::seconds(10);
// How long a delivered send waits for the directory's system to acknowledge the bytes.
inline constexpr Duration kAcknowledgeTimeout = std::chrono::seconds(10);

class Conversation {
 public:
  explicit Conversation(Duration buffer_timeout = kBufferResponseTimeout);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Installs a connection with a new hand-over queue for incoming messages, a new
  // send queue of one envelope and a new stop signal. The route map stays.
  void SetConnection(std::shared_ptr<ConnectionInterface> conn);

  // Runs the read, handle and send loops until all three have ended. An error in any
  // loop ends the conversation; the connection is then closed so that a read blocked
  // on it returns.
  void Run();

  // Queues one outgoing envelope {channel, payload}. Waits while the send queue is
  // full, at most the buffer time-out (ErrWebsocketTimeout). ErrConversationOver when
  // the message is dropped because the conversation is over.
  template <class T>
  Error BufferResponse(std::string_view channel, const T& payload) {
    std::string data;
    try {
      data = json::Encode(payload);
    } catch (const std::exception& e) {
      return Errorf("Fail to dump message: {}", e.what());
    }
    return BufferRawResponse(channel, std::move(data));
  }
  // The same with the record already encoded (valid JSON text).
  Error BufferRawResponse(std::string_view channel, std::string data_json);
  // Queues like BufferRawResponse and then waits until the send loop has written the
  // envelope to the connection and the directory's system has acknowledged it (at most
  // kAcknowledgeTimeout); no error only then. ErrConversationOver when the conversation
  // ended before the write, ErrNotAcknowledged when the acknowledgement did not come
  // (in either case the envelope may or may not have arrived).
  Error SendRawResponse(std::string_view channel, std::string data_json);

  // Takes one queued envelope (waiting for one, or for the end of the conversation,
  // which returns no error) and writes it to the connection.
  Error SendResponse();

  void SetRouteMap(MessageRoute route);

  // Closes the current connection; the conversation on it then ends.
  Error CloseConnection();

  // Ends the current conversation (the connection is closed as on a loop error).
  void Abort();
  // The error that ended the last conversation Run ran (none when it ended without one).
  Error EndError() const;
  // Counts the directory's messages read and handled: a login wait that sees it move
  // heard from the directory.
  uint64_t Heard() const { return heard_.load(); }
  // Whether a handler is running now (its message taken, its work not yet done).
  bool Handling() const { return handling_.load() > 0; }
  // The stop signal of the installed conversation (raised once it is over); a raised
  // signal when none is installed.
  StopSignal Done() const;

  void SetBufferTimeout(Duration timeout);

 private:
  struct Session;
  struct Outgoing;
  std::shared_ptr<Session> current() const;
  struct Written;
  Error queue(std::string_view channel, std::string data_json, std::shared_ptr<Written> written);
  Error readConn(Session& s);
  Error handleMessage(Session& s);
  Error sendResponse(Session& s);
  std::shared_ptr<MessageHandlerInterface> lookup(std::string_view channel);

  mutable std::mutex session_mu_;
  std::shared_ptr<Session> session_;
  std::mutex lock_;  // guards route_
  std::shared_ptr<const MessageRoute> route_;
  std::atomic<int64_t> buffer_timeout_ns_;
  std::atomic<uint64_t> heard_{0};
  std::atomic<int> handling_{0};
  mutable std::mutex end_mu_;
  Error end_error_;
};

// The process-wide conversation.
Conversation& GetConversation();

// BufferResponse on the process-wide conversation, from any thread.
template <class T>
Error BufferResponse(std::string_view channel, const T& payload) {
  return GetConversation().BufferResponse(channel, payload);
}

// Incoming data longer than this is logged by its size alone.
inline constexpr size_t kLoggedDataLimit = 64u << 10;

// The text logged for an incoming message: "[channel] " and the data, with the
// secrets of "user" records replaced by "******" and "deviceMetaKey" data left out.
std::string filterOutSensitive(std::string_view channel, std::string_view data);

}  // namespace k7::websocket
