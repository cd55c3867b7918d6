#include "lib/auto_update/download.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/fs.h"

namespace k7::auto_update {
namespace {

// The most redirects followed, as common HTTP clients do; a redirect loop fails
// instead of running forever.
constexpr long kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string path;
  const StopSignal* stop = nullptr;
  std::optional<platform::File> file;
  Error write_error;
  bool stopped = false;

  // The file is created when the first body bytes arrive, or after the answer when
  // it has none, so a request that gets no answer leaves nothing behind.
  Error EnsureFile() {
    if (file) return {};
    auto f = platform::File::Open(path, platform::kReadWrite | platform::kCreate | platform::kTruncate, 0666);
    if (!f.ok()) return f.error();
    file.emplace(std::move(*f));
    return {};
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (auto err = t->EnsureFile()) {
    t->write_error = err;
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto err = t->file->Write(std::span(reinterpret_cast<const uint8_t*>(data), n))) {
    t->write_error = err;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Called about once a second even while nothing arrives.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop && t->stop->IsRaised()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// The same trust store as the directory connection: OpenSSL's default locations,
// which an operator replaces with SSL_CERT_FILE and SSL_CERT_DIR.
void SetTrustStore(CURL* curl) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

}  // namespace

Error Download(const std::string& path, const std::string& url, const DownloadOptions& options) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Errorf("Get \"{}\": unable to create an HTTP client", url);
  CURL* c = curl.get();
  Transfer t;
  t.path = path;
  t.stop = options.stop;
  char message[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  // Only web addresses: a url naming a local file or another protocol is refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A vanished peer is noticed by TCP keep-alive probes.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  if (options.stall_limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  }
  SetTrustStore(c);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  Error err;
  if (rc == CURLE_WRITE_ERROR && t.write_error) {
    err = t.write_error;
  } else if (t.stopped) {
    err = Errorf("Get \"{}\": download abandoned, the service is stopping", url);
  } else if (rc != CURLE_OK) {
    err = Errorf("Get \"{}\": {}", url, *message ? message : curl_easy_strerror(rc));
  }
  // Before any body arrived the request itself failed: nothing to save.
  if (err && !t.file) return err;
  if (!err) err = t.EnsureFile();
  if (t.file) {
    Error close_err = t.file->Close();
    if (!err) err = close_err;
  }
  return err;
}

}  // namespace k7::auto_update
