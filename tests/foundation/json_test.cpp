#include "lib/utils/json.h"

#include <gtest/gtest.h>

#include "lib/utils/encoding.h"

namespace k7 {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{json::F("name", &Inner::Name)}; }
};

struct Rec {
  std::string Id;
  int32_t Count = 0;
  int64_t Big = 0;
  uint32_t Flags = 0;
  bool On = false;
  Bytes Salt;
  std::vector<Inner> Items;
  std::vector<std::string> Tags;
  json::RawJson Data;
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &Rec::Id),       json::F("count", &Rec::Count), json::F("big", &Rec::Big),
                      json::F("flags", &Rec::Flags), json::F("on", &Rec::On),       json::F("salt", &Rec::Salt),
                      json::F("items", &Rec::Items), json::F("tags", &Rec::Tags),   json::F("data", &Rec::Data)};
  }
};

TEST(Json, EncodesInDeclarationOrderCompactWithBase64AndNulls) {
  Rec r;
  r.Id = "u1";
  r.Count = -3;
  r.Big = 1LL << 40;
  r.Salt = {0x01, 0x02, 0xff};
  r.Items = {{"a"}, {"b"}};
  r.Data.text = R"({"k": [1, 2]})";
  EXPECT_EQ(json::Encode(r),
            R"({"id":"u1","count":-3,"big":1099511627776,"flags":0,"on":false,"salt":"AQL/",)"
            R"("items":[{"name":"a"},{"name":"b"}],"tags":null,"data":{"k":[1,2]}})");
  Rec empty;
  EXPECT_NE(json::Encode(empty).find(R"("salt":null,"items":null,"tags":null,"data":null)"), std::string::npos);
}

TEST(Json, DecodesCaseInsensitivelyIgnoringUnknownAndMissingKeys) {
  Rec r;
  r.Big = 99;  // missing keys leave the value as it was
  ASSERT_FALSE(json::Decode(R"({"ID":"x","Count":5,"unknown":{"deep":[1]},"SALT":"AQL/","items":[{"NAME":"n"}],)"
                            R"("tags":null,"data":{"a":1}})",
                            r));
  EXPECT_EQ(r.Id, "x");
  EXPECT_EQ(r.Count, 5);
  EXPECT_EQ(r.Big, 99);
  EXPECT_EQ(r.Salt, (Bytes{0x01, 0x02, 0xff}));
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "n");
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_EQ(r.Data.text, R"({"a":1})");
  // Each key finds its field; a later key overrides an earlier one.
  Inner in;
  ASSERT_FALSE(json::Decode(R"({"name":"exact","NAME":"folded"})", in));
  EXPECT_EQ(in.Name, "folded");
}

TEST(Json, RefusesWrongTypesAndOutOfRangeIntegers) {
  const char* bad[] = {
      R"({"id":5})",                    // number into text
      R"({"count":"5"})",               // text into number
      R"({"count":2147483648})",        // past int32
      R"({"count":1.5})",               // fraction into integer
      R"({"flags":-1})",                // negative into unsigned
      R"({"on":1})",                    // number into bool
      R"({"salt":"not base64!"})",      // bad base64
      R"({"items":{"name":"a"}})",      // object into list
      R"([1,2])",                       // not an object
      R"({"id":"x"} trailing)",         // not one JSON text
      R"({"id":)",                      // truncated
  };
  for (const char* text : bad) {
    Rec r;
    EXPECT_TRUE(json::Decode(text, r)) << text;
  }
}

TEST(Json, ANulByteRefusesTheText) {
  using namespace std::string_literals;
  // The engine alone stops reading at a NUL byte: a text with anything after one was
  // taken for the part before it.
  const std::string bad[] = {
      R"({"id":"x"})" "\0"s,                          // trailing NUL
      R"({"id":"x"})" "\0 {\"id\":\"y\"}"s,           // a second text hidden behind it
      R"({"id":"x"})" "\0\0\0\0\0\0\0\0"s,            // the fuzzer's find
      "\0"s R"({"id":"x"})",                          // leading NUL
      R"({"id":"x)" "\0" R"("})"s,                     // unescaped NUL in a string
      R"({"id":"x"} )" "\0"s,                         // after white space
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(json::Parse(text).ok());
    Rec r;
    EXPECT_TRUE(json::Decode(text, r));
    EXPECT_EQ(r.Id, "");
  }
  // An escaped NUL is an ordinary character of a string.
  Rec r;
  ASSERT_FALSE(json::Decode(R"({"id":"a\u0000b"})", r));
  EXPECT_EQ(r.Id, "a\0b"s);
}

TEST(Json, DeeplyNestedInputIsHandledWithoutCrashing) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Rec r;
  EXPECT_TRUE(json::Decode(deep, r));
  std::string nested = R"({"unknown":)" + deep + "}";
  EXPECT_FALSE(json::Decode(nested, r)) << "unknown keys are ignored whatever they hold";
}

TEST(Encoding, Base64AndHexVectors) {
  // RFC 4648 test vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : vectors) {
    EXPECT_EQ(Base64Encode(std::string_view(plain)), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(ToString(*dec), plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zh==", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  EXPECT_EQ(HexEncode(ToBytes("\x01\xab")), "01ab");
  EXPECT_EQ(ToString(*HexDecode("01AB")), "\x01\xab");
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

}  // namespace
}  // namespace k7
