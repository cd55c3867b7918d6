// The TLS websocket client (Boost.Beast over OpenSSL). All Beast code of the client
// lives in this file. Each connection runs its own I/O thread; the blocking
// operations of ConnectionInterface hand their work to that thread and wait, so one
// reader and one writer can use the connection at once and Close from any thread
// cancels whatever is in flight.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "lib/utils/encoding.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/log.h"
#include "lib/websocket/proxy.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/registers.h"
#include "platform/tls_roots.h"
#include "util/crypto/rsa.h"
#include "util/signature/signature.h"

namespace k7::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

// Pieces a message is read in: small ones at first, larger ones for a large message.
constexpr size_t kSmallPiece = 64u << 10;
constexpr size_t kLargePiece = 1u << 20;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Endpoint {
  std::string host;  // without brackets
  uint16_t port = 443;
};

Result<Endpoint> SplitAuthority(std::string_view authority) {
  Endpoint ep;
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("invalid host \"{}\"", authority);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Errorf("invalid host \"{}\"", authority);
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Errorf("no host in \"{}\"", authority);
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return Errorf("invalid port \"{}\"", port);
    }
    ep.port = static_cast<uint16_t>(std::stoul(std::string(port)));
  }
  ep.host = std::string(host);
  return ep;
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

class BeastConnection final : public ConnectionInterface {
 public:
  BeastConnection()
      : work_(asio::make_work_guard(ioc_)),
        tls_(ssl::context::tls_client),
        timer_(ioc_),
        resolver_(ioc_) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastConnection() override {
    (void)Close();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  struct Opening {
    Endpoint server;
    std::string host_header;
    std::string target;
    std::optional<ProxyTarget> proxy;
    std::string signature;
    std::string client_info;
  };

  Error Open(const Opening& o, const DialOptions& options) {
    if (auto err = SetUpTls(o.server.host)) return err;
    // The limit is kept here, message by message (ReadMessage), so that a message over
    // it is read past and its size known.
    ws_->read_message_max(0);
    read_limit_ = options.read_limit;
    drain_limit_ = options.drain_limit;

    RunOnIo([&] {
      timer_.expires_after(options.handshake_timeout);
      timer_.async_wait([this](error_code ec) {
        if (ec) return;  // cancelled: the opening finished in time
        timed_out_ = true;
        AbortOpening();
      });
    });
    // The caller's cancel ends every step at once, on the I/O thread like the deadline.
    StopSignal::Subscription cancel;
    if (options.cancel) {
      cancel = options.cancel->OnRaise([this] {
        asio::post(ioc_, [this] {
          if (!opening_) return;
          cancelled_ = true;
          AbortOpening();
        });
      });
    }
    Error err = Steps(o);
    RunOnIo([&] {
      timer_.cancel();
      opening_ = false;
    });
    if (cancelled_) return Error::New("dial: cancelled");
    return err;
  }

  Error Close() override {
    if (!ws_ || closed_.exchange(true)) return {};
    RunOnIo([&] {
      error_code ignored;
      auto& sock = beast::get_lowest_layer(*ws_);
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
    return {};
  }

  Result<WsMessage> ReadMessage() override {
    if (closed_) return Error::New("websocket: use of closed connection");
    WsMessage m;
    uint64_t total = 0;
    bool text = false, done_message = false, dropping = false;
    while (!done_message) {
      // Read straight into the message's block, in pieces that grow with it; past the
      // limit into a scratch piece that is thrown away.
      const size_t piece = total < (1u << 20) ? kSmallPiece : kLargePiece;
      char* at = nullptr;
      if (!dropping) {
        at = m.data.Prepare(piece);
        if (!at) return Errorf("websocket read: no memory for a message of {} bytes", total + piece);
      } else {
        scratch_.resize(kLargePiece);
        at = scratch_.data();
      }
      size_t got = 0;
      error_code ec = Await([&](auto done) {
        ws_->async_read_some(asio::buffer(at, dropping ? scratch_.size() : piece),
                             [this, &text, &got, &done_message, done](error_code e, size_t n) {
                               got = n;
                               text = ws_->got_text();
                               done_message = ws_->is_message_done();
                               done(e);
                               // The I/O thread waits for the network next: the registers that
                               // decrypted and copied the message (users' verifiers among its
                               // contents) are cleared first.
                               platform::ClearVectorRegisters();
                             });
      });
      if (ec) return IoError("read", ec);
      total += got;
      if (!dropping) m.data.Commit(got);
      if (!dropping && total > read_limit_) {
        dropping = true;
        m.data.Clear();
      }
      if (dropping && !done_message && total >= drain_limit_) {
        platform::SecureZero(scratch_.data(), scratch_.size());
        scratch_ = {};
        return MessageTooLargeError({total, true, read_limit_});
      }
    }
    if (dropping) {
      platform::SecureZero(scratch_.data(), scratch_.size());
      scratch_ = {};
      return MessageTooLargeError({total, false, read_limit_});
    }
    m.type = text ? TextMessage : BinaryMessage;
    return m;
  }

  bool WaitAcknowledged(Duration timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (closed_) return false;
      bool open = false;
      Result<size_t> left = size_t{0};
      // On the I/O thread: the socket cannot be closed (and its handle reused) meanwhile.
      RunOnIo([&] {
        auto& sock = beast::get_lowest_layer(*ws_);
        open = sock.is_open();
        if (open) left = platform::UnacknowledgedBytes(static_cast<uintptr_t>(sock.native_handle()));
      });
      if (!open) return false;
      if (!left.ok()) return true;  // the system does not say
      if (*left == 0) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Error WriteMessage(int type, std::string_view data) override {
    if (type != TextMessage && type != BinaryMessage) return Errorf("websocket: bad message type {}", type);
    if (closed_) return Error::New("websocket: use of closed connection");
    error_code ec = Await([&](auto done) {
      ws_->text(type == TextMessage);
      ws_->async_write(asio::buffer(data.data(), data.size()), [done](error_code e, size_t) { done(e); });
    });
    if (ec) return IoError("write", ec);
    return {};
  }

 private:
  using Done = std::function<void(error_code)>;

  // Runs `fn` on the I/O thread and waits for it.
  template <class Fn>
  void RunOnIo(Fn&& fn) {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts an asynchronous operation on the I/O thread and waits for its completion.
  template <class Start>
  error_code Await(Start&& start) {
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    asio::post(ioc_, [&start, p] { start(Done([p](error_code ec) { p->set_value(ec); })); });
    return f.get();
  }

  Error IoError(std::string_view step, const error_code& ec) const {
    return Errorf("websocket {}: {}", step, ec.message());
  }

  // Ends the steps of an opening; runs on the I/O thread.
  void AbortOpening() {
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  // The error of a failed opening step; a cancelled step after the deadline is a time-out.
  Error StepError(std::string_view step, const error_code& ec) const {
    if (timed_out_) return Errorf("dial {}: i/o timeout", step);
    return Errorf("dial {}: {}", step, ec.message());
  }

  // The system's trusted roots where it keeps them in a store of its own (Windows),
  // else OpenSSL's default locations.
  Error LoadTrustedRoots() {
    auto roots = platform::SystemTlsRoots();
    if (!roots.ok()) return Errorf("tls: cannot load the trusted roots: {}", roots.error());
    if (!*roots) {
      error_code ec;
      tls_.set_default_verify_paths(ec);
      if (ec) return Errorf("tls: cannot load the trusted roots: {}", ec.message());
      return {};
    }
    X509_STORE* store = SSL_CTX_get_cert_store(tls_.native_handle());
    for (const Bytes& der : **roots) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;  // a certificate OpenSSL cannot read trusts nothing
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();  // duplicates and unreadable ones leave errors behind
    return {};
  }

  Error SetUpTls(const std::string& host) {
    if (auto err = LoadTrustedRoots()) return err;
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_verify_mode(ssl::verify_peer);
    ws_.emplace(tcp::socket(ioc_), tls_);
    SSL* ssl = ws_->next_layer().native_handle();
    if (IsIpLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return Error::New("tls: bad address");
    } else {
      // SNI and the name the certificate must carry.
      if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
        return Errorf("tls: bad server name \"{}\"", host);
      }
    }
    ws::permessage_deflate no_compression;
    no_compression.client_enable = false;
    ws_->set_option(no_compression);
    return {};
  }

  Error Steps(const Opening& o) {
    const std::string& host = o.proxy ? o.proxy->host : o.server.host;
    const uint16_t port = o.proxy ? o.proxy->port : o.server.port;
    tcp::resolver::results_type endpoints;
    error_code ec = Await([&](auto done) {
      resolver_.async_resolve(host, std::to_string(port), [&endpoints, done](error_code e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(e);
      });
    });
    // A lookup cannot be cancelled once it runs, so it may end after the deadline or the
    // cancel, whose close then found no socket yet: the opening must not go on past them.
    if (ec || timed_out_ || cancelled_) return StepError("lookup", ec);

    auto& sock = beast::get_lowest_layer(*ws_);
    ec = Await([&](auto done) { asio::async_connect(sock, endpoints, [done](error_code e, const tcp::endpoint&) { done(e); }); });
    if (ec || timed_out_ || cancelled_) return StepError("connect", ec);

    if (o.proxy) {
      if (auto err = Tunnel(o)) return err;
    }

    ec = Await([&](auto done) { ws_->next_layer().async_handshake(ssl::stream_base::client, done); });
    if (ec) {
      long verify = SSL_get_verify_result(ws_->next_layer().native_handle());
      if (!timed_out_ && verify != X509_V_OK) {
        return Errorf("dial tls handshake: certificate verify failed ({})", X509_verify_cert_error_string(verify));
      }
      return StepError("tls handshake", ec);
    }

    ws_->set_option(ws::stream_base::decorator([&o](ws::request_type& req) {
      req.erase(http::field::user_agent);
      req.set(std::string(kSignatureHeader), o.signature);
      req.set(std::string(kUserInfoHeader), o.client_info);
    }));
    ec = Await([&](auto done) { ws_->async_handshake(o.host_header, o.target, done); });
    if (ec) return StepError("websocket handshake", ec);
    return {};
  }

  // HTTP CONNECT through the proxy to the server.
  Error Tunnel(const Opening& o) {
    const std::string authority = o.server.host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", o.server.host, o.server.port)
                                      : fmt::format("{}:{}", o.server.host, o.server.port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!o.proxy->authorization.empty()) request += "Proxy-Authorization: " + o.proxy->authorization + "\r\n";
    request += "\r\n";
    auto& sock = beast::get_lowest_layer(*ws_);
    error_code ec = Await([&](auto done) {
      asio::async_write(sock, asio::buffer(request), [done](error_code e, size_t) { done(e); });
    });
    if (ec) return StepError("proxy", ec);

    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body: the tunnel follows
    ec = Await([&](auto done) { http::async_read(sock, buf, parser, [done](error_code e, size_t) { done(e); }); });
    if (ec) return StepError("proxy", ec);
    const auto& res = parser.get();
    if (res.result() != http::status::ok) {
      return Errorf("dial proxy: {} {}", res.result_int(), std::string(res.reason()));
    }
    if (buf.size() != 0) return Error::New("dial proxy: unexpected data after the tunnel was opened");
    return {};
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context tls_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  std::optional<ws::stream<beast::ssl_stream<tcp::socket>>> ws_;
  size_t read_limit_ = 0;
  uint64_t drain_limit_ = 0;
  std::vector<char> scratch_;  // what is read of a message past the limit
  std::atomic<bool> timed_out_{false};  // set by the deadline on the I/O thread
  std::atomic<bool> closed_{false};
  bool opening_ = true;                    // I/O thread only
  std::atomic<bool> cancelled_{false};     // set on the I/O thread
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view device_id, std::string_view tenant,
                                                           std::string_view server_address,
                                                           std::string_view private_key, const DialOptions& options) {
  const std::string url = fmt::format("wss://{}{}", server_address, kWebsocketPath);
  Log().Info("serverAddr is '{}'", url);

  // The request is only the input of the signature; it is never sent.
  auto request = util::signature::NewRequest("GET", url);
  if (!request.ok()) return request.error();
  auto sign_text = util::signature::GetSignString(*request, util::signature::GetSignFieldValueDefault);
  if (!sign_text.ok()) return sign_text.error();
  auto signature = util::crypto::RsaSignWithSha256(private_key, *sign_text);
  if (!signature.ok()) return signature.error();

  BeastConnection::Opening o;
  o.signature = Base64Encode(*signature);
  o.client_info = Base64Encode(json::Encode(WebsocketClientInfo{std::string(tenant), "device", std::string(device_id)}));
  Log().Debug("Connection Info '{}'", o.client_info);

  auto server = SplitAuthority(request->Host);
  if (!server.ok()) {
    Log().Warn("Fail to dial");
    return server.error();
  }
  o.server = std::move(*server);
  o.host_header = request->Host;
  o.target = request->RequestURI();
  auto proxy = ProxyFor(ProxySettings::FromEnvironment(), o.server.host, o.server.port);
  if (!proxy.ok()) {
    Log().Warn("Fail to dial");
    return proxy.error();
  }
  o.proxy = std::move(*proxy);

  auto conn = std::make_shared<BeastConnection>();
  if (auto err = conn->Open(o, options)) {
    Log().Warn("Fail to dial");
    return err;
  }
  return std::shared_ptr<ConnectionInterface>(std::move(conn));
}

}  // namespace k7::websocket
