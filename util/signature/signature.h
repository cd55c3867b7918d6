// The request-signature scheme of the cloud connection: which text of an HTTP request
// is signed. A request may name the parts to sign in its "X-K7-Sign-Headers" header
// (header names and pseudo-fields such as "(method)"); without it the method, the
// path, the raw query and the body are signed.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/error.h"

namespace k7::util::signature {

inline constexpr std::string_view kSignHeadersHeader = "X-K7-Sign-Headers";

// The parts of an HTTP request that the scheme looks at.
struct Request {
  std::string Method;
  std::string Host;      // host, with ":port" when the URL names one
  std::string Path;      // unescaped
  std::string RawPath;   // the path as written in the URL (escaped)
  std::string RawQuery;  // without "?"
  std::vector<std::pair<std::string, std::string>> Header;
  // No body when null. Reading the body for signing replaces it by an in-memory
  // copy of the same bytes, so the request can still be sent.
  std::shared_ptr<std::istream> Body;

  // First value of a header, names compared without regard to case; empty when absent.
  std::string GetHeader(std::string_view name) const;
  void AddHeader(std::string name, std::string value) { Header.emplace_back(std::move(name), std::move(value)); }
  std::string EscapedPath() const;
  // Escaped path and, when there is a query, "?" and the raw query.
  std::string RequestURI() const;
};

// A request for `url` ("scheme://host[:port]/path?query").
Result<Request> NewRequest(std::string method, std::string_view url, std::shared_ptr<std::istream> body = nullptr);

// Resolves a pseudo-field such as "(method)" to its value.
using FieldResolver = std::function<Result<std::string>(std::string_view field, Request& request)>;

// The text to sign for `request`.
Result<std::string> GetSignString(Request& request, const FieldResolver& resolver);
// "(body)", "(host)", "(path)" and "(method)"; any other field is an error.
Result<std::string> GetSignFieldValueDefault(std::string_view field, Request& request);
// Whether a character may stand in a header name: a letter, a digit (Unicode) or "-".
bool IsValid(char32_t c);

}  // namespace k7::util::signature
