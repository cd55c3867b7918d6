/*
 * Decides whether a connection goes through an HTTP proxy and, if so, which one. FromEnvironment
 * collects the settings, and ProxyFor tests the destination against the exceptions before it
 * parses the proxy address. An empty optional means a direct connection; an error means that a
 * proxy is needed but its setting cannot be used. Host names are compared as text and never
 * resolved.
 */
#include "lib/websocket/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <cstdlib>

#include "lib/utils/encoding.h"

namespace k7::websocket {
namespace {

namespace ip = boost::asio::ip;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A variable that is set but empty counts as unset, so the second name is then tried.
std::string FirstEnv(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

std::optional<ip::address> ParseIp(std::string_view s) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return addr;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

bool InNetwork(const ip::address& addr, std::string_view cidr) {
  boost::system::error_code ec;
  if (addr.is_v4()) {
    auto net = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    return ip::make_network_v4(addr.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  auto net = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  return ip::make_network_v6(addr.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

bool IsCidr(std::string_view s) {
  boost::system::error_code ec;
  (void)ip::make_network_v4(std::string(s), ec);
  if (!ec) return true;
  (void)ip::make_network_v6(std::string(s), ec);
  return !ec;
}

// Whether one no_proxy entry covers the destination (host in lower case).
bool Matches(std::string_view entry, const std::string& host, const std::string& port,
             const std::optional<ip::address>& addr) {
  // A network entry covers only destinations given as IP addresses, on every port.
  if (IsCidr(entry)) return addr && InNetwork(*addr, entry);
  std::string_view ehost = entry, eport;
  if (SplitHostPort(entry, ehost, eport)) {
    if (ehost.empty()) return false;
  } else {
    ehost = entry;
    eport = {};
  }
  if (ehost.size() >= 2 && ehost.front() == '[' && ehost.back() == ']') ehost = ehost.substr(1, ehost.size() - 2);
  const bool port_ok = eport.empty() || eport == port;
  // Compared as addresses, not text, so different spellings of one IPv6 address still match.
  if (auto eip = ParseIp(ehost)) return addr && *eip == *addr && port_ok;
  if (ehost.empty()) return false;
  // "example.com" covers itself and its subdomains; ".example.com" and "*.example.com" only subdomains.
  if (ehost.substr(0, 2) == "*.") ehost.remove_prefix(1);
  const bool match_self = ehost.front() != '.';
  const std::string suffix = match_self ? "." + std::string(ehost) : std::string(ehost);
  // The leading dot keeps matches on label borders: for "example.com" the suffix ".example.com"
  // covers a.example.com but not badexample.com. The bare name is tested separately.
  const bool hit = (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) ||
                   (match_self && host == suffix.substr(1));
  return hit && port_ok;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must be present: "%40" becomes "@", while "%4" at the end is an error.
    if (i + 2 >= s.size()) return Error::New("invalid URL escape");
    auto hex = HexDecode(s.substr(i + 1, 2));
    if (!hex.ok() || hex->size() != 1) return Error::New("invalid URL escape");
    out += static_cast<char>((*hex)[0]);
    i += 2;
  }
  return out;
}

Result<ProxyTarget> ParseProxy(std::string_view value) {
  std::string text(Trim(value));
  // A setting without a scheme, such as "proxy:3128", is read as http.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto sep = text.find("://");
  const std::string scheme = Lower(std::string_view(text).substr(0, sep));
  std::string_view rest = std::string_view(text).substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (scheme != "http") return Errorf("proxy: unknown scheme: {}", scheme);

  ProxyTarget t;
  // The last @ separates the credentials, so an unescaped @ inside the password does no harm.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto user = PercentDecode(rest.substr(0, at));
    // The message does not quote the setting, which can contain a password.
    if (!user.ok()) return Error::New("proxy: invalid user information in the proxy setting");
    t.authorization = "Basic " + Base64Encode(*user);
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest, port;
  // Without a port part 80 is used, but a trailing colon, as in "proxy:", leaves an empty port,
  // which is refused below.
  if (!SplitHostPort(rest, host, port)) {
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') host = rest.substr(1, rest.size() - 2);
    port = "80";
  }
  if (host.empty()) return Error::New("proxy: no host in the proxy setting");
  unsigned long n = 0;
  // The order matters: stoul runs only on one to five digits, so it can neither throw nor
  // overflow.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      (n = std::stoul(std::string(port))) == 0 || n > 65535) {
    return Errorf("proxy: invalid port \"{}\"", port);
  }
  t.host = std::string(host);
  t.port = static_cast<uint16_t>(n);
  return t;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  return {FirstEnv("HTTPS_PROXY", "https_proxy"), FirstEnv("NO_PROXY", "no_proxy")};
}

Result<std::optional<ProxyTarget>> ProxyFor(const ProxySettings& settings, std::string_view host_in, uint16_t port_in) {
  if (settings.https_proxy.empty()) return std::optional<ProxyTarget>();
  // Entries are lowered too, which makes the comparison ignore case. An IPv6 host must come
  // without brackets, or ParseIp does not recognise it.
  const std::string host = Lower(Trim(host_in));
  const std::string port = std::to_string(port_in);
  const auto addr = ParseIp(host);
  // Local destinations connect directly, whatever no_proxy says.
  if (host == "localhost" || (addr && addr->is_loopback())) return std::optional<ProxyTarget>();

  std::string_view list = settings.no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    const std::string entry = Lower(Trim(list.substr(0, comma)));
    // Advances before the entry is examined, so that skipping an empty one, as in "a,,b", cannot
    // stall the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*" || Matches(entry, host, port, addr)) return std::optional<ProxyTarget>();
  }
  // Parsed only now, so a malformed proxy setting does not disturb destinations that bypass it.
  auto proxy = ParseProxy(settings.https_proxy);
  if (!proxy.ok()) return proxy.error();
  return std::optional<ProxyTarget>(std::move(*proxy));
}

}  // namespace k7::websocket
