/*
 * Checks the conversions in both directions: the text of a status error, the code and message sent
 * for own, wrapped and plain errors, the survival of details, and the rule that a wrapper is not
 * itself a status.
 */
#include "pillar/rpc/status.h"

#include <gtest/gtest.h>

namespace pillar::rpc {
namespace {

TEST(StatusTest, StatusErrorText) {
  base::Error err = NewStatusError(base::StatusCode::kUnavailable, "gRPC send failed");
  EXPECT_EQ(err.Text(), "rpc error: code = Unavailable desc = gRPC send failed");
  EXPECT_EQ(err.Code(), base::StatusCode::kUnavailable);
  EXPECT_TRUE(IsStatusError(err));
}

TEST(StatusTest, ToGrpcStatusTable) {
  struct Case {
    const char* name;
    base::Error err;
    grpc::StatusCode want_code;
    std::string want_message;
  };
  // The first and third rows show the difference in the message: a status sends its bare message,
  // while a wrapper sends its prefix and the full rpc error text.
  const Case cases[] = {
      {"own status keeps its message", NewStatusError(base::StatusCode::kNotFound, "no such agent"),
       grpc::StatusCode::NOT_FOUND, "no such agent"},
      {"base status error", base::StatusError(base::StatusCode::kPermissionDenied, "forbidden"),
       grpc::StatusCode::PERMISSION_DENIED, "forbidden"},
      {"wrapped status keeps the code and the whole text",
       base::Wrap(NewStatusError(base::StatusCode::kCanceled, "context canceled"), "ostrel RecvMsg()"),
       grpc::StatusCode::CANCELLED, "ostrel RecvMsg(): rpc error: code = Canceled desc = context canceled"},
      {"plain error is unknown", base::Error("boom"), grpc::StatusCode::UNKNOWN, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = ToGrpcStatus(c.err);
    EXPECT_EQ(st.error_code(), c.want_code);
    EXPECT_EQ(st.error_message(), c.want_message);
  }
}

TEST(StatusTest, RoundTripKeepsDetails) {
  // Details are serialized bytes, so the string is built with an explicit length and compared
  // whole.
  grpc::Status in(grpc::StatusCode::FAILED_PRECONDITION, "msg", std::string("\x08\x09", 2));
  grpc::Status out = ToGrpcStatus(FromGrpcStatus(in));
  EXPECT_EQ(out.error_code(), in.error_code());
  EXPECT_EQ(out.error_message(), "msg");
  EXPECT_EQ(out.error_details(), std::string("\x08\x09", 2));
}

TEST(StatusTest, IsStatusErrorLooksOnlyAtTheValueItself) {
  base::Error status = NewStatusError(base::StatusCode::kCanceled, "x");
  EXPECT_TRUE(IsStatusError(status));
  EXPECT_TRUE(IsStatusError(base::StatusError(base::StatusCode::kInternal, "y")));
  // Wrapping keeps the code for `ToGrpcStatus`, but the code is then no longer the error's own.
  EXPECT_FALSE(IsStatusError(base::Wrap(status, "prefix")));
  EXPECT_FALSE(IsStatusError(base::Error("plain")));
}

}  // namespace
}  // namespace pillar::rpc
