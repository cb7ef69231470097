/*
 * Checks that errors keep their identity, text and code through wrapping, and that a Result
 * carries either a value or such an error.
 */
#include "qv/result.h"
#include "qv/sprintf.h"
#include "qv/status.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Status ErrBase = NewError("base failure");
const Status ErrOther = NewError("base failure");  // same text, other identity

TEST(StatusTest, WrapKeepsCauseComparable) {
  Status s = ErrWrap(ErrWrap(ErrBase, "inner"), "outer");
  EXPECT_EQ(s.message(), "outer: inner: base failure");
  EXPECT_TRUE(s.Is(ErrBase));
  EXPECT_FALSE(s.Is(ErrOther));
  EXPECT_EQ(s.Root(), ErrBase);
  EXPECT_EQ(s.Unwrap().message(), "inner: base failure");
  EXPECT_TRUE(ErrWrap(Status::OK(), "ctx").ok());
  EXPECT_TRUE(Status::OK().Is(Status::OK()));
  // An error never matches success, although success matches itself.
  EXPECT_FALSE(s.Is(Status::OK()));
}

TEST(StatusTest, ErrorfWithWrappedCause) {
  Status s = Errorf("load %s failed: %w", "job1", ErrBase);
  EXPECT_EQ(s.message(), "load job1 failed: base failure");
  EXPECT_TRUE(s.Is(ErrBase));
  // %w links the argument as the cause, while %v copies only its text, so the identity is lost.
  EXPECT_FALSE(Errorf("no cause %v", ErrBase).Is(ErrBase));
  Status f = ErrWrapf(ErrBase, "job %d", 7);
  EXPECT_EQ(f.message(), "job 7: base failure");
}

TEST(StatusTest, CodesTravelUpTheChain) {
  Status coded = NewError("not found", 5);
  EXPECT_EQ(ErrWrap(coded, "lookup").code(), 5);
  // The new code sits on the outer node and hides the 5 below it.
  EXPECT_EQ(ErrWrap(coded, "lookup").WithCode(9).code(), 9);
  EXPECT_EQ(ErrBase.code(), 0);
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("%d is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro returns the error from Quarter at once, so the second Half runs only on a value.
  QV_ASSIGN_OR_RETURN(int h, Half(v));
  QV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second Half refuses 3, hence the message about 3.
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "3 is odd");
  EXPECT_EQ(r.value_or(-1), -1);
  // A success status brings no value, so the Result must turn it into an error.
  Result<int> bad{Status::OK()};
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace qv
