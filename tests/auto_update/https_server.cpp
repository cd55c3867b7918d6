/*
 * Answers HTTPS requests on a loopback port with prepared routes: one thread accepts, and each
 * connection gets a thread that serves a single request. The constructor loads the certificate and
 * listens before it starts the accept thread, so the port is known once it returns. The mutex
 * guards the stop flag's change, the recorded targets and the growth of the descriptor list. The
 * destructor sets the flag, shuts the sockets down to wake blocked calls, joins the acceptor, then
 * the workers, and closes the descriptors last, when no thread can use them.
 */
#include "tests/auto_update/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace k7test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct HttpsServer::Impl {
  ssl::context tls{ssl::context::tls_server};
};

HttpsServer::HttpsServer(const TestCa& ca, std::map<std::string, Route> routes, std::vector<std::string> cert_hosts)
    : routes_(std::move(routes)), impl_(new Impl) {
  CertAndKey ck = ca.Issue(cert_hosts);
  impl_->tls.use_certificate_chain(asio::buffer(ck.cert_pem));
  impl_->tls.use_private_key(asio::buffer(ck.key_pem), ssl::context::pem);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname writes it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test HTTPS server: unable to listen");
  }
  port_ = ntohs(addr.sin_port);
  fds_.push_back(fd);  // fds_[0]: the listening socket
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    // Wakes the accept and every blocked read or write.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // A stalled or trickling worker waits on the condition variable, which shutting its socket down
  // does not wake.
  released_.notify_all();
  // With the acceptor gone nothing adds to workers_, so the loop below needs no lock.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  for (int fd : fds_) ::close(fd);
  delete impl_;
}

std::string HttpsServer::Url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void HttpsServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(fds_[0], nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard l(mu_);
    // This connection came too late to be in fds_, so the destructor would not close it.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpsServer::Serve(int fd) {
  asio::io_context ioc;
  // The stream closes its own duplicate, so the number in fds_ stays valid for the destructor's
  // shutdown and close.
  ssl::stream<tcp::socket> stream(tcp::socket(ioc, tcp::v4(), ::dup(fd)), impl_->tls);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(stream, buf, req, ec);
  if (ec) return;
  const std::string target(req.target());
  {
    std::lock_guard l(mu_);
    requests_.push_back(target);
  }
  Route route{404, "no such file"};
  if (auto it = routes_.find(target); it != routes_.end()) route = it->second;

  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(route.status))) + "\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  // States the full size even for kStallHalfway, so the client goes on waiting for the missing
  // half.
  head += "Content-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return;
  switch (route.send) {
    case Route::Send::kWhole:
      asio::write(stream, asio::buffer(route.body), ec);
      break;
    case Route::Send::kStallHalfway: {
      asio::write(stream, asio::buffer(route.body.data(), route.body.size() / 2), ec);
      std::unique_lock l(mu_);
      released_.wait(l, [&] { return stopping_.load(); });
      return;
    }
    case Route::Send::kTrickle: {
      // Rounded up: a body of 20 bytes gives pieces of 3, six whole ones and a last one of 2.
      const size_t piece = (route.body.size() + 7) / 8;
      for (size_t at = 0; at < route.body.size() && !ec; at += piece) {
        std::unique_lock l(mu_);
        if (released_.wait_for(l, route.trickle_pause, [&] { return stopping_.load(); })) return;
        // Released for the write, so a slow client does not keep other threads from the mutex.
        l.unlock();
        asio::write(stream, asio::buffer(route.body.data() + at, std::min(piece, route.body.size() - at)), ec);
      }
      break;
    }
  }
  if (!ec) stream.shutdown(ec);
}

}  // namespace k7test
