#include "lib/websocket/envelope.h"

#include <gtest/gtest.h>

#include "lib/protocol/messages.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/proxy.h"

namespace k7::websocket {
namespace {

TEST(Envelope, DataIsTheExactTextOfTheRecord) {
  struct Case {
    std::string text, channel, data;
  } cases[] = {
      {R"({"channel":"deviceStatus","data":{}})", "deviceStatus", "{}"},
      {"{ \"channel\" : \"user\" ,\n \"data\" : { \"users\" : [ 1, 2.5e3, \"}\" ] } }", "user",
       R"({ "users" : [ 1, 2.5e3, "}" ] })"},
      {R"({"CHANNEL":"error","Data":[true,false,null],"other":{"data":1}})", "error", "[true,false,null]"},
      {R"({"data":"x","channel":"a\u0062\"c"})", "ab\"c", R"("x")"},
      {R"({"channel":"c","data":null})", "c", "null"},
      {R"({"channel":"c"})", "c", ""},
      {R"({"channel":"old","channel":"new","data":1,"data":2})", "new", "2"},
      {R"({"channel":null,"data":-0.5})", "", "-0.5"},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    auto env = ParseEnvelope(c.text);
    ASSERT_TRUE(env.ok()) << c.text << ": " << env.error();
    EXPECT_EQ(env->channel, c.channel) << c.text;
    EXPECT_EQ(env->data, c.data) << c.text;
  }
}

TEST(Envelope, MalformedTextIsAnError) {
  const std::string deep_ok = std::string(5000, '[') + std::string(5000, ']');
  ASSERT_TRUE(ParseEnvelope(R"({"channel":"c","data":)" + deep_ok + "}").ok());
  const std::string too_deep = std::string(20000, '[') + std::string(20000, ']');
  for (std::string text : {
           std::string("not json"), std::string(""), std::string("{"), std::string(R"({"channel":"c",})"),
           std::string(R"({"channel":"c"} trailing)"), std::string(R"({"channel":"c","data":{"a":01}})"),
           std::string(R"({"channel":"c","data":"bad \x escape"})"), std::string("{\"channel\":\"a\x01\"}"),
           std::string(R"({"channel":5,"data":{}})"), std::string(R"(["channel","data"])"),
           std::string(R"({"channel":"c","data":[1,]})"), std::string(R"({"channel":"c","data":tru})"),
           R"({"channel":"c","data":)" + too_deep + "}",
       }) {
    EXPECT_FALSE(ParseEnvelope(text).ok()) << text.substr(0, 60);
  }
}

// The envelope reader and the record decoder hold strings to one rule: an unpaired
// surrogate escape or an ill-formed UTF-8 byte refuses the whole text, with the same
// error, wherever it stands. A message the envelope reader let through is one its
// record can be decoded from.
TEST(Envelope, InvalidUnicodeIsRefusedByTheEnvelopeAndTheRecordAlike) {
  const std::string bad[] = {
      R"("\uD800")",          R"("\udbff")",          R"("x\uDC00y")",         R"("\uD800\u0041")",
      R"("\uD800\uD800")",   R"("\uD800x")",         R"("\uDE00\uD83D")",    "\"a\xFF" "b\"",
      "\"\xC0\xAF\"",      "\"\xED\xA0\x80\"", "\"\xE2\x82\"",
  };
  for (const std::string& str : bad) {
    const std::string record = R"({"users":[{"id":"u1","username":)" + str + "}]}";
    for (const std::string& text : {
             R"({"channel":"user","data":)" + record + "}",
             R"({"channel":)" + str + R"(,"data":{}})",
             R"({"channel":"user",)" + str + R"(:1,"data":{}})",
             R"({"channel":"user","data":{},"other":[)" + str + "]}",
         }) {
      auto env = ParseEnvelope(text);
      ASSERT_FALSE(env.ok()) << text << " read as [" << env->channel << "] " << env->data;
      EXPECT_TRUE(env.error().Is(json::ErrInvalidUnicode())) << text << ": " << env.error();
    }
    protocol::UserInfos infos;
    Error err = json::Decode(record, infos);
    ASSERT_TRUE(err) << record;
    EXPECT_TRUE(err.Is(json::ErrInvalidUnicode())) << record << ": " << err;
  }

  // Pairs and characters beyond ASCII, escaped or not, read the same on both paths.
  const std::string name = R"("\uD83D\uDE00 \u00e9 )" "\xC3\xA9 \xF0\x9F\x98\x80\"";
  const std::string want = "\xF0\x9F\x98\x80 \xC3\xA9 \xC3\xA9 \xF0\x9F\x98\x80";
  const std::string record = R"({"users":[{"id":"u1","username":)" + name + "}]}";
  const std::string text = R"({"channel":)" + name + R"(,"data":)" + record + "}";  // the envelope views it
  auto env = ParseEnvelope(text);
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(env->channel, want);
  protocol::UserInfos infos;
  ASSERT_FALSE(json::Decode(env->data, infos));
  ASSERT_EQ(infos.Users.size(), 1u);
  EXPECT_EQ(infos.Users[0].Username, want);
}

TEST(Envelope, EncodeEscapesTheChannelAndEmbedsTheRecord) {
  size_t pos = 0;
  std::string text = EncodeEnvelope("a\"b", R"({"x":1})", &pos);
  EXPECT_EQ(text, R"({"channel":"a\"b","data":{"x":1}})");
  EXPECT_EQ(text.substr(pos, 7), R"({"x":1})");
  auto back = ParseEnvelope(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->channel, "a\"b");
}

TEST(FilterOutSensitive, MasksUserSecretsAndLeavesOutTheMasterKey) {
  const std::string user =
      R"({"users":[{"id":"u1","username":"alice","hashType":"HT","hashMeta":"HM","srpVerifier":"VERIFIER",)"
      R"("srpSalt":"SALT","totpKey":"TOTPKEY","version":3},{"id":"u2"}],"idType":"ID"})";
  std::string masked = filterOutSensitive("user", user);
  EXPECT_EQ(masked,
            R"([user] {"notFound":null,"forbidden":null,"users":[{"id":"u1","username":"alice","displayName":"",)"
            R"("hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******","userStatus":"",)"
            R"("uid":0,"gid":0,"totpKey":"******","privilege":"","version":3},{"id":"u2","username":"",)"
            R"("displayName":"","hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******",)"
            R"("userStatus":"","uid":0,"gid":0,"totpKey":"******","privilege":"","version":0}],"idType":"ID"})");
  EXPECT_EQ(filterOutSensitive("user", R"({"users":[{"srpSalt":5}]})"), "[user] ");
  EXPECT_EQ(filterOutSensitive("deviceMetaKey", R"({"key":"SECRETKEY"})"), "[deviceMetaKey] ");
  // Records of megabytes are named by their size, secrets and all left out.
  const std::string big = R"({"users":[{"srpSalt":")" + std::string(kLoggedDataLimit, 'f') + R"("}]})";
  EXPECT_EQ(filterOutSensitive("user", big), fmt::format("[user] ({} bytes)", big.size()));
  EXPECT_EQ(filterOutSensitive("notifyDevice", big), fmt::format("[notifyDevice] ({} bytes)", big.size()));
  EXPECT_EQ(filterOutSensitive("deviceStatus", R"({"status": "approved"})"), R"([deviceStatus] {"status": "approved"})");
}

TEST(Proxy, ChosenFromSettingsWithNoProxyExceptions) {
  struct Case {
    std::string proxy, no_proxy, host;
    uint16_t port;
    std::string want;  // "" direct, "host:port[ auth]", or "error"
  } cases[] = {
      {"", "", "dir.example.com", 443, ""},
      {"http://proxy.local:3128", "", "dir.example.com", 443, "proxy.local:3128"},
      {"proxy.local:3128", "", "dir.example.com", 443, "proxy.local:3128"},
      {"http://proxy.local", "", "dir.example.com", 443, "proxy.local:80"},
      {"http://u%40x:p%3As@proxy.local:8080/", "", "a.b", 443, "proxy.local:8080 Basic dUB4OnA6cw=="},
      {"http://[::1]:3128", "", "dir.example.com", 443, "::1:3128"},
      {"http://proxy.local:3128", "", "localhost", 443, ""},
      {"http://proxy.local:3128", "", "127.0.0.5", 443, ""},
      {"http://proxy.local:3128", "", "::1", 443, ""},
      {"http://proxy.local:3128", "*", "dir.example.com", 443, ""},
      {"http://proxy.local:3128", "example.com", "dir.example.com", 443, ""},
      {"http://proxy.local:3128", "example.com", "example.com", 443, ""},
      {"http://proxy.local:3128", "example.com", "badexample.com", 443, "proxy.local:3128"},
      {"http://proxy.local:3128", ".example.com", "example.com", 443, "proxy.local:3128"},
      {"http://proxy.local:3128", "*.example.com", "x.example.com", 443, ""},
      {"http://proxy.local:3128", " other.org , Example.COM:443", "dir.example.com", 443, ""},
      {"http://proxy.local:3128", "example.com:8443", "dir.example.com", 443, "proxy.local:3128"},
      {"http://proxy.local:3128", "10.0.0.0/8", "10.1.2.3", 443, ""},
      {"http://proxy.local:3128", "10.0.0.0/8", "11.1.2.3", 443, "proxy.local:3128"},
      {"http://proxy.local:3128", "192.168.1.1", "192.168.1.1", 443, ""},
      {"socks5://proxy.local:1080", "", "dir.example.com", 443, "error"},
      {"http://proxy.local:99999", "", "dir.example.com", 443, "error"},
  };
  for (const auto& c : cases) {
    auto got = ProxyFor(ProxySettings{c.proxy, c.no_proxy}, c.host, c.port);
    std::string text;
    if (!got.ok()) {
      text = "error";
    } else if (*got) {
      text = (*got)->host + ":" + std::to_string((*got)->port);
      if (!(*got)->authorization.empty()) text += " " + (*got)->authorization;
    }
    EXPECT_EQ(text, c.want) << c.proxy << " / " << c.no_proxy << " / " << c.host;
  }
}

}  // namespace
}  // namespace k7::websocket
