// The sign-text builder of the cloud connection's request signature.
//
// Input: lines. Line 1 is the method, line 2 the URL, then "Name: value" header lines
// up to an empty line; the rest is the body (none when there is no empty line).
//
// Checked: building the text does not use the body up: the request still carries the
// same body bytes, and a second build gives the same text; a URL that parses keeps its
// raw path and query.
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "util/signature/signature.h"

using k7fuzz::Check;
namespace sig = k7::util::signature;

namespace {

std::string readBody(sig::Request& r) {
  if (!r.Body) return {};
  std::ostringstream s;
  s << r.Body->rdbuf();
  // Put back for the next reader, as the scheme does.
  std::string text = s.str();
  r.Body = std::make_shared<std::istringstream>(text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = k7fuzz::AsText(data, size);
  const size_t bodyAt = input.find("\n\n");
  const std::string_view head = input.substr(0, bodyAt);
  std::shared_ptr<std::istream> body;
  std::string bodyText;
  if (bodyAt != std::string_view::npos) {
    bodyText = std::string(input.substr(bodyAt + 2));
    body = std::make_shared<std::istringstream>(bodyText);
  }
  const auto lines = k7fuzz::Split(head, '\n');
  if (lines.size() < 2) return 0;

  auto req = sig::NewRequest(std::string(lines[0]), lines[1], body);
  if (!req.ok()) return 0;
  Check(lines[1].find(req->RawPath) != std::string_view::npos, "the raw path is not part of the URL");
  if (!req->RawQuery.empty()) Check(lines[1].find("?" + req->RawQuery) != std::string_view::npos, "the raw query");
  for (size_t i = 2; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req->AddHeader(std::string(lines[i].substr(0, colon)), std::string(value));
  }
  (void)req->RequestURI();

  auto first = sig::GetSignString(*req, sig::GetSignFieldValueDefault);
  auto second = sig::GetSignString(*req, sig::GetSignFieldValueDefault);
  Check(first.ok() == second.ok(), "the second build differs in success");
  if (first.ok()) Check(*first == *second, "the second build gave another text");
  Check(readBody(*req) == bodyText, "signing used up or changed the body");
  return 0;
}
