// One HTTPS GET with the system's HTTP client: libcurl on Linux, WinHTTP on Windows.
// Only "https://" addresses are fetched, and a redirect is handed back to the caller
// rather than followed, so that the caller checks every address it goes to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::platform {

struct HttpsGetOptions {
  // Ends the transfer when raised (within about a second); the result is then an error.
  const StopSignal* stop = nullptr;
  // A transfer that receives nothing for this long is abandoned; zero: never.
  std::chrono::seconds stall_limit{0};
};

// The answer's status line and the headers the caller needs.
struct HttpsHead {
  int status = 0;
  std::string location;            // the Location header as sent, empty when absent
  std::optional<uint64_t> length;  // Content-Length, when the server declared one
};

// Receives one answer: Head once, before any body; then Body for each piece.
class HttpsReceiver {
 public:
  virtual ~HttpsReceiver() = default;
  // True to receive the body, false to end the transfer here without error; an error
  // ends it with that error.
  virtual Result<bool> Head(const HttpsHead& head) = 0;
  // An error ends the transfer with that error.
  virtual Error Body(std::span<const uint8_t> piece) = 0;
};

// The transfer was ended by its stop signal (found through any wrapping).
const Error& ErrDownloadStopped();

// GETs `url`, which must begin with "https://" (anything else is refused before any
// connection). The server's certificate and host name are verified against the
// system's trusted roots (Linux: OpenSSL's default locations, SSL_CERT_FILE and
// SSL_CERT_DIR; Windows: the system's certificate store). The proxy comes from the
// system's settings (Linux: https_proxy, no_proxy; Windows: WinHTTP's machine-wide
// configuration, "netsh winhttp set proxy"). Redirects are not
// followed: the receiver sees their status and Location. Returns once the body
// ended, or with the first error.
Error HttpsGet(const std::string& url, const HttpsGetOptions& options, HttpsReceiver& receiver);

}  // namespace k7::platform
