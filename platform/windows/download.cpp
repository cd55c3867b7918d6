// HTTPS GET with WinHTTP, the HTTP stack every Windows has: the system's proxy
// settings and certificate store, no redirect followed.
//
// WinHTTP's calls block, and a blocked call cannot be cut short from another thread
// (closing the handle there does not end it under Wine, and reusing a closed handle's
// value would be worse). So the calls run on a thread of their own, and the caller
// waits for them or for its stop signal: when the signal comes it returns at once and
// the thread ends by itself after its current call, without touching the caller's
// receiver again.
#include "platform/download.h"

#include <charconv>

#include "platform/windows/win.h"

// After <windows.h>.
#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace k7::platform {
namespace {

// WinHTTP's own codes (12001-12192) are described by winhttp.dll, not the system.
std::string WinHttpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = win::Narrow(std::wstring_view(buf, n)).value_or("");
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return fmt::format("{} (WinHTTP error {})", text, code);
    return fmt::format("WinHTTP error {}", code);
  }
  return win::ErrorText(code);
}

Error Failed(const std::string& url, const char* step, DWORD code = ::GetLastError()) {
  return Error::Code(fmt::format("Get \"{}\": {}: {}", url, step, WinHttpErrorText(code)), "os",
                     static_cast<long>(code), static_cast<int>(code));
}

struct InternetCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// What the caller and the transfer thread share.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller left: the receiver is gone
  Error result;
  HttpsReceiver* receiver = nullptr;

  // Runs `fn` on the receiver unless the caller has left; false when it has.
  template <class Fn>
  bool WithReceiver(Fn&& fn) {
    std::lock_guard l(mu);
    if (abandoned) return false;
    fn(*receiver);
    return true;
  }
};

// The session, with the machine's proxy configuration for WinHTTP: what a service
// has ("netsh winhttp set proxy", or "netsh winhttp import proxy source=ie" to take a
// user's settings over); no discovery on the network.
Result<Internet> OpenSession(const std::string& url) {
  HINTERNET s = ::WinHttpOpen(L"zarnk7ia-service", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) return Failed(url, "WinHttpOpen");
  return Internet(s);
}

std::optional<std::wstring> QueryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  if (::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The whole transfer, on the transfer thread.
Error Transfer(const std::string& url, const std::wstring& wurl, std::chrono::seconds stall_limit, Shared& shared) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
    return Failed(url, "WinHttpCrackUrl");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return Errorf("Get \"{}\": not an https address", url);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (auto hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);  // never sent
  if (target.empty()) target = L"/";

  auto session = OpenSession(url);
  if (!session.ok()) return session.error();
  // Name resolution, connection and sending within a minute each (a resolution left
  // without a limit would keep this thread after a stop, for ever); a receive that gets
  // nothing for the stall limit ends the transfer (0: never).
  const int receive_ms = static_cast<int>(std::min<int64_t>(stall_limit.count() * 1000, INT32_MAX));
  if (!::WinHttpSetTimeouts(session->get(), 60000, 60000, 60000, receive_ms)) {
    return Failed(url, "WinHttpSetTimeouts");
  }
  Internet connect(::WinHttpConnect(session->get(), host.c_str(), parts.nPort, 0));
  if (!connect) return Failed(url, "WinHttpConnect");
  Internet request(::WinHttpOpenRequest(connect.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return Failed(url, "WinHttpOpenRequest");
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return Failed(url, "WinHttpSetOption");
  }
  // One request per connection: a connection kept for later could be taken up by the
  // next download to the same host and port while its server has gone.
  DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive)) {
    return Failed(url, "WinHttpSetOption");
  }
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return Failed(url, "WinHttpSendRequest");
  }
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) return Failed(url, "WinHttpReceiveResponse");

  HttpsHead head;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failed(url, "WinHttpQueryHeaders");
  }
  head.status = static_cast<int>(status);
  if (auto location = QueryText(request.get(), WINHTTP_QUERY_LOCATION)) {
    auto narrow = win::Narrow(*location);
    if (!narrow.ok()) return Errorf("Get \"{}\": the Location header is not UTF-16", url);
    head.location = *narrow;
  }
  if (auto length = QueryText(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
    auto narrow = win::Narrow(*length);
    if (narrow.ok() && !narrow->empty() && narrow->find_first_not_of("0123456789") == std::string::npos) {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(narrow->data(), narrow->data() + narrow->size(), n);
      // More digits than any length holds: larger than any limit (a throw here would
      // end the process).
      head.length = ec == std::errc::result_out_of_range ? UINT64_MAX : n;
    }
  }
  Result<bool> want = true;
  if (!shared.WithReceiver([&](HttpsReceiver& r) { want = r.Head(head); })) return {};
  if (!want.ok()) return want.error();
  if (!*want) return {};

  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    // Whatever has arrived, as soon as it has: a read of a whole buffer would wait for
    // the buffer to fill.
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &available)) return Failed(url, "WinHttpQueryDataAvailable");
    if (available == 0) return {};
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buf.data(), std::min<DWORD>(available, static_cast<DWORD>(buf.size())),
                           &got)) {
      return Failed(url, "WinHttpReadData");
    }
    if (got == 0) return {};
    Error err;
    if (!shared.WithReceiver([&](HttpsReceiver& r) { err = r.Body(std::span(buf.data(), got)); })) return {};
    if (err) return err;
  }
}

}  // namespace

Error HttpsGet(const std::string& url, const HttpsGetOptions& options, HttpsReceiver& receiver) {
  auto wurl = win::Wide(url);
  if (!wurl.ok()) return Errorf("Get \"{}\": {}", url, wurl.error());
  if (wurl->size() < 8 || ::_wcsnicmp(wurl->c_str(), L"https://", 8) != 0) {
    return Errorf("Get \"{}\": not an https address", url);
  }
  auto shared = std::make_shared<Shared>();
  shared->receiver = &receiver;
  std::thread([shared, url, wurl = *wurl, stall_limit = options.stall_limit] {
    Error err = Transfer(url, wurl, stall_limit, *shared);
    std::lock_guard l(shared->mu);
    shared->result = err;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  StopSignal::Subscription sub;
  if (options.stop) {
    sub = options.stop->OnRaise([shared] {
      std::lock_guard l(shared->mu);
      shared->cv.notify_all();
    });
  }
  std::unique_lock l(shared->mu);
  shared->cv.wait(l, [&] { return shared->done || (options.stop && options.stop->IsRaised()); });
  if (shared->done) return shared->result;
  shared->abandoned = true;
  return Error::Wrap(fmt::format("Get \"{}\"", url), ErrDownloadStopped());
}

}  // namespace k7::platform
