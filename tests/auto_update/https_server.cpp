/*
 * Serves fixed routes over TLS, with one thread accepting connections and one more for each
 * connection, which answers a single request. The mutex mu_ guards the routes, the request log and
 * the lists of sockets and workers. Workers that pause on purpose wait on released_ until
 * stopping_ is set, which is how the destructor gets them to end. Sockets stay open until then, so
 * a client learns of a response's end from its length, its last chunk or the TLS shutdown.
 */
#include "tests/auto_update/https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace k7test {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

struct HttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsServer::HttpsServer(const TestCa& ca, std::map<std::string, Route> routes, std::vector<std::string> cert_hosts)
    : routes_(std::move(routes)), tls_(new Tls) {
  CertAndKey ck = ca.Issue(cert_hosts);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  // A length of -1 means "up to the terminating zero". The BIO reads ck's memory in place, so ck
  // must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(ck.cert_pem.data(), -1), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(ck.key_pem.data(), -1), BIO_free);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  const bool ok = tls_->ctx && cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
  // The context holds references of its own, so these are released on success and failure alike;
  // both functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("test HTTPS server: unable to load its certificate");
  listen_fd_ = rawsock::ListenLoopback(&port_);
  if (listen_fd_ == rawsock::kInvalid) throw std::runtime_error("test HTTPS server: unable to listen");
  // Started last, because the thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: once the acceptor is joined, fds_ and workers_ no longer grow. Sockets are
// first only shut down and are closed after the workers have ended, so that no descriptor number
// is reused while a thread still holds it.
HttpsServer::~HttpsServer() {
  stopping_ = true;
  acceptor_.join();  // it looks at stopping_ between short waits
  rawsock::Close(listen_fd_);
  {
    std::lock_guard l(mu_);
    // Wakes every blocked read or write, and every connection held on purpose.
    for (rawsock::Fd fd : fds_) rawsock::Shutdown(fd);
  }
  // stopping_ was set before mu_ was taken above, so a worker has either seen it or is already
  // waiting and gets this wake-up. The joins below run without mu_, which workers may still need.
  released_.notify_all();
  for (auto& w : workers_) w.join();
  for (rawsock::Fd fd : fds_) rawsock::Close(fd);
  delete tls_;
}

std::string HttpsServer::Url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void HttpsServer::SetRoute(const std::string& path, Route route) {
  std::lock_guard l(mu_);
  routes_[path] = std::move(route);
}

void HttpsServer::AcceptLoop() {
  while (!stopping_) {
    rawsock::Fd fd = rawsock::Accept(listen_fd_, 100);
    if (fd == rawsock::kInvalid) continue;
    std::lock_guard l(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpsServer::Serve(rawsock::Fd fd) {
#ifndef _WIN32
  // OpenSSL writes to the socket with write(): a client that hung up must not end the
  // test with SIGPIPE. Blocked in this thread only, where it is discarded with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
  // SSL_set_fd leaves the socket's ownership with the server, so freeing the SSL object does not
  // close it.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->ctx), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(fd)) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers; a request body is not awaited. The size
  // limit ends a client that never sends that line.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0 || head.size() > 64 * 1024) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET <target> HTTP/1.1"
  const size_t sp1 = head.find(' ');
  // In "GET /pkg.sig HTTP/1.1" the spaces are at 3 and 12, so the target is the 8 characters from
  // 4.
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // A server takes the absolute form too ("https://host:port/path"), which some clients
  // send through a proxy's tunnel.
  if (target.rfind("https://", 0) == 0) {
    const size_t path = target.find('/', 8);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  Route route{404, "no such file"};
  {
    // The target is logged before anything is sent, so a client that has its answer finds it in
    // requests(). Copying the route lets SetRoute replace it during a slow response.
    std::lock_guard l(mu_);
    requests_.push_back(target);
    if (auto it = routes_.find(target); it != routes_.end()) route = it->second;
  }
  auto send = [&](const std::string& data) {
    return data.empty() || SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) > 0;
  };
  // substr shortens the last piece to what is left. Chunked, "hello" goes out as "5\r\nhello\r\n".
  auto piece = [&](size_t at, size_t n) {
    const std::string bytes = route.body.substr(at, n);
    if (!route.chunked) return send(bytes);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return send(size + bytes + "\r\n");
  };

  std::string out = "HTTP/1.1 " + std::to_string(route.status) + " " + Reason(route.status) + "\r\n";
  if (!route.location.empty()) out += "Location: " + route.location + "\r\n";
  if (route.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: " + std::to_string(route.declared_length.value_or(route.body.size())) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!send(out)) return;
  bool sent = true;
  switch (route.send) {
    case Route::Send::kWhole:
      sent = piece(0, route.body.size());
      break;
    case Route::Send::kStallHalfway: {
      if (!piece(0, route.body.size() / 2)) return;
      // Waiting releases mu_, so other connections are still served while this one hangs.
      std::unique_lock l(mu_);
      released_.wait(l, [&] { return stopping_.load(); });
      return;
    }
    case Route::Send::kTrickle: {
      // Rounded up so that a body of at least one byte gives a step of at least 1 and the loop
      // advances: 20 bytes give steps of 3, so six pieces of 3 and one of 2.
      const size_t step = route.trickle_piece ? route.trickle_piece : (route.body.size() + 7) / 8;
      for (size_t at = 0; at < route.body.size() && sent; at += step) {
        std::unique_lock l(mu_);
        if (released_.wait_for(l, route.trickle_pause, [&] { return stopping_.load(); })) return;
        // A send to a slow client can block, so it must not hold mu_.
        l.unlock();
        sent = piece(at, step);
      }
      break;
    }
  }
  if (sent && route.chunked) sent = send("0\r\n\r\n");
  if (sent) SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace k7test
