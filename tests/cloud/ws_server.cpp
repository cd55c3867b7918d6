// All Beast code of the test server lives here. One I/O thread per server serves
// every connection; tests talk to it through blocking calls with time-outs.
#include "tests/cloud/ws_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/utils/json.h"
#include "lib/websocket/envelope.h"

namespace k7test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// The longest a test thread waits in OnIo for work handed to the I/O thread.
constexpr auto kIoWait = std::chrono::seconds(5);
}  // namespace

std::string OpeningRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k7::json::EqualFold(k, name)) return v;
  }
  return {};
}

// Tells a header that is absent from one sent with an empty value; Header returns an empty string
// for both.
bool OpeningRequest::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k7::json::EqualFold(k, name)) return true;
  }
  return false;
}

// State shared by the test threads and the I/O thread. `mu` guards the members declared after it.
// `mode` and `admit` are set before the thread starts and are read without the lock. `ioc` is
// declared first, so it is destroyed after the acceptor and the sockets that depend on it.
struct WsServer::Core {
  asio::io_context ioc;
  // Keeps ioc.run() from returning when nothing is pending; the destructor releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  Mode mode = Mode::kWebsocket;
  std::function<bool(const OpeningRequest&)> admit;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  int accepts = 0;
  std::vector<OpeningRequest> requests;
  std::deque<std::shared_ptr<ServerConn::State>> ready;
  // Weak, because each State holds a strong pointer back to its Core and would otherwise be kept
  // alive by it.
  std::vector<std::weak_ptr<ServerConn::State>> all;
  std::vector<std::shared_ptr<tcp::socket>> idle;  // kSilent connections
};

// One connection, from TLS handshake to close. Pending handlers hold a shared pointer to it, so
// the stream and its buffers outlive the operations using them. `mu` guards `inbox` and `gone`,
// which test threads read.
struct ServerConn::State {
  State(std::shared_ptr<WsServer::Core> c, tcp::socket sock) : core(std::move(c)), ws(std::move(sock), core->tls) {}

  std::shared_ptr<WsServer::Core> core;  // keeps the I/O context alive as long as the stream
  ws::stream<beast::ssl_stream<tcp::socket>> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> refusal;
  OpeningRequest opening;

  // Writes in order, one at a time, on the I/O thread: a sender that stopped waiting
  // for its write must not start another beside it (the stream allows one).
  struct Write {
    bool raw = false, text = true;
    std::shared_ptr<std::string> data;
    std::shared_ptr<std::promise<bool>> done;
  };
  std::deque<Write> writes;  // I/O thread only
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ServerMessage> inbox;
  bool gone = false;
  bool paused = false;   // I/O thread only
  bool parked = false;   // a read is due once reading resumes

  // Wakes both Receive and WaitClosed, which wait on the same condition variable. Messages already
  // in the inbox stay there.
  void Gone() {
    std::lock_guard l(mu);
    gone = true;
    cv.notify_all();
  }
  // Closing makes pending operations end with an error, and their handlers then call Gone. Errors
  // are ignored because the peer may have closed first.
  void CloseSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
  }
};

namespace {

using StatePtr = std::shared_ptr<ServerConn::State>;

// Takes one message per call and starts the next read from the handler, so a single read is
// pending at a time. A read error, which includes the client's close, ends the chain.
void ReadLoop(const StatePtr& st) {
  st->ws.async_read(st->buf, [st](error_code ec, size_t) {
    if (ec) {
      st->Gone();
      return;
    }
    {
      std::lock_guard l(st->mu);
      st->inbox.push_back({st->ws.got_text(), beast::buffers_to_string(st->buf.data())});
      st->cv.notify_all();
    }
    // Beast appends to the buffer, so without this the next message would begin with the bytes of
    // this one.
    st->buf.consume(st->buf.size());
    // Tested after the message is queued, so the one already awaited is still delivered. `parked`
    // records that no read is pending. If reading resumes before a message arrives, the pending
    // read simply carries on.
    if (st->paused) {
      st->parked = true;
      return;
    }
    ReadLoop(st);
  });
}

void OnRequest(const StatePtr& st) {
  auto& core = *st->core;
  st->opening.method = std::string(st->req.method_string());
  st->opening.target = std::string(st->req.target());
  for (const auto& f : st->req) st->opening.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  {
    std::lock_guard l(core.mu);
    core.requests.push_back(st->opening);
  }
  // kCloseAtConnect and kSilent were dealt with in DoAccept before a State existed, so the default
  // branch here means kWebsocket.
  switch (core.mode) {
    case WsServer::Mode::kCloseAfterRequest:
      st->CloseSocket();
      st->Gone();
      return;
    case WsServer::Mode::kRefuse:
      // Kept in State because the asynchronous write needs the response until it completes. It
      // goes to the TLS layer, as the websocket has not been accepted yet. The 11 stands for
      // HTTP/1.1.
      st->refusal = http::response<http::string_body>(http::status::forbidden, 11);
      st->refusal.body() = "forbidden";
      st->refusal.prepare_payload();
      http::async_write(st->ws.next_layer(), st->refusal, [st](error_code, size_t) {
        st->CloseSocket();
        st->Gone();
      });
      return;
    default:
      break;
  }
  // Runs on the I/O thread without a lock held, so a slow callback holds up every connection of
  // this server. An unset callback admits all requests.
  if (core.admit && !core.admit(st->opening)) {
    st->refusal = http::response<http::string_body>(http::status::unauthorized, 11);
    st->refusal.body() = "unauthorized";
    st->refusal.prepare_payload();
    http::async_write(st->ws.next_layer(), st->refusal, [st](error_code, size_t) {
      st->CloseSocket();
      st->Gone();
    });
    return;
  }
  st->ws.async_accept(st->req, [st](error_code ec) {
    if (ec) {
      st->Gone();
      return;
    }
    // ReadLoop uses the same buffer, so bytes left from reading the request would be taken for the
    // start of the first message.
    st->buf.consume(st->buf.size());
    {
      std::lock_guard l(st->core->mu);
      st->core->ready.push_back(st);
      st->core->cv.notify_all();
    }
    ReadLoop(st);
  });
}

void StartConnection(const std::shared_ptr<WsServer::Core>& core, tcp::socket sock) {
  auto st = std::make_shared<ServerConn::State>(core, std::move(sock));
  {
    std::lock_guard l(core->mu);
    // Listed before the handshake starts, so the destructor can also close a client that stalls
    // halfway through it.
    core->all.push_back(st);
  }
  st->ws.next_layer().async_handshake(ssl::stream_base::server, [st](error_code ec) {
    if (ec) {
      st->Gone();
      return;
    }
    // The request is read here rather than by the websocket layer, so that OnRequest can record it
    // and refuse it before any upgrade.
    http::async_read(st->ws.next_layer(), st->buf, st->req, [st](error_code e, size_t) {
      if (e) {
        st->Gone();
        return;
      }
      OnRequest(st);
    });
  });
}

void DoAccept(const std::shared_ptr<WsServer::Core>& core) {
  core->acceptor.async_accept([core](error_code ec, tcp::socket sock) {
    if (ec) return;  // the acceptor was closed
    {
      // Counted before the mode is looked at, so connections closed at once or left silent count
      // too.
      std::lock_guard l(core->mu);
      ++core->accepts;
    }
    switch (core->mode) {
      case WsServer::Mode::kCloseAtConnect: {
        error_code ignored;
        sock.close(ignored);
        break;
      }
      case WsServer::Mode::kSilent: {
        std::lock_guard l(core->mu);
        // Holding the socket keeps the connection open; letting it go out of scope would close it.
        core->idle.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        break;
      }
      default:
        StartConnection(core, std::move(sock));
    }
    DoAccept(core);
  });
}

// Runs `fn` on the server's I/O thread; false when the server has stopped or the
// work did not finish in time.
template <class Fn>
bool OnIo(const std::shared_ptr<WsServer::Core>& core, Fn fn) {
  {
    // Once the I/O thread has ended, posted work would not run and the caller would wait the full
    // five seconds.
    std::lock_guard l(core->mu);
    if (core->stopped) return false;
  }
  // Shared with `fn`, which may fulfil it later from a completion handler, even after the caller
  // has given up waiting. Calling OnIo from the I/O thread would make that thread wait for itself.
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  asio::post(core->ioc, [fn = std::move(fn), done]() mutable { fn(done); });
  return f.wait_for(kIoWait) == std::future_status::ready && f.get();
}

}  // namespace

WsServer::WsServer(const TestCa& ca) : WsServer(ca, Options{}) {}

WsServer::WsServer(const TestCa& ca, Options options) : core_(std::make_shared<Core>()) {
  core_->mode = options.mode;
  core_->admit = std::move(options.admit);
  CertAndKey ck = ca.Issue(options.cert_hosts);
  core_->tls.use_certificate_chain(asio::buffer(ck.cert_pem));
  core_->tls.use_private_key(asio::buffer(ck.key_pem), ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address(options.bind_address), options.port);
  core_->acceptor.open(ep.protocol());
  core_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  core_->acceptor.bind(ep);
  core_->acceptor.listen();
  // The first accept is queued before the thread starts, so run() has work at once. The port is
  // already bound and listening when the constructor returns.
  DoAccept(core_);
  core_->thread = std::thread([c = core_.get()] { c->ioc.run(); });
}

// Sockets are closed on the I/O thread, which is the one using them. Their pending operations then
// fail, and with the work guard released run() returns and the join completes.
WsServer::~WsServer() {
  asio::post(core_->ioc, [c = core_.get()] {
    error_code ignored;
    c->acceptor.close(ignored);
    std::lock_guard l(c->mu);
    for (auto& w : c->all) {
      if (auto st = w.lock()) st->CloseSocket();
    }
    for (auto& s : c->idle) s->close(ignored);
  });
  core_->work.reset();
  core_->thread.join();  // returns once every pending operation has ended
  std::lock_guard l(core_->mu);
  // A ServerConn may outlive the server; from here on its sends return false without waiting.
  core_->stopped = true;
  // These entries own their State, which owns the Core. Clearing them breaks that cycle.
  core_->ready.clear();
  core_->all.clear();
  core_->idle.clear();
}

uint16_t WsServer::port() const { return core_->acceptor.local_endpoint().port(); }

std::string WsServer::Address(std::string_view host) const { return std::string(host) + ":" + std::to_string(port()); }

int WsServer::tcp_accepts() const {
  std::lock_guard l(core_->mu);
  return core_->accepts;
}

std::vector<OpeningRequest> WsServer::requests() const {
  std::lock_guard l(core_->mu);
  return core_->requests;
}

// Hands out connections in the order their upgrades finished, each one once; null when none
// arrives in time.
std::shared_ptr<ServerConn> WsServer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock l(core_->mu);
  if (!core_->cv.wait_for(l, timeout, [&] { return !core_->ready.empty(); })) return nullptr;
  auto st = core_->ready.front();
  core_->ready.pop_front();
  return std::make_shared<ServerConn>(st);
}

// Dropping the handle does not close the connection while a read is pending, since the handler in
// ReadLoop also holds the State.
ServerConn::~ServerConn() = default;

const OpeningRequest& ServerConn::request() const { return s_->opening; }

namespace {
// The entry being written stays at the front until it completes, which keeps its data alive and
// tells Send that a write is running. A failed write reports false and the queue moves on.
void WriteNext(const std::shared_ptr<ServerConn::State>& st) {
  if (st->writes.empty()) return;
  const auto& w = st->writes.front();
  auto finished = [st](error_code ec, size_t) {
    // Taken out first because pop_front destroys the entry.
    auto done = std::move(st->writes.front().done);
    st->writes.pop_front();
    done->set_value(!ec);
    WriteNext(st);
  };
  if (w.raw) {
    asio::async_write(st->ws.next_layer(), asio::buffer(*w.data), std::move(finished));
  } else {
    st->ws.text(w.text);
    st->ws.async_write(asio::buffer(*w.data), std::move(finished));
  }
}

bool Send(const std::shared_ptr<ServerConn::State>& st, bool raw, bool text, std::string_view data) {
  // Copied because the caller's view may be gone by the time the write runs, for example after a
  // time-out.
  auto copy = std::make_shared<std::string>(data);
  return OnIo(st->core, [st, raw, text, copy](std::shared_ptr<std::promise<bool>> done) {
    st->writes.push_back({raw, text, copy, std::move(done)});
    // A size of 1 means nothing was in flight. With a write running the size is 2 or more, and
    // that write's handler starts the next.
    if (st->writes.size() == 1) WriteNext(st);
  });
}
}  // namespace

bool ServerConn::SendText(std::string_view data) { return Send(s_, false, true, data); }
bool ServerConn::SendBinary(std::string_view data) { return Send(s_, false, false, data); }
bool ServerConn::SendEnvelope(std::string_view channel, std::string_view data_json) {
  return SendText(k7::websocket::EncodeEnvelope(channel, data_json));
}

std::optional<ServerMessage> ServerConn::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock l(s_->mu);
  // Messages received before the client left are still handed out: with two queued, two calls
  // return them and the third returns none.
  if (!s_->cv.wait_for(l, timeout, [&] { return !s_->inbox.empty() || s_->gone; })) return std::nullopt;
  if (s_->inbox.empty()) return std::nullopt;
  ServerMessage m = std::move(s_->inbox.front());
  s_->inbox.pop_front();
  return m;
}

// Returns once the close has been started, without waiting for the client's answer; WaitClosed can
// be used for that.
void ServerConn::Close() {
  auto st = s_;
  (void)OnIo(st->core, [st](std::shared_ptr<std::promise<bool>> done) {
    st->ws.async_close(ws::close_code::normal, [st](error_code) {});
    done->set_value(true);
  });
}

void ServerConn::Drop() {
  auto st = s_;
  (void)OnIo(st->core, [st](std::shared_ptr<std::promise<bool>> done) {
    st->CloseSocket();
    done->set_value(true);
  });
}

bool ServerConn::SendRaw(std::string_view bytes) { return Send(s_, true, false, bytes); }

void ServerConn::PauseReading() {
  auto st = s_;
  (void)OnIo(st->core, [st](std::shared_ptr<std::promise<bool>> done) {
    st->paused = true;
    done->set_value(true);
  });
}

void ServerConn::ResumeReading() {
  auto st = s_;
  (void)OnIo(st->core, [st](std::shared_ptr<std::promise<bool>> done) {
    st->paused = false;
    // Clearing the flag while restarting means a second call cannot start another read beside the
    // first.
    if (std::exchange(st->parked, false)) ReadLoop(st);
    done->set_value(true);
  });
}

bool ServerConn::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, timeout, [&] { return s_->gone; });
}

}  // namespace k7test
