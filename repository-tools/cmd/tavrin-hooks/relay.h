#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"

// The pieces of the hook relay that do not talk to the storage service themselves.
namespace repository_tools::cmd::tavrin_hooks {

// What the relay reads from any hook response.
struct HookResponse {
  std::optional<int32_t> exit_status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The next response; `base::kEof` when the service ended the call normally.
using RecvFunc = std::function<base::Result<HookResponse>()>;

// Copies the response stream to `out` and `err` (each response's standard error before its standard output,
// written as it arrives) and returns the last exit status the service reported (0 when none). A failed
// receive or write ends it with that error. `sender_result` is looked at once the stream ended, without
// waiting: a sender that already failed fails the relay with "stdin send error: ...".
base::Result<int32_t> Handler(const RecvFunc& recv, base::Writer& out, base::Writer& err,
                              const std::function<std::optional<base::Error>()>& sender_result);

// Reads a descriptor it does not own in blocks, and stops blocking when `Cancel` is called from another
// task (then reads fail with `base::kEof`-free error "read cancelled"). Thread-safe for one reader and any
// cancellers.
class CancellableFdReader : public base::Reader {
 public:
  explicit CancellableFdReader(int fd);
  ~CancellableFdReader() override;
  CancellableFdReader(const CancellableFdReader&) = delete;
  CancellableFdReader& operator=(const CancellableFdReader&) = delete;

  base::IoResult Read(std::span<char> buf) override;
  void Cancel();

 private:
  const int fd_;
  int wake_[2] = {-1, -1};
};

// Runs a hook's stdin sender as a task of its own: `send_all` copies standard input into the stream and
// half-closes it. Its result is posted once, into a slot the relay peeks at. The destructor cancels the read of
// standard input through `cancel` and joins the task, so it must run before the stream goes.
class StdinSender {
 public:
  StdinSender(std::function<base::Result<void>()> send_all, std::function<void()> cancel);
  ~StdinSender();
  StdinSender(const StdinSender&) = delete;
  StdinSender& operator=(const StdinSender&) = delete;

  // The sender's error if it has finished with one; nothing while it runs or after a success.
  std::optional<base::Error> PeekError() const;

 private:
  std::function<void()> cancel_;
  mutable base::Mutex mu_;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<base::Error> err_ ABSL_GUARDED_BY(mu_);
  // Last: joined before the state above goes.
  std::jthread task_;
};

// Undoes the shell quoting of an object filter: "--filter='x'" becomes "--filter=x" with every "'\!'" turned
// into "!" and then every "'\''" into "'". Any other argument, including "--filter='" with no closing quote of
// its own, is returned unchanged.
std::string FixFilterQuoteBug(std::string_view arg);

// The push options of GIT_PUSH_OPTION_COUNT and GIT_PUSH_OPTION_<i> in `env` ("NAME=value" entries); none when
// the count is unset, not a decimal integer, or not positive. An unset option is empty.
std::vector<std::string> GitPushOptions(const std::vector<std::string>& env);

// "[a b c]": a list as the relay's messages print it.
std::string FormatList(const std::vector<std::string>& list);

}  // namespace repository_tools::cmd::tavrin_hooks
