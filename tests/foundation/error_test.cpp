/*
 * Checks how errors are created, wrapped and searched, and how Result carries either a value or an
 * error. Wrapping builds a chain of causes, which Is and Find walk from the outermost error
 * inwards.
 */
#include "lib/utils/error.h"

#include <gtest/gtest.h>

namespace k7 {
namespace {

TEST(Error, IdentitySurvivesBothWrappingForms) {
  const Error fixed = Error::New("file lock is locked");
  const Error same_text = Error::New("file lock is locked");

  // The cause is passed twice: first as the link in the chain, then as an argument for the text.
  Error paren = Wrapf(fixed, "lock DBCritical ({})", fixed);
  Error colon = Error::Wrap("unlock", paren);

  EXPECT_EQ(paren.message(), "lock DBCritical (file lock is locked)");
  EXPECT_EQ(colon.message(), "unlock: lock DBCritical (file lock is locked)");
  EXPECT_TRUE(colon.Is(fixed));
  EXPECT_TRUE(paren.Is(fixed));
  EXPECT_FALSE(colon.Is(same_text)) << "identity, not text, decides";
  // The search goes only from wrapper to cause, never the other way.
  EXPECT_FALSE(fixed.Is(colon));
  EXPECT_EQ(colon.cause().cause(), fixed);
}

TEST(Error, EmptyMeansNoErrorAndCodesAreFoundThroughWrapping) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(fmt::format("{}", none), "<nil>");

  Error engine = Error::Code("disk I/O error", "sqlite", 10, 158);
  Error wrapped = Error::Wrap("Unable to init verifier db", engine);
  auto found = wrapped.Find("sqlite");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->code(), 10);
  EXPECT_EQ(found->sys_errno(), 158);
  // Find selects by domain name, so a chain holding only an "sqlite" code has no "os" entry.
  EXPECT_FALSE(wrapped.Find("os").has_value());
  EXPECT_NE(wrapped.Describe().find("sysErrno:158"), std::string::npos);
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  // A Result with a value still answers error(), with an empty Error.
  EXPECT_FALSE(v.error());

  Result<int> e = Error::New("bad");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bad");
  EXPECT_EQ(e.value_or(3), 3);
}

}  // namespace
}  // namespace k7
