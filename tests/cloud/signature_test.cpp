#include "util/signature/signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "lib/utils/encoding.h"
#include "tests/cloud/test_ca.h"
#include "util/crypto/rsa.h"

namespace k7::util {
namespace {

using signature::GetSignFieldValueDefault;
using signature::GetSignString;
using signature::NewRequest;

TEST(SignString, DialRequestSignsMethodPathAndTwoEmptyValues) {
  auto req = NewRequest("GET", "wss://dir.example.com:8443/ws/v1/websocket");
  ASSERT_TRUE(req.ok()) << req.error();
  auto text = GetSignString(*req, GetSignFieldValueDefault);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "GET /ws/v1/websocket  ");
}

TEST(SignString, DefaultFormUnescapesPathAndReadsBodyLeavingItReadable) {
  auto body = std::make_shared<std::istringstream>("{\"a\":1}");
  auto req = NewRequest("POST", "https://h/a%20b/c?x=1&y=%41", body);
  ASSERT_TRUE(req.ok());
  auto text = GetSignString(*req, GetSignFieldValueDefault);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "POST /a b/c x=1&y=%41 {\"a\":1}");
  std::ostringstream again;
  again << req->Body->rdbuf();
  EXPECT_EQ(again.str(), "{\"a\":1}") << "the body must still be there to send";
}

TEST(SignString, SignHeadersListPseudoFieldsAndHeaders) {
  struct Case {
    std::string sign_headers;
    std::string want;      // empty when an error is expected
    std::string want_err;
  } cases[] = {
      {"(method) (path) Content-Type", "POST /a%20b?x=1 application/json", ""},
      {"(host);content-type,,(body)", "h:8443 application/json payload", ""},
      {"X-Missing (method)", " POST", ""},
      {"(date) (method)", "", "Bad field (date)"},
      {";;", "", "No available field in X-K7-Sign-Headers: ;;"},
      {"\xC3\xA9t\xC3\xA9 (method)", "v POST", ""},  // Unicode letters belong to a header name
  };
  for (const auto& c : cases) {
    auto req = NewRequest("POST", "https://h:8443/a%20b?x=1", std::make_shared<std::istringstream>("payload"));
    ASSERT_TRUE(req.ok());
    req->AddHeader("Content-Type", "application/json");
    req->AddHeader("\xC3\xA9t\xC3\xA9", "v");
    req->AddHeader("X-K7-Sign-Headers", c.sign_headers);
    auto text = GetSignString(*req, GetSignFieldValueDefault);
    if (c.want_err.empty()) {
      ASSERT_TRUE(text.ok()) << c.sign_headers << ": " << text.error();
      EXPECT_EQ(*text, c.want) << c.sign_headers;
    } else {
      ASSERT_FALSE(text.ok()) << c.sign_headers;
      EXPECT_EQ(text.error().message(), c.want_err);
    }
  }
}

TEST(SignString, IsValidAcceptsLettersDigitsAndDashOnly) {
  for (char32_t c : {U'a', U'Z', U'7', U'-', U'\u00e9', U'\u4e2d'}) EXPECT_TRUE(signature::IsValid(c)) << int(c);
  for (char32_t c : {U'(', U')', U' ', U';', U'_', U'.', U'\u00a0', U'\ufffd'}) EXPECT_FALSE(signature::IsValid(c)) << int(c);
  // Unicode categories, not a locale's classes: feminine ordinal and Arabic-Indic digits count; a
  // Roman numeral (a letter number), a combining mark and a circled letter (a symbol) do not.
  for (char32_t c : {U'\u00aa', U'\u0661', U'\U00020000'}) EXPECT_TRUE(signature::IsValid(c)) << int(c);
  for (char32_t c : {U'\u2160', U'\u0345', U'\u24b6', char32_t(0x110000)}) EXPECT_FALSE(signature::IsValid(c)) << int(c);
}

// The compact table must give exactly the letters and decimal digits of the Unicode data.
TEST(SignString, IsValidMatchesUnicodeData) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  if (!in) GTEST_SKIP() << "Unicode data not installed (Debian package unicode-data)";
  std::vector<bool> want(0x110000, false);
  std::optional<uint32_t> first;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ';');) f.push_back(x);
    ASSERT_GE(f.size(), 3u) << line;
    const uint32_t code = std::stoul(f[0], nullptr, 16);
    if (f[1].ends_with(", First>")) {
      first = code;
      continue;
    }
    const uint32_t start = f[1].ends_with(", Last>") && first ? *first : code;
    first.reset();
    const bool letter_or_digit = (f[2].size() == 2 && f[2][0] == 'L' && f[2] != "LC") || f[2] == "Nd";
    for (uint32_t c = start; c <= code; ++c) want[c] = letter_or_digit;
  }
  want['-'] = true;
  for (uint32_t c = 0; c < 0x110000; ++c) ASSERT_EQ(signature::IsValid(c), want[c]) << std::hex << c;
}

TEST(RsaSign, SignatureVerifiesWithThePublicKey) {
  const auto& key = k7test::SharedRsaKey();
  const std::string text = "GET /ws/v1/websocket  ";
  auto sig = crypto::RsaSignWithSha256(key.pkcs1_base64, text);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(sig->size(), 256u) << "modulus length";
  EXPECT_TRUE(key.Verify(text, *sig));
  EXPECT_FALSE(key.Verify("GET /ws/v1/websocket ", *sig));
  auto again = crypto::RsaSignWithSha256(key.pkcs1_base64, text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *sig) << "PKCS#1 v1.5 signatures are deterministic";
}

TEST(RsaSign, BadKeysFailWithTheirStepAndNoKeyText) {
  const auto& key = k7test::SharedRsaKey();
  auto der = Base64Decode(key.pkcs1_base64);
  ASSERT_TRUE(der.ok());
  Bytes truncated(der->begin(), der->begin() + der->size() / 2);
  Bytes trailing = *der;
  trailing.push_back(0);
  struct Case {
    std::string name, key, prefix;
  } cases[] = {
      {"not base64", "%%%not base64%%%", "private key decode error: "},
      {"empty", "", "ParsePKCS1PrivateKey err: "},
      {"PKCS#8 instead of PKCS#1", key.pkcs8_base64, "ParsePKCS1PrivateKey err: "},
      {"truncated", Base64Encode(truncated), "ParsePKCS1PrivateKey err: "},
      {"trailing data", Base64Encode(trailing), "ParsePKCS1PrivateKey err: "},
  };
  for (const auto& c : cases) {
    auto sig = crypto::RsaSignWithSha256(c.key, std::string_view("x"));
    ASSERT_FALSE(sig.ok()) << c.name;
    EXPECT_EQ(sig.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << sig.error();
    if (c.key.size() > 16) {
      EXPECT_EQ(sig.error().message().find(c.key.substr(0, 16)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace k7::util
