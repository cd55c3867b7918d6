// A "user" answer read as a stream reads exactly as the record decoder reads it: the
// same lists, the same records, the same refusals.
#include "lib/handler/answer_stream.h"

#include <gtest/gtest.h>

#include "lib/utils/json.h"

namespace k7::handler {
namespace {

struct Streamed {
  Error err;
  protocol::UserInfos answer;
};

// The answer as the two readings together give it.
Streamed Stream(std::string_view text, size_t piece = 3) {
  Streamed out;
  AnswerOutline outline;
  std::vector<protocol::UserInfo> first;
  out.err = ReadAnswer(text, outline, [&](size_t i, protocol::UserInfo&& u) {
    EXPECT_EQ(i, first.size());
    first.push_back(std::move(u));
  });
  if (out.err) return out;
  out.answer.IDType = outline.idType;
  out.answer.NotFound = outline.notFound;
  out.answer.Forbidden = outline.forbidden;
  std::vector<protocol::UserInfo> read;
  Error err = ReadAnswerUsers(text, outline, piece, [&](size_t at, std::vector<protocol::UserInfo>&& p) {
    EXPECT_EQ(at, read.size()) << "pieces come in order, each where the last ended";
    EXPECT_LE(p.size(), piece);
    for (auto& u : p) read.push_back(std::move(u));
  });
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(read.size(), outline.users);
  if (!outline.handedOnOther) {
    EXPECT_EQ(first, read) << "the first reading handed on the list that counts";
  }
  out.answer.Users = std::move(read);
  return out;
}

TEST(AnswerStream, ReadsAsTheDecoderReads) {
  const std::string a = R"({"id":"a","username":"alice","version":3})";
  const std::string b = R"({"id":"b","username":"bob","displayName":"Bob","srpSalt":"0a"})";
  const std::string c = R"({"ID":"c","USERNAME":"carol","unknown":{"x":[1,{"y":null}]}})";
  const std::string texts[] = {
      R"({"notFound":["n1","n2"],"forbidden":["f1"],"users":[)" + a + "," + b + R"(],"idType":"ID"})",
      "{}",
      R"({"notFound":null,"forbidden":null,"users":null,"idType":null})",
      R"({"Users":[)" + a + R"(],"NOTFOUND":["x"],"IdType":"Username","FORBIDDEN":[]})",
      // A key named more than once: equal keys keep the last value at the first's place,
      // and of the keys naming one field the last place counts.
      R"({"users":[)" + a + R"(],"users":[)" + b + "]}",
      R"({"users":[)" + a + R"(],"Users":[)" + b + "]}",
      R"({"users":[)" + a + R"(],"Users":[)" + b + R"(],"users":[)" + c + "]}",
      R"({"Users":[)" + a + R"(],"users":[)" + b + R"(],"Users":null})",
      R"({"idType":"ID","IDTYPE":"Username","idType":"x"})",
      R"({"notFound":["a"],"notFound":null})",
      R"({"idType":"ID","idType":null})",
      R"({"idType":"ID","IDTYPE":null})",
      R"({"IDTYPE":null,"idType":"ID"})",
      R"({"IdType":"ID","IDTYPE":"Username","IdType":null})",
      R"({"notFound":["a"],"NotFound":null})",
      R"({"NotFound":["a"],"notFound":["b"]})",
      // Unknown keys, nested as deep as they like, and lookalike keys inside them.
      R"({"extra":{"users":[)" + a + R"(]},"more":[[1,2],{"users":[]}],"users":[)" + c + "]}",
      // Nulls inside the lists.
      R"({"users":[null,)" + a + R"(],"notFound":[null,"x"]})",
      // Wrong types: the whole answer is refused.
      R"({"users":5})",
      R"({"users":{}})",
      R"({"users":[5]})",
      R"({"users":[[]]})",
      R"({"users":[{"version":"three"}]})",
      R"({"notFound":[1]})",
      R"({"notFound":[[]]})",
      R"({"forbidden":[{}]})",
      R"({"idType":5})",
      R"({"idType":["ID"]})",
      "[]",
      "5",
      "\"answer\"",
      "null",
      // Not JSON at all.
      "",
      R"({"users":[)",
      R"({"users":[]} trailing)",
      std::string("{\"idType\":\"a\0b\"}", 16),
      "{\"idType\":\"\xff\"}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    protocol::UserInfos want;
    const Error decoded = json::Decode(text, want);
    const Streamed got = Stream(text);
    ASSERT_EQ(static_cast<bool>(got.err), static_cast<bool>(decoded)) << got.err << " / " << decoded;
    if (decoded) continue;
    EXPECT_EQ(got.answer.IDType, want.IDType);
    EXPECT_EQ(got.answer.NotFound, want.NotFound);
    EXPECT_EQ(got.answer.Forbidden, want.Forbidden);
    EXPECT_EQ(got.answer.Users, want.Users);
  }
}

TEST(AnswerStream, LargeAnswersComeInPieces) {
  protocol::UserInfos big;
  for (int i = 0; i < 5003; ++i) {
    user::UserCtx u;
    u.UserID = "id" + std::to_string(i);
    u.Username = "u" + std::to_string(i);
    u.Version = i;
    big.Users.push_back(u);
  }
  const std::string text = json::Encode(big);
  const Streamed got = Stream(text, 500);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(got.answer.Users, big.Users);
}

}  // namespace
}  // namespace k7::handler
