#include "pam/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace k7::pam {

namespace {

// Options that libpam's pam_get_authtok reads from the same line.
constexpr std::string_view kAuthtokOptions[] = {"use_first_pass", "try_first_pass", "use_authtok"};

// The key must be followed directly by '=': for "socket", "socket=/run/x" yields "/run/x", while
// "socket" and "sockets=/x" do not match. "socket=" matches with an empty value, which the
// caller's checks then reject. The value is a view into arg.
bool valueOf(std::string_view arg, std::string_view key, std::string_view& value) {
  if (!arg.starts_with(key) || arg.size() <= key.size() || arg[key.size()] != '=') return false;
  value = arg.substr(key.size() + 1);
  return true;
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char** argv) {
  ParsedOptions out;
  Options& o = out.options;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "debug") {
      o.debug = true;
    } else if (valueOf(arg, "socket", value)) {
      if (value.starts_with('/')) {
        o.socket = value;
      } else {
        out.problems.push_back(fmt::format("socket must be an absolute path: {:?}", value));
      }
    } else if (valueOf(arg, "timeout", value)) {
      long seconds = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec == std::errc() && end == value.data() + value.size() && seconds >= 1 && seconds <= kMaxTimeout.count()) {
        o.timeout = std::chrono::seconds(seconds);
      } else {
        out.problems.push_back(fmt::format("timeout must be 1 to {} seconds: {:?}", kMaxTimeout.count(), value));
      }
    } else if (arg == "nodelay") {
      o.nodelay = true;
    } else if (valueOf(arg, "managed", value)) {
      if (value.starts_with('/')) {
        o.managed = value;
      } else {
        out.problems.push_back(fmt::format("managed must be an absolute path: {:?}", value));
      }
    } else if (valueOf(arg, "accounts_root", value)) {
      if (value.starts_with('/')) {
        o.accounts_root = value;
      } else {
        out.problems.push_back(fmt::format("accounts_root must be an absolute path: {:?}", value));
      }
    } else if (arg.starts_with("authtok_type=") ||
               std::find(std::begin(kAuthtokOptions), std::end(kAuthtokOptions), arg) != std::end(kAuthtokOptions)) {
      // libpam's business.
    } else {
      out.problems.push_back(fmt::format("unknown option {:?}", arg));
    }
  }
  return out;
}

}  // namespace k7::pam
