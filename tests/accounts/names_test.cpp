// Account-name comparison, reserved names, the enabled rule and conflict names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/user/platform/user_platform.h"
#include "lib/user/user.h"
#include "platform/accounts.h"

namespace k7::user {
namespace {

TEST(SameUsername, FoldsCaseBeyondAscii) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Alice", "ALICE", true},
      {"Alice", "Alice2", false},
      {"alice", "alice", true},
      {"", "", true},
      {"Jürgen", "JÜRGEN", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"σοφιας", "ΣΟΦΙΑΣ", true},  // final sigma folds like sigma
      {"\u212Aelvin", "kelvin", true},  // KELVIN SIGN
      {"Ärger", "Arger", false},
      {"straße", "STRASSE", false},  // ß has only a full folding
      {"İstanbul", "istanbul", false},  // dotted capital I has no simple folding
      {"ДМИТРИЙ", "дмитрий", true},
      {"\U00010400x", "\U00010428X", true},  // Deseret, outside the BMP
      {"a\xff", "A\xff", true},  // bytes that are not UTF-8 stand for themselves
      {"a\xff", "a\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameUsername(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The swapped call catches a comparison that folds only one of its sides.
    EXPECT_EQ(SameUsername(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// The compact table must give exactly the simple foldings of the Unicode data.
TEST(SameUsername, TableMatchesUnicodeCaseFolding) {
  // The expected values come from the machine's own data, so a Unicode version with foldings the
  // table lacks fails this test.
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  if (!in) GTEST_SKIP() << "Unicode data not installed (Debian package unicode-data)";
  std::map<char32_t, char32_t> folds;
  for (std::string line; std::getline(in, line);) {
    // A line that is all comment becomes empty here, and the field checks below then skip it.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string code, status, mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') || !std::getline(fields, mapping, ';'))
      continue;
    // C rows are the common foldings and S rows the simple ones. F rows map to several code points
    // and T rows hold only for Turkic languages, so both are left out. The field keeps its leading
    // blank, hence a search instead of a comparison.
    if (status.find('C') == std::string::npos && status.find('S') == std::string::npos) continue;
    // The row "0041; C; 0061" stores 0x41 -> 0x61; stoul skips the blank before the second number.
    folds[static_cast<char32_t>(std::stoul(code, nullptr, 16))] = static_cast<char32_t>(std::stoul(mapping, nullptr, 16));
  }
  // Without this check, a file that parsed to nothing would make every code point its own expected
  // folding.
  ASSERT_GT(folds.size(), 1000u);
  // Walks all code points, not just the listed ones, so a character the table folds by mistake is
  // found too. The assertion stops at the first difference instead of printing up to a million.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    auto it = folds.find(c);
    char32_t want = it == folds.end() ? c : it->second;
    ASSERT_EQ(platform::accounts::SimpleFold(c), want) << std::hex << static_cast<uint32_t>(c);
  }
}

// The whole name has to match: "guest2" begins with a reserved name and is still allowed.
TEST(ReservedNames, AreMatchedWithoutCase) {
  EXPECT_TRUE(IsReservedName("guest"));
  EXPECT_TRUE(IsReservedName("Guest"));
  EXPECT_TRUE(IsReservedName("ZARNK7IAACCOUNT"));
  EXPECT_FALSE(IsReservedName("guest2"));
  EXPECT_FALSE(IsReservedName("Administrator"));
}

// The comparison is exact in case, and any other status, even an empty one, counts as enabled.
TEST(UserCtxIsEnabled, OnlyExactDisabledDisables) {
  std::pair<const char*, bool> cases[] = {{"Disabled", false}, {"disabled", true}, {"DISABLED", true},
                                          {"Active", true},    {"Staged", true},   {"PasswordExpired", true},
                                          {"PasswordPending", true}, {"", true}};
  for (auto [status, enabled] : cases) {
    UserCtx u;
    u.UserStatus = status;
    EXPECT_EQ(u.IsEnabled(), enabled) << status;
  }
}

// The number is kept whole and the name gives way: "-1" leaves 18 of the 20 bytes for the name,
// "-12" leaves 17 and "-999" leaves 16. Both placeholder styles, %s-%d and {}-{}, must give the
// same result.
TEST(ConflictName, FitsTwentyBytesOnACharacterBoundary) {
  struct Case {
    const char* pattern;
    const char* name;
    int i;
    const char* want;
  } cases[] = {
      {"%s-%d", "abcdefghijklmnopqrst", 1, "abcdefghijklmnopqr-1"},
      {"%s-%d", "abcdefghijklmnopqrst", 12, "abcdefghijklmnopq-12"},
      {"%s-%d", "abcdefghijklmnopqrst", 999, "abcdefghijklmnop-999"},
      {"%s-%d", "bob", 3, "bob-3"},
      {"{}-{}", "bob", 3, "bob-3"},
      {"{}-{}", "abcdefghijklmnopqrst", 1, "abcdefghijklmnopqr-1"},
      // 9 two-byte letters (18 bytes) + "-1" fits exactly; one more letter must go whole.
      {"%s-%d", "äääääääää", 1, "äääääääää-1"},
      {"%s-%d", "ääääääääää", 1, "äääääääää-1"},
      // 21 bytes: cutting 3 bytes would split an ä, so 4 go and the result is 19 bytes.
      {"%s-%d", "aääääääääää", 1, "aääääääää-1"},
  };
  for (const auto& c : cases) {
    auto got = ConflictName(c.pattern, c.name, c.i);
    // Stops the test on an error, since the lines below read the value.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want) << c.name << " " << c.i;
    EXPECT_LE(got->size(), 20u);
    EXPECT_TRUE(platform::accounts::IsValidUtf8(*got)) << *got;
  }
  // A pattern asking for a third value, when only a name and a number are given, must come back as
  // an error in either style.
  EXPECT_FALSE(ConflictName("%s-%d-%d", "bob", 1).ok());
  EXPECT_FALSE(ConflictName("{}-{}-{}", "bob", 1).ok());
}

TEST(FixedErrors, HaveTheirTextsAndIdentities) {
  EXPECT_EQ(ErrUserExistsWhileRename().message(), "user already exists while rename");
  EXPECT_EQ(ErrUserAlreadyLoggedOut().message(), "user is already logged-out");
  EXPECT_EQ(ErrUserEnumDone().message(), "user enum done");
  // Wrapping adds context but must keep the identity, so callers can still test for the fixed
  // error with Is.
  Error wrapped = Error::Wrap("ctx", ErrUserAlreadyLoggedOut());
  EXPECT_TRUE(wrapped.Is(ErrUserAlreadyLoggedOut()));
  EXPECT_FALSE(wrapped.Is(ErrUserExistsWhileRename()));
  // Equal text is not enough: an error made separately with the same message is a different one.
  EXPECT_FALSE(Error::New("user is already logged-out").Is(ErrUserAlreadyLoggedOut()));
}

}  // namespace
}  // namespace k7::user
