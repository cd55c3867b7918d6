// HTTPS GET with libcurl, loaded on the first download rather than with the agent: it
// and the libraries it brings would otherwise stay resident in an agent that upgrades
// rarely. Only its header is needed to build.
#include "platform/download.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/shared_library.h"

namespace k7::platform {
namespace {

// libcurl's ABI 4, as the system installs it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct Curl {
  SharedLibrary lib;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

template <class Fn>
Error Bind(const SharedLibrary& lib, const char* name, Fn*& fn) {
  auto p = lib.Symbol(name);
  if (!p.ok()) return p.error();
  fn = reinterpret_cast<Fn*>(*p);
  return {};
}

Result<Curl> LoadCurl() {
  auto lib = SharedLibrary::Open(kCurlLibrary);
  if (!lib.ok()) return lib.error();
  Curl c{std::move(*lib)};
  for (Error err : {Bind(c.lib, "curl_global_init", c.global_init), Bind(c.lib, "curl_easy_init", c.easy_init),
                    Bind(c.lib, "curl_easy_setopt", c.easy_setopt), Bind(c.lib, "curl_easy_getinfo", c.easy_getinfo),
                    Bind(c.lib, "curl_easy_perform", c.easy_perform), Bind(c.lib, "curl_easy_cleanup", c.easy_cleanup),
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

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

struct Transfer {
  const Curl* api = nullptr;
  CURL* curl = nullptr;
  HttpsReceiver* receiver = nullptr;
  const StopSignal* stop = nullptr;
  std::string location;
  bool head_sent = false;
  bool want_body = true;
  Error error;  // from the receiver
  bool stopped = false;

  // The answer's head, once: before the first body byte, or after an answer without one.
  bool SendHead() {
    if (head_sent) return want_body;
    head_sent = true;
    long status = 0;
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    api->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    HttpsHead head;
    head.status = static_cast<int>(status);
    head.location = location;
    if (length >= 0) head.length = static_cast<uint64_t>(length);
    auto want = receiver->Head(head);
    if (!want.ok()) {
      error = want.error();
      want_body = false;
    } else {
      want_body = *want;
    }
    return want_body;
  }
};

// Header lines of every answer on the way (a proxy's CONNECT answer first): a status
// line starts a new answer, so the Location kept is the final answer's.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->location.clear();
  } else if (StartsWithNoCase(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    t->location.assign(v);
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->SendHead()) return CURL_WRITEFUNC_ERROR;
  if (Error err = t->receiver->Body(std::span(reinterpret_cast<const uint8_t*>(data), n))) {
    t->error = err;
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

Error HttpsGet(const std::string& url, const HttpsGetOptions& options, HttpsReceiver& receiver) {
  if (!StartsWithNoCase(url, "https://")) return Errorf("Get \"{}\": not an https address", url);
  auto loaded = GetCurl();
  if (!loaded.ok()) return Errorf("Get \"{}\": {}", url, loaded.error());
  const Curl& api = **loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Errorf("Get \"{}\": unable to create an HTTP client", url);
  CURL* c = curl.get();
  Transfer t;
  t.api = &api;
  t.curl = c;
  t.receiver = &receiver;
  t.stop = options.stop;
  char message[CURL_ERROR_SIZE] = {};

  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  // https only, and no redirect followed here: the caller checks each new address.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A vanished peer is noticed by TCP keep-alive probes.
  api.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  api.easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  if (options.stall_limit.count() > 0) {
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  }
  SetTrustStore(api, c);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = api.easy_perform(c);
  if (t.error) return t.error;
  if (rc == CURLE_WRITE_ERROR && t.head_sent && !t.want_body) return {};  // the receiver had enough
  if (t.stopped) return Error::Wrap(fmt::format("Get \"{}\"", url), ErrDownloadStopped());
  if (rc != CURLE_OK) return Errorf("Get \"{}\": {}", url, *message ? message : api.easy_strerror(rc));
  // An answer without a body.
  t.SendHead();
  return t.error;
}

}  // namespace k7::platform
