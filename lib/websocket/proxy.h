// The proxy for an https (wss) destination, from the environment: HTTPS_PROXY or
// https_proxy, with NO_PROXY or no_proxy naming the destinations reached directly.
// "localhost" and loopback addresses are always reached directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace k7::websocket {

struct ProxyTarget {
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL carries user information
};

struct ProxySettings {
  std::string https_proxy;
  std::string no_proxy;
  static ProxySettings FromEnvironment();
};

// The proxy for `host`:`port`; none when the destination is reached directly. An
// unusable proxy setting is an error (the dial then fails rather than going direct).
Result<std::optional<ProxyTarget>> ProxyFor(const ProxySettings& settings, std::string_view host, uint16_t port);

}  // namespace k7::websocket
