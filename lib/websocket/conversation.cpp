#include "lib/websocket/conversation.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/protocol/messages.h"
#include "lib/websocket/log.h"
#include "platform/registers.h"

namespace k7::websocket {

namespace {
constexpr std::string_view kMask = "******";
}  // namespace

Error ErrWebsocketTimeout() {
  static const Error e = Error::New("websocket timeout");
  return e;
}

Error ErrConversationOver() {
  static const Error e = Error::New("websocket conversation is over, message dropped");
  return e;
}

Error ErrNotAcknowledged() {
  static const Error e = Error::New("websocket message written but not acknowledged");
  return e;
}

// An encoded envelope with its channel and the place of its data, so the send loop
// logs it without reading the JSON again.
// Raised by the send loop once the envelope is written (or its write failed).
struct Conversation::Written {
  StopSignal done;
  std::mutex mu;
  Error err;
};

struct Conversation::Outgoing {
  std::string channel;
  std::string envelope;
  size_t data_pos = 0;
  std::shared_ptr<Written> written;  // for a sender that waits for the write
};

// A message this large is the only one the conversation holds: the next is read once it
// was handled, so that two answers of a hundred thousand users never sit in memory at once.
constexpr size_t kReadAheadLimit = 16u << 20;

struct Conversation::Session {
  std::shared_ptr<ConnectionInterface> conn;
  Channel<MessageText> requestBuffer{0};
  // Messages handed to the handle loop, and those it finished (in the same order), for a
  // read loop that waits for a large one.
  uint64_t handed = 0;  // read loop only
  std::mutex handled_mu;
  std::condition_variable handled_cv;
  uint64_t handled = 0;
  std::mutex end_mu;
  Error end_error;  // the first loop error
  Channel<Outgoing> responseBuffer{1};
  Mutex senders;  // the senders' turns, see queue
  StopSignal ctx;
  void abort() const { ctx.Raise(); }
};

Conversation::Conversation(Duration buffer_timeout) : buffer_timeout_ns_(buffer_timeout.count()) {}
Conversation::~Conversation() = default;

void Conversation::SetConnection(std::shared_ptr<ConnectionInterface> conn) {
  auto s = std::make_shared<Session>();
  s->conn = std::move(conn);
  std::lock_guard l(session_mu_);
  session_ = std::move(s);
}

std::shared_ptr<Conversation::Session> Conversation::current() const {
  std::lock_guard l(session_mu_);
  return session_;
}

void Conversation::SetBufferTimeout(Duration timeout) { buffer_timeout_ns_ = timeout.count(); }

StopSignal Conversation::Done() const {
  if (auto s = current()) return s->ctx;
  StopSignal over;
  over.Raise();
  return over;
}

void Conversation::Abort() {
  if (auto s = current()) s->abort();
}

Error Conversation::CloseConnection() {
  auto s = current();
  if (!s || !s->conn) return {};
  return s->conn->Close();
}

void Conversation::SetRouteMap(MessageRoute route) {
  auto next = std::make_shared<const MessageRoute>(std::move(route));
  std::lock_guard l(lock_);
  route_ = std::move(next);
}

std::shared_ptr<MessageHandlerInterface> Conversation::lookup(std::string_view channel) {
  std::lock_guard l(lock_);
  if (!route_) return nullptr;
  auto it = route_->routeMap.find(channel);
  return it == route_->routeMap.end() ? nullptr : it->second;
}

void Conversation::Run() {
  auto s = current();
  if (!s || !s->conn) return;
  // Once the conversation is over the connection is of no further use: closing it
  // also wakes a read loop blocked on it, so Run returns without waiting for the
  // server's next message.
  auto close_on_end = s->ctx.OnRaise([conn = s->conn] {
    if (conn) (void)conn->Close();
  });

  auto loop = [&s](const char* done_text, auto pass) {
    return std::thread([&s, done_text, pass] {
      while (!s->ctx.IsRaised()) {
        Error err = pass(*s);
        // Before the next wait: the registers still hold the message just handled.
        platform::ClearVectorRegisters();
        if (err) {
          Log().Warn("{}", err);
          {
            std::lock_guard l(s->end_mu);
            if (!s->end_error) s->end_error = err;
          }
          s->abort();
          break;
        }
      }
      Log().Info("{}", done_text);
    });
  };
  std::thread reader = loop("readConn thread done", [this](Session& ss) { return readConn(ss); });
  std::thread handler = loop("handle message thread done", [this](Session& ss) { return handleMessage(ss); });
  std::thread sender = loop("send response thread done", [this](Session& ss) { return sendResponse(ss); });
  reader.join();
  handler.join();
  sender.join();
  std::lock_guard l(end_mu_);
  std::lock_guard sl(s->end_mu);
  end_error_ = s->end_error;
}

Error Conversation::EndError() const {
  std::lock_guard l(end_mu_);
  return end_error_;
}

Error Conversation::readConn(Session& s) {
  auto msg = s.conn->ReadMessage();
  if (!msg.ok()) {
    if (auto big = TooLargeOf(msg.error())) {
      // Named once here with its size and the limit; the connection ends, and the
      // caller redials after the back-off of a failed connection.
      Log().Error("directory message dropped: {} bytes{} over the limit of {} bytes; the connection is ended",
                  big->size, big->at_least ? " or more" : "", big->limit);
    }
    return msg.error();
  }
  ++heard_;
  if (msg->type != TextMessage) return Error::New("Fail to get text message");
  const bool large = msg->data.size() > kReadAheadLimit;
  // Dropped when the conversation ends before the handle loop takes it.
  if (s.requestBuffer.Send(std::move(msg->data), &s.ctx) != ChanStatus::kOk) return {};
  const uint64_t mine = ++s.handed;
  if (!large) return {};
  std::unique_lock l(s.handled_mu);
  while (s.handled < mine && !s.ctx.IsRaised()) s.handled_cv.wait_for(l, std::chrono::milliseconds(100));
  return {};
}

Error Conversation::handleMessage(Session& s) {
  MessageText raw;
  if (s.requestBuffer.Receive(raw, &s.ctx) != ChanStatus::kOk) return {};
  struct Busy {
    Session& s;
    std::atomic<int>& n;
    std::atomic<uint64_t>& heard;
    Busy(Session& session, std::atomic<int>& count, std::atomic<uint64_t>& h) : s(session), n(count), heard(h) { ++n; }
    ~Busy() {
      --n;
      ++heard;
      {
        std::lock_guard l(s.handled_mu);
        ++s.handled;
      }
      s.handled_cv.notify_all();
    }
  } busy(s, handling_, heard_);
  auto env = ParseEnvelope(raw.view());
  if (!env.ok()) return Wrapf(env.error(), "Fail to load message json: {}", env.error());
  Log().Info("<<< {}", filterOutSensitive(env->channel, env->data));

  if (auto h = lookup(env->channel)) {
    Log().Info("Handle message '{}' start", env->channel);
    try {
      h->Handle(env->data);
    } catch (const std::exception& e) {
      // A handler reports its own failures; one that throws must not end the agent.
      Log().Error("Handle message '{}' failed: {}", env->channel, e.what());
    }
    Log().Info("Handle message '{}' done", env->channel);
  } else {
    Log().Warn("Unknown message '{}'", env->channel);
  }
  return {};
}

Error Conversation::SendResponse() {
  auto s = current();
  if (!s) return {};
  return sendResponse(*s);
}

Error Conversation::sendResponse(Session& s) {
  Outgoing out;
  if (s.responseBuffer.Receive(out, &s.ctx) != ChanStatus::kOk) return {};
  Log().Info(">>> [{}] {}", out.channel,
             std::string_view(out.envelope).substr(out.data_pos, out.envelope.size() - out.data_pos - 1));
  Error err = s.conn->WriteMessage(TextMessage, out.envelope);
  if (out.written) {
    {
      std::lock_guard l(out.written->mu);
      out.written->err = err;
    }
    out.written->done.Raise();
  }
  return err;
}

Error Conversation::BufferRawResponse(std::string_view channel, std::string data_json) {
  return queue(channel, std::move(data_json), nullptr);
}

Error Conversation::SendRawResponse(std::string_view channel, std::string data_json) {
  auto written = std::make_shared<Written>();
  if (Error err = queue(channel, std::move(data_json), written)) return err;
  auto s = current();
  // Ends with the write, or with the conversation (whose loops then drop the envelope).
  for (;;) {
    if (written->done.WaitFor(std::chrono::milliseconds(100))) break;
    if (!s || s->ctx.IsRaised()) {
      if (written->done.IsRaised()) break;
      return ErrConversationOver();
    }
  }
  {
    std::lock_guard l(written->mu);
    if (written->err) return written->err;
  }
  // Written is not yet delivered: bytes the directory's system has not acknowledged die
  // with this process, or with the connection.
  if (!s->conn->WaitAcknowledged(kAcknowledgeTimeout)) return ErrNotAcknowledged();
  return {};
}

Error Conversation::queue(std::string_view channel, std::string data_json, std::shared_ptr<Written> written) {
  Outgoing out;
  out.written = std::move(written);
  out.channel = std::string(channel);
  out.envelope = EncodeEnvelope(channel, data_json, &out.data_pos);
  auto s = current();
  if (!s || s->ctx.IsRaised()) return ErrConversationOver();
  // Senders take turns here, each woken alone, before the queue of one: hundreds of
  // sign-ins asking at once would otherwise all wake at each envelope written.
  const auto deadline = Clock::now() + Duration(buffer_timeout_ns_.load());
  if (!s->senders.TryLock(deadline - Clock::now())) return ErrWebsocketTimeout();
  std::unique_lock turn(s->senders, std::adopt_lock);
  const Duration left = std::max(Duration::zero(), Duration(deadline - Clock::now()));
  switch (s->responseBuffer.Send(std::move(out), &s->ctx, left)) {
    case ChanStatus::kOk:
      return {};
    case ChanStatus::kTimeout:
      return ErrWebsocketTimeout();
    default:
      return ErrConversationOver();
  }
}

Conversation& GetConversation() {
  // Never destroyed: loops may still run while the process ends.
  static Conversation* conversation = new Conversation();
  return *conversation;
}

std::string filterOutSensitive(std::string_view channel, std::string_view data) {
  std::string text = fmt::format("[{}] ", channel);
  // A record of this size is named by its size only: it is not decoded a second time
  // for the log, and a log line of megabytes helps nobody.
  if (data.size() > kLoggedDataLimit) return text + fmt::format("({} bytes)", data.size());
  if (channel == protocol::kChannelUser) {
    protocol::UserInfos infos;
    if (json::Decode(data, infos)) return text;
    for (auto& u : infos.Users) {
      for (std::string* secret : {&u.HashMeta, &u.HashType, &u.SrpSalt, &u.SrpVerifier, &u.TOTPKey}) {
        *secret = kMask;
      }
    }
    return text + json::Encode(infos);
  }
  if (channel == protocol::kChannelDeviceMetaKey) return text;
  text += data;
  return text;
}

}  // namespace k7::websocket
