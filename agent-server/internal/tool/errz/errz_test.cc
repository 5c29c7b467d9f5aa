/*
 * Checks the error helpers through table cases and small fakes. The first test feeds the optional
 * form of the context check, which hands any error it holds to the plain form. The closing test
 * then runs several clean-up steps against one error slot and shows that only the first failure
 * stays. The last test builds user errors and reads them back through an outer wrap, as a caller
 * higher up would.
 */
#include "agent-server/internal/tool/errz/errz.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace agent_server::tool::errz {
namespace {

TEST(ContextDoneTest, Cases) {
  struct Case {
    std::string_view name;
    std::optional<base::Error> err;
    bool want;
  };
  // The deep case wraps the deadline error three times and sets a status code midway, and it must
  // still be recognised. The case with the same text shows the opposite: matching goes by which
  // error it is, so a fresh error reading "context canceled" does not count.
  const Case kCases[] = {
      {"none", std::nullopt, false},
      {"canceled", base::kCanceled, true},
      {"deadline", base::kDeadlineExceeded, true},
      {"deadline_deep",
       base::Wrap(base::Wrap(base::Wrap(base::kDeadlineExceeded, "c"), "b").WithCode(base::StatusCode::kUnknown), "a"),
       true},
      {"same_text_other_error", base::Error("context canceled"), false},
      {"other", base::Wrap(base::Error("boom"), "x"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContextDone(c.err), c.want);
  }
}

// Returns a preset result and counts its calls, so a test can tell a closer that was skipped from
// one whose error was dropped.
struct FakeCloser {
  base::Result<void> result;
  int closed = 0;
  base::Result<void> Close() {
    ++closed;
    return result;
  }
};

TEST(SafeCloseTest, KeepsTheFirstError) {
  const base::Error earlier("earlier");
  const base::Error close_err("close failed");

  std::optional<base::Error> slot;
  SafeClose(static_cast<FakeCloser*>(nullptr), slot);
  EXPECT_FALSE(slot.has_value()) << "an absent closer leaves the slot alone";

  FakeCloser failing{base::Fail(close_err)};
  SafeClose(&failing, slot);
  EXPECT_EQ(failing.closed, 1);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->SameAs(close_err));

  // The slot is already taken here. The closer must still run, hence the count of 1, but its error
  // is dropped in favour of the earlier one.
  std::optional<base::Error> with_earlier = earlier;
  FakeCloser failing2{base::Fail(close_err)};
  SafeClose(&failing2, with_earlier);
  EXPECT_EQ(failing2.closed, 1);
  EXPECT_TRUE(with_earlier->SameAs(earlier));

  base::Result<void> result_slot = base::Ok();
  FakeCloser ok{base::Ok()};
  SafeClose(&ok, result_slot);
  EXPECT_TRUE(result_slot.has_value());
  // The slot is still a success after the clean close, so this failure fills it; the one after it
  // finds the slot taken and is lost.
  SafeCall([&] { return base::Result<void>(base::Fail(close_err)); }, result_slot);
  ASSERT_FALSE(result_slot.has_value());
  EXPECT_TRUE(result_slot.error().SameAs(close_err));
  SafeCall([] { return base::Result<void>(base::Fail("later")); }, result_slot);
  EXPECT_TRUE(result_slot.error().SameAs(close_err));
}

TEST(UserErrorTest, TextRules) {
  const base::Error cause("file is too large");
  struct Case {
    std::string_view name;
    std::string message;
    std::optional<base::Error> cause;
    std::string_view want;
  };
  const Case kCases[] = {
      {"message_only", "config file missing", std::nullopt, "config file missing"},
      {"cause_only", "", cause, "file is too large"},
      {"both", "manifest", cause, "manifest: file is too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = NewUserErrorWithCause(c.message, c.cause);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(IsUserError(err));
    EXPECT_TRUE(IsUserError(base::Wrap(err, "outer")));
    // The payload is looked up on a wrapped error, but its text has no "outer" prefix: for the
    // "both" case it stays "manifest: file is too large".
    const UserError* details = base::Wrap(err, "outer").As<UserError>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->Message, c.message);
    EXPECT_EQ(details->Error(), c.want);
    EXPECT_EQ(details->Unwrap() != nullptr, c.cause.has_value());
    EXPECT_EQ(base::Is(err, cause), c.cause.has_value()) << "the cause is found through the wrap chain";
  }
  EXPECT_FALSE(IsUserError(base::Error("plain")));
}

}  // namespace
}  // namespace agent_server::tool::errz
