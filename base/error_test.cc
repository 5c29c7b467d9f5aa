/*
 * Checks that wrapping and marking an error add to what its chain reports while the wrapped error
 * can still be found by identity.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kNotFound("not found");

struct Detail : ErrorPayload {
  explicit Detail(std::string f) : field(std::move(f)) {}
  std::string field;
};

TEST(ErrorTest, WrapReadsPrefixColonCauseAndKeepsIdentity) {
  Error e = Wrap(Wrap(kNotFound, "read /etc/x.yaml"), "load configuration");
  EXPECT_EQ(e.Text(), "load configuration: read /etc/x.yaml: not found");
  EXPECT_TRUE(Is(e, kNotFound));
  EXPECT_FALSE(Is(e, Error("not found")));  // same text, other identity
  // The search goes only from the first argument inward, so a sentinel does not match an error
  // that wraps it.
  EXPECT_FALSE(Is(kNotFound, e));
}

TEST(ErrorTest, MarksAreFoundThroughTheChainAndKeepIdentity) {
  Error coded = kNotFound.WithCode(StatusCode::kNotFound);
  EXPECT_EQ(coded.Text(), "not found");
  EXPECT_TRUE(Is(coded, kNotFound));
  // From the outside in, the links are "outer", kUnavailable, "inner", the kNotFound code and the
  // sentinel, so Code() stops at the second.
  Error wrapped = Wrap(Wrap(coded, "inner").WithCode(StatusCode::kUnavailable), "outer");
  EXPECT_EQ(wrapped.Code(), StatusCode::kUnavailable);  // the outermost code wins
  EXPECT_EQ(Wrap(coded, "x").Code(), StatusCode::kNotFound);
  EXPECT_FALSE(kNotFound.Code().has_value());

  EXPECT_FALSE(wrapped.IsUser());
  EXPECT_TRUE(Wrap(UserError("bad input"), "handle").IsUser());

  Error with_detail = Wrap(Error("invalid").WithPayload(std::make_shared<Detail>("Name")), "validate");
  ASSERT_NE(with_detail.As<Detail>(), nullptr);
  EXPECT_EQ(with_detail.As<Detail>()->field, "Name");
  EXPECT_EQ(kNotFound.As<Detail>(), nullptr);
}

TEST(ErrorTest, StatusCodeNames) {
  EXPECT_EQ(StatusCodeName(StatusCode::kUnavailable), "Unavailable");
  EXPECT_EQ(StatusCodeName(StatusCode::kCanceled), "Canceled");
  // The enum's underlying type is fixed as int, so holding 99 is well defined and reaches the
  // fallback name.
  EXPECT_EQ(StatusCodeName(static_cast<StatusCode>(99)), "Unknown");
}

TEST(ErrorTest, WrapTextKeepsItsOwnWholeTextAndTheCause) {
  const Error sentinel("invalid object ID");
  const Error err = WrapText(sentinel, "invalid object ID: \"xyz\"");
  EXPECT_EQ(err.Text(), "invalid object ID: \"xyz\"");
  EXPECT_TRUE(Is(err, sentinel));
  // The code link has no text, so Text() passes over it, appends the whole text and stops before
  // the sentinel's.
  const Error outer = Wrap(err.WithCode(StatusCode::kInvalidArgument), "parse");
  EXPECT_EQ(outer.Text(), "parse: invalid object ID: \"xyz\"");
  EXPECT_TRUE(Is(outer, sentinel));
}

}  // namespace
}  // namespace base
