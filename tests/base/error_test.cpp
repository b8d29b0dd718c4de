/*
 * Checks that an Error keeps its text, its sentinel and its payload through wrapping, and that
 * TRY_CTX hands a failure on with a prefix.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tovrax {
namespace {

const Sentinel errThing{"thing not found"};
struct CodePayload { int code; };

Result<int> parsePositive(int v) {
  // Text and sentinel are separate: is(errThing) holds although the text does not mention it.
  if (v < 0) return fail(Error("negative value", errThing));
  return v;
}

Result<int> doubled(int v) {
  // On failure TRY_CTX returns from doubled() at once, so -1 gives "parse: negative value" and the
  // multiplication is not reached.
  int x = TRY_CTX("parse", parsePositive(v));
  return x * 2;
}

TEST(Error, WrapKeepsTextOrderAndIdentity) {
  Error e = wrap("open lockdown", wrap("connect", Error(errThing)));
  EXPECT_EQ(e.text(), "open lockdown: connect: thing not found");
  EXPECT_TRUE(e.is(errThing));
  EXPECT_FALSE(e.is(errTimeout));
}

TEST(Error, PayloadFoundThroughWrapping) {
  Error e = wrap("outer", Error::withPayload("bad reply", CodePayload{3}));
  ASSERT_NE(e.as<CodePayload>(), nullptr);
  EXPECT_EQ(e.as<CodePayload>()->code, 3);
  EXPECT_EQ(e.as<int>(), nullptr);
}

TEST(Error, TryPropagatesAndWraps) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parse: negative value");
  EXPECT_TRUE(r.error().is(errThing));
}

}  // namespace
}  // namespace tovrax
