#include "lib/auto_update/download.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/fs.h"
#include "platform/shared_library.h"

namespace k7::auto_update {
namespace {

// The most redirects followed, as common HTTP clients do; a redirect loop fails
// instead of running forever.
constexpr long kMaxRedirects = 10;

// libcurl is loaded on the first download, not with the agent: it and the libraries it
// brings would otherwise stay resident in an agent that upgrades rarely.
struct Curl {
  platform::SharedLibrary lib;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

template <class Fn>
Error Bind(const platform::SharedLibrary& lib, const char* name, Fn*& fn) {
  auto p = lib.Symbol(name);
  if (!p.ok()) return p.error();
  fn = reinterpret_cast<Fn*>(*p);
  return {};
}

Result<Curl> LoadCurl() {
  auto lib = platform::SharedLibrary::Open(platform::HttpClientLibrary());
  if (!lib.ok()) return lib.error();
  Curl c{std::move(*lib)};
  for (Error err : {Bind(c.lib, "curl_global_init", c.global_init), Bind(c.lib, "curl_easy_init", c.easy_init),
                    Bind(c.lib, "curl_easy_setopt", c.easy_setopt), Bind(c.lib, "curl_easy_perform", c.easy_perform),
                    Bind(c.lib, "curl_easy_cleanup", c.easy_cleanup),
                    Bind(c.lib, "curl_easy_strerror", c.easy_strerror)}) {
    if (err) return err;
  }
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Errorf("curl_global_init: {}", c.easy_strerror(rc));
  }
  return c;
}

// Loaded once; a library that failed to load is tried again on the next download.
Result<const Curl*> GetCurl() {
  static std::mutex mu;
  static std::optional<Curl> curl;
  std::lock_guard l(mu);
  if (!curl) {
    auto c = LoadCurl();
    if (!c.ok()) return c.error();
    curl.emplace(std::move(*c));
  }
  return &*curl;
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
void SetTrustStore(const Curl& api, CURL* curl) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) api.easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) api.easy_setopt(curl, CURLOPT_CAPATH, dir);
}

}  // namespace

Error Download(const std::string& path, const std::string& url, const DownloadOptions& options) {
  auto loaded = GetCurl();
  if (!loaded.ok()) return Errorf("Get \"{}\": {}", url, loaded.error());
  const Curl& api = **loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Errorf("Get \"{}\": unable to create an HTTP client", url);
  CURL* c = curl.get();
  Transfer t;
  t.path = path;
  t.stop = options.stop;
  char message[CURL_ERROR_SIZE] = {};

  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  // Only web addresses: a url naming a local file or another protocol is refused.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A vanished peer is noticed by TCP keep-alive probes.
  api.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  api.easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  if (options.stall_limit.count() > 0) {
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  }
  SetTrustStore(api, c);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = api.easy_perform(c);
  Error err;
  if (rc == CURLE_WRITE_ERROR && t.write_error) {
    err = t.write_error;
  } else if (t.stopped) {
    err = Errorf("Get \"{}\": download abandoned, the service is stopping", url);
  } else if (rc != CURLE_OK) {
    err = Errorf("Get \"{}\": {}", url, *message ? message : api.easy_strerror(rc));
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
