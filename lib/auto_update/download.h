// One HTTP GET of an installer package into a file.
#pragma once

#include <chrono>
#include <string>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::auto_update {

struct DownloadOptions {
  const StopSignal* stop = nullptr;  // ends the transfer when raised
  std::chrono::seconds stall_limit{0};  // zero: a silent server is waited for indefinitely
};

// GETs `url` (http or https only; redirects followed; proxy from the environment;
// TLS peer and host name verified) and saves whatever body arrives, whatever the
// status, into `path`, created or truncated. No file is created when the request
// fails before an answer arrives.
Error Download(const std::string& path, const std::string& url, const DownloadOptions& options);

}  // namespace k7::auto_update
