/*
 * Checks that an error is matched by identity through wrapping, copying and a Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace {
const Error errSentinel("sentinel");
const Error errOther("sentinel");  // same text, different identity
}  // namespace

TEST(Error, SentinelIsRecognisedThroughWrapping) {
  Error once = Error::wrap("step: ", errSentinel);
  Error twice = Error::wrap("outer: ", once);
  EXPECT_EQ(twice.message(), "outer: step: sentinel");
  EXPECT_TRUE(twice.is(errSentinel));
  EXPECT_TRUE(once.is(errSentinel));
  EXPECT_FALSE(twice.is(errOther)) << "identity, not text, decides";
  EXPECT_FALSE(Error("sentinel").is(errSentinel));
}

TEST(Error, CopiesKeepIdentity) {
  Error copy = errSentinel;
  // fail() copies the error into the Result, and the copy still points at the sentinel's node.
  Result<int> r = fail(copy);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errSentinel));
}
