/*
 * Drives the relay's stream copier, the standard input sender and the text helpers without a
 * storage service. The copier is fed a canned queue of results through its receive function, and
 * both of its output streams append to one shared log, so the order across the streams can be
 * checked as well as the content. The sender tests use real pipes, because cancelling has to
 * interrupt a blocking read of a descriptor.
 */
#include "repository-tools/cmd/tavrin-hooks/relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

namespace repository_tools::cmd::tavrin_hooks {
namespace {

// Records every write, in order, with the stream it went to.
class Recorder {
 public:
  class Stream : public base::Writer {
   public:
    Stream(Recorder& r, char name) : r_(r), name_(name) {}
    base::IoResult Write(std::span<const char> data) override {
      // A failed write takes no bytes and leaves no entry in the log.
      if (r_.fail_writes) return {0, base::Error("write /dev/stdout: broken pipe")};
      r_.log.push_back(std::string(1, name_) + ":" + std::string(data.data(), data.size()));
      return {data.size(), std::nullopt};
    }

   private:
    Recorder& r_;
    char name_;
  };
  // Both streams keep a reference to this recorder, so a copied recorder would still log into the
  // one it was copied from.
  Stream out{*this, 'O'};
  Stream err{*this, 'E'};
  std::vector<std::string> log;
  bool fail_writes = false;
};

// Hands out the results in order, then `kEof` on each further call, which the relay takes as a
// normal end. The queue is shared because std::function may copy its callable, and the copies must
// consume the same queue.
RecvFunc Responses(std::deque<base::Result<HookResponse>> responses) {
  auto queue = std::make_shared<std::deque<base::Result<HookResponse>>>(std::move(responses));
  return [queue]() -> base::Result<HookResponse> {
    if (queue->empty()) return base::Fail(base::kEof);
    base::Result<HookResponse> r = queue->front();
    queue->pop_front();
    return r;
  };
}

std::optional<base::Error> NoSenderError() { return std::nullopt; }

TEST(HandlerTest, WritesStderrFirstAndKeepsTheLastStatus) {
  Recorder rec;
  // Status 1 is replaced by the later 0, and the last response, which has no status, leaves that 0
  // standing.
  base::Result<int32_t> status = Handler(Responses({HookResponse{.exit_status = 1},
                                                    HookResponse{.stdout_bytes = "out", .stderr_bytes = "err"},
                                                    HookResponse{.exit_status = 0},
                                                    HookResponse{.stdout_bytes = "more"}}),
                                         rec.out, rec.err, NoSenderError);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"E:err", "O:out", "O:more"}));

  // Empty output must not reach the writers at all: a write of no bytes would show up in the log
  // as "O:" or "E:".
  Recorder none;
  EXPECT_EQ(Handler(Responses({}), none.out, none.err, NoSenderError).value(), 0);
  EXPECT_EQ(Handler(Responses({HookResponse{.exit_status = 3}}), none.out, none.err, NoSenderError).value(), 3);
  EXPECT_TRUE(none.log.empty());
}

TEST(HandlerTest, Failures) {
  Recorder rec;
  // Output that arrived before the failure stays written, and the receive error comes back without
  // a prefix.
  base::Result<int32_t> r = Handler(
      Responses({HookResponse{.stdout_bytes = "partial"}, base::Fail(base::Error("rpc error: code = Internal"))}),
      rec.out, rec.err, NoSenderError);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "rpc error: code = Internal");
  EXPECT_EQ(rec.log, std::vector<std::string>{"O:partial"});

  Recorder broken;
  broken.fail_writes = true;
  r = Handler(Responses({HookResponse{.stdout_bytes = "x"}}), broken.out, broken.err, NoSenderError);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write /dev/stdout: broken pipe");

  // The stream itself ends well with status 0, yet the sender's error decides the result.
  r = Handler(Responses({HookResponse{.exit_status = 0}}), rec.out, rec.err,
              [] { return std::optional<base::Error>(base::Error("read standard input: bad file descriptor")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "stdin send error: read standard input: bad file descriptor");
}

TEST(FixFilterQuoteBugTest, UndoesShellQuoting) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"--filter='blob:none'", "--filter=blob:none"},
      {R"(--filter='sparse:oid=a'\''b')", "--filter=sparse:oid=a'b"},
      {R"(--filter='a'\!'b')", "--filter=a!b"},
      {"--filter=blob:none", "--filter=blob:none"},
      {"--filter='x", "--filter='x"},
      {"--filter='", "--filter='"},
      {"--filter=''", "--filter="},
      {"--revs", "--revs"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(FixFilterQuoteBug(in), want) << in;
}

TEST(GitPushOptionsTest, CountAndValues) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // The count alone decides how many options come back: with 2 announced and only option 0 set,
  // the second is empty. A value keeps its own "=", as in "a=b".
  const Case kCases[] = {
      {{"GIT_PUSH_OPTION_COUNT=2", "GIT_PUSH_OPTION_0=ci.skip"}, {"ci.skip", ""}},
      {{"GIT_PUSH_OPTION_COUNT=x", "GIT_PUSH_OPTION_0=a"}, {}},
      {{"GIT_PUSH_OPTION_COUNT=0"}, {}},
      {{"GIT_PUSH_OPTION_COUNT=-1"}, {}},
      {{"GIT_PUSH_OPTION_0=a"}, {}},
      {{"GIT_PUSH_OPTION_COUNT=1", "GIT_PUSH_OPTION_0=a=b"}, {"a=b"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(GitPushOptions(c.env), c.want);
}

TEST(StdinSenderTest, CancellingUnblocksAReadOfStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CancellableFdReader in(fds[0]);
  {
    // Nothing is written to the pipe and its write end stays open, so only the cancel callback can
    // end the read. If cancelling failed to wake it, the join at the end of this block would hang.
    StdinSender sender(
        [&]() -> base::Result<void> {
          char buf[16];
          base::IoResult r = in.Read(buf);
          if (r.err) return base::Fail(*r.err);
          return base::Ok();
        },
        [&] { in.Cancel(); });
    // Holds whether the task has not started yet or already blocks in the read, since nothing
    // cancels it before the destructor.
    EXPECT_FALSE(sender.PeekError().has_value());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(StdinSenderTest, CopiesToTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  CancellableFdReader in(fds[0]);
  std::string got;
  {
    // Nothing to cancel: the input ends on its own, and the destructor's join waits for that.
    StdinSender sender(
        [&]() -> base::Result<void> {
          // Smaller than the input, so "abc" cannot arrive in a single read.
          char buf[2];
          while (true) {
            base::IoResult r = in.Read(buf);
            // The end of input arrives as an error value and has to be turned into success here.
            if (r.err) return base::Is(*r.err, base::kEof) ? base::Ok() : base::Fail(*r.err);
            got.append(buf, r.n);
          }
        },
        [] {});
  }
  // Reading `got` without a lock relies on the join at the end of the block above.
  EXPECT_EQ(got, "abc");
  ::close(fds[0]);
}

TEST(FormatListTest, Brackets) {
  EXPECT_EQ(FormatList({"tavrin-hooks"}), "[tavrin-hooks]");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

}  // namespace
}  // namespace repository_tools::cmd::tavrin_hooks
