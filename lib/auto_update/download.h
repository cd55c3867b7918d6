// The installer download over the platform's HTTPS GET: redirects followed here, each
// address checked before it is asked, and a limit on what is received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::auto_update {

// The most redirects followed, as common HTTP clients do; a redirect loop fails
// instead of running forever.
inline constexpr int kMaxRedirects = 10;

struct DownloadOptions {
  const StopSignal* stop = nullptr;      // ends the transfer when raised
  std::chrono::seconds stall_limit{0};   // zero: a silent server is waited for indefinitely
  uint64_t max_bytes = 0;                // a larger body is refused (Refusal::kTooLarge)
};

// Whether `url` is an https address (the scheme compared without regard to case).
bool IsHttps(std::string_view url);
// The absolute address that `reference` (a Location header) names, read relative to
// `base`; the fragment of either is dropped.
std::string ResolveUrl(std::string_view base, std::string_view reference);

// GETs `url`, following redirects (301, 302, 303, 307, 308 with a Location) as long as
// each address is https, and hands every piece of the final answer's body, whatever
// its status, to `body`; returns that status. A url or redirect that is not https is
// refused (Refusal::kNotHttps) before it is asked.
Result<int> Download(const std::string& url, const DownloadOptions& options,
               const std::function<Error(std::span<const uint8_t>)>& body);

// Download into `path`, created (mode 0666) or truncated once the final answer
// arrives, so a request that gets no answer leaves nothing behind. A body over the
// limit leaves nothing either.
Error DownloadToFile(const std::string& path, const std::string& url, const DownloadOptions& options);

// Download into memory: the final answer's status and body.
struct Fetched {
  int status = 0;
  std::string body;
};
Result<Fetched> DownloadToMemory(const std::string& url, const DownloadOptions& options);

}  // namespace k7::auto_update
