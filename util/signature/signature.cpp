/*
 * Builds the text that a request signature is computed over. NewRequest splits a URL into a
 * Request, and GetSignString joins parts of it: those listed in the request's own
 * kSignHeadersHeader header, or a fixed set when that header is empty or absent. Listed names that
 * start with a parenthesis go to the resolver, the others are looked up as headers.
 */
#include "util/signature/signature.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>

#include "lib/utils/json.h"
#include "lib/utils/utf8.h"

namespace k7::util::signature {
namespace {

// Unicode letters (general categories L*) and decimal digits (Nd).
struct CodeRange {
  // Both ends are inclusive, and the table must be sorted without overlaps for the binary search
  // in IsValid.
  uint32_t first;
  uint32_t last;
};
constexpr CodeRange kLetterDigitRanges[] = {
#include "util/signature/letter_digit_table.inc"
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text, so a final "%4" is refused. %41 gives 4 * 16 + 1 = 65,
    // the letter A.
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
    if (lo < 0) return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Escapes a path the way URLs write it: unreserved characters, sub-delimiters, ":",
// "@" and "/" stay, everything else becomes %XX.
std::string EscapePath(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  // Unsigned, so that a byte above 0x7F formats as two hex digits: é in UTF-8 becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Next code point of UTF-8 text; an invalid sequence yields U+FFFD and one byte.
char32_t NextRune(std::string_view s, size_t& i) {
  char32_t c = 0;
  const size_t n = DecodeUtf8(s, i, &c);
  // Advancing by one on an invalid byte keeps the loop in GetSignString moving.
  i += n ? n : 1;
  return n ? c : 0xFFFD;
}

Result<std::string> ReadBody(Request& request) {
  if (!request.Body) return std::string();
  std::ostringstream copy;
  copy << request.Body->rdbuf();
  if (request.Body->bad()) return Error::New("read request body failed");
  std::string body = copy.str();
  // Reading used up the stream, so a fresh one over the same text replaces it and the body can be
  // read again, for instance by a second (body) field.
  request.Body = std::make_shared<std::istringstream>(body);
  return body;
}

}  // namespace

std::string Request::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (json::EqualFold(k, name)) return v;
  }
  return {};
}

// RawPath wins because decoding loses detail: /a%2Fb has the Path /a/b, which would be escaped as
// /a/b.
std::string Request::EscapedPath() const { return RawPath.empty() ? EscapePath(Path) : RawPath; }

std::string Request::RequestURI() const {
  std::string uri = EscapedPath();
  if (uri.empty()) uri = "/";
  if (!RawQuery.empty()) uri += "?" + RawQuery;
  return uri;
}

// After the scheme, h:8443/a%20b?x=1#t gives Host h:8443, RawPath /a%20b, Path "/a b" and RawQuery
// x=1; the fragment is dropped.
Result<Request> NewRequest(std::string method, std::string_view url, std::shared_ptr<std::istream> body) {
  Request r;
  r.Method = method.empty() ? "GET" : std::move(method);
  r.Body = std::move(body);
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return Errorf("parse \"{}\": missing protocol scheme", url);
  rest.remove_prefix(scheme_end + 3);
  auto host_end = rest.find_first_of("/?");
  r.Host = std::string(rest.substr(0, host_end));
  rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    r.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = Unescape(rest);
  if (!path.ok()) return Errorf("parse \"{}\": {}", url, path.error());
  r.Path = std::move(*path);
  r.RawPath = std::string(rest);
  return r;
}

bool IsValid(char32_t c) {
  if (c == '-') return true;
  // The last range that starts at or before c.
  auto it = std::upper_bound(std::begin(kLetterDigitRanges), std::end(kLetterDigitRanges), static_cast<uint32_t>(c),
                             [](uint32_t v, const CodeRange& r) { return v < r.first; });
  // If the search stops at the first range, c lies before the whole table; otherwise only the
  // range just before can hold it.
  return it != std::begin(kLetterDigitRanges) && c <= (it - 1)->last;
}

Result<std::string> GetSignFieldValueDefault(std::string_view field, Request& request) {
  if (field == "(body)") return ReadBody(request);
  if (field == "(host)") return request.Host;
  // This value includes the query, and an empty path counts as "/".
  if (field == "(path)") return request.RequestURI();
  if (field == "(method)") return request.Method;
  return Errorf("Bad field {}", field);
}

Result<std::string> GetSignString(Request& request, const FieldResolver& resolver) {
  const std::string sign_headers = request.GetHeader(kSignHeadersHeader);
  if (sign_headers.empty()) {
    auto body = ReadBody(request);
    if (!body.ok()) return body.error();
    // The decoded Path is used here, and separators stay around empty parts: GET on /a without
    // query or body gives "GET /a" and two spaces.
    return fmt::format("{} {} {} {}", request.Method, request.Path, request.RawQuery, *body);
  }

  // Fields are runs of header-name characters and parentheses.
  std::vector<std::string> fields;
  std::string current;
  for (size_t i = 0; i < sign_headers.size();) {
    const size_t start = i;
    const char32_t c = NextRune(sign_headers, i);
    if (IsValid(c) || c == '(' || c == ')') {
      current.append(sign_headers, start, i - start);
    } else if (!current.empty()) {
      fields.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));

  std::string out;
  for (const auto& field : fields) {
    if (field.front() == '(') {
      auto value = resolver(field, request);
      if (!value.ok()) return value.error();
      out += *value;
    } else {
      // A header that is not present adds an empty value but still its space, so "Date (method)"
      // without a Date gives " GET" for a GET request.
      out += request.GetHeader(field);
    }
    out += ' ';
  }
  // Each field adds at least a space, so out is empty only when no field was found, as with a lone
  // comma.
  if (out.empty()) return Errorf("No available field in {}: {}", kSignHeadersHeader, sign_headers);
  out.pop_back();
  return out;
}

}  // namespace k7::util::signature
