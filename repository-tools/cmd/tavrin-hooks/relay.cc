/*
 * Holds the parts of the hook relay that do not depend on a particular hook. Handler runs on the
 * calling thread and copies responses to the local outputs, while StdinSender runs the input copy
 * on a second thread. The two meet only in PeekError, under a mutex. CancellableFdReader lets that
 * second thread be stopped while it waits for input, and the remaining functions deal with
 * arguments and environment variables.
 */
#include "repository-tools/cmd/tavrin-hooks/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/thread_name.h"
#include "repository-tools/internal/git/hooks_payload.h"

namespace repository_tools::cmd::tavrin_hooks {

namespace {

base::Result<void> WriteAll(base::Writer& w, const std::string& bytes) {
  base::IoResult r = w.Write(std::span<const char>(bytes.data(), bytes.size()));
  if (r.err) return base::Fail(*r.err);
  return base::Ok();
}

// Scans from left to right and does not search inserted text again. from must not be empty, or the
// loop would never advance.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

// Returns the last exit status received, or 0 if none came. The sender is asked for its error only
// after a normal end of stream, so a receive or write failure takes precedence.
base::Result<int32_t> Handler(const RecvFunc& recv, base::Writer& out, base::Writer& err,
                              const std::function<std::optional<base::Error>()>& sender_result) {
  int32_t exit_status = 0;
  while (true) {
    base::Result<HookResponse> resp = recv();
    if (!resp) {
      if (base::Is(resp.error(), base::kEof)) break;
      return base::Fail(resp.error());
    }
    if (resp->exit_status) exit_status = *resp->exit_status;
    // Standard error first: git shows it to the user, and a failing hook's reason must not be lost behind
    // its output.
    if (!resp->stderr_bytes.empty()) {
      if (auto r = WriteAll(err, resp->stderr_bytes); !r) return base::Fail(r.error());
    }
    if (!resp->stdout_bytes.empty()) {
      if (auto r = WriteAll(out, resp->stdout_bytes); !r) return base::Fail(r.error());
    }
  }
  if (std::optional<base::Error> e = sender_result()) return base::Fail(base::Wrap(*e, "stdin send error"));
  return exit_status;
}

CancellableFdReader::CancellableFdReader(int fd) : fd_(fd) {
  // Without the pipe, reads still work but Cancel has no effect; -1 marks that state.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

CancellableFdReader::~CancellableFdReader() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

// The byte is never read back, so cancellation is permanent: later reads fail as well.
void CancellableFdReader::Cancel() {
  if (wake_[1] < 0) return;
  char c = 1;
  // A full pipe already wakes the reader.
  (void)!::write(wake_[1], &c, 1);
}

base::IoResult CancellableFdReader::Read(std::span<char> buf) {
  while (true) {
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN}, {.fd = wake_[0], .events = POLLIN}};
    // Waits without a time limit on the input and, if it exists, the wake pipe.
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, base::Error(std::string("poll standard input: ") + ::strerror(errno))};
    }
    // Tested before the input, so cancellation wins when both are ready.
    if (wake_[0] >= 0 && fds[1].revents != 0) return {0, base::Error("read cancelled")};
    // Any event counts, not just POLLIN: a hang-up must reach read, which then returns 0 and is
    // reported as the end of input.
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, base::Error(std::string("read standard input: ") + ::strerror(errno))};
    }
    if (got == 0) return {0, base::kEof};
    return {static_cast<size_t>(got), std::nullopt};
  }
}

StdinSender::StdinSender(std::function<base::Result<void>()> send_all, std::function<void()> cancel)
    : cancel_(std::move(cancel)) {
  // The thread starts in the constructor's body, after the members it uses are initialised. It
  // captures this, so the object must stay where it is.
  task_ = std::jthread([this, send_all = std::move(send_all)] {
    base::SetThreadName("hook-stdin");
    base::Result<void> r = send_all();
    base::MutexLock lock(&mu_);
    done_ = true;
    if (!r) err_ = r.error();
  });
}

StdinSender::~StdinSender() {
  // Cancelling must come before the join, which could otherwise wait for input that never arrives.
  cancel_();
  if (task_.joinable()) task_.join();
}

// Does not wait. An empty result means either that sending still runs or that it ended well.
std::optional<base::Error> StdinSender::PeekError() const {
  base::MutexLock lock(&mu_);
  if (!done_) return std::nullopt;
  return err_;
}

// Undoes shell quoting around a filter value: --filter='blob:none' becomes --filter=blob:none.
// Other arguments are returned unchanged.
std::string FixFilterQuoteBug(std::string_view arg) {
  static constexpr std::string_view kPrefix = "--filter='";
  // The closing quote must be a character of its own: "--filter='" alone holds no quoted value.
  if (arg.size() <= kPrefix.size() || arg.substr(0, kPrefix.size()) != kPrefix || arg.back() != '\'') {
    return std::string(arg);
  }
  std::string value(arg.substr(kPrefix.size(), arg.size() - kPrefix.size() - 1));
  value = ReplaceAll(value, "'\\!'", "!");
  // Turns a quoted apostrophe back into a plain one, so a'\''b becomes a'b.
  value = ReplaceAll(value, "'\\''", "'");
  std::string fixed = "--filter=";
  fixed += value;
  return fixed;
}

std::vector<std::string> GitPushOptions(const std::vector<std::string>& env) {
  std::optional<std::string> count_text = git::LookupEnv(env, "GIT_PUSH_OPTION_COUNT");
  if (!count_text) return {};
  // A signed decimal integer, nothing else.
  std::string_view t = *count_text;
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t count = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), count);
  // Trailing characters, as in "2x", void the whole count and give no options.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return {};
  std::vector<std::string> options;
  for (int64_t i = 0; i < count; ++i) {
    // A count of 2 reads GIT_PUSH_OPTION_0 and GIT_PUSH_OPTION_1. A missing variable becomes an
    // empty option, which keeps the later ones in their positions.
    options.push_back(git::LookupEnv(env, "GIT_PUSH_OPTION_" + std::to_string(i)).value_or(""));
  }
  return options;
}

// Joins without quoting: a and b give [a b], and an empty list gives [].
std::string FormatList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

}  // namespace repository_tools::cmd::tavrin_hooks
