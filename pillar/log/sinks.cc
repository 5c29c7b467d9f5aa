#include "pillar/log/sinks.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "pillar/log/json_encoder.h"

namespace pillar::log {

namespace {

// How long one record waits for a non-blocking descriptor that is full.
constexpr auto kWriteWait = std::chrono::seconds(2);

}  // namespace

void FdSink::Write(std::string_view record) {
  base::MutexLock lock(&mu_);
  std::string joined;
  if (cut_record_) {
    // The last record was cut short: end its line so that this one starts on a line of its own.
    joined.reserve(record.size() + 1);
    joined += '\n';
    joined += record;
    record = joined;
  }
  const size_t size = record.size();
  // A reader that stalled a whole wait before gets no more waits until a record goes through, so a stuck
  // reader costs each entry nothing rather than the wait.
  const auto deadline = std::chrono::steady_clock::now() + (stalled_ ? std::chrono::seconds(0) : kWriteWait);
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n >= 0) {
      record.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // A non-blocking descriptor that is full: wait until it takes more, within the bound.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stalled_ = true;
      break;
    }
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  if (record.empty()) stalled_ = false;
  // A record that could not be finished is dropped; what was written of it becomes a line of its own.
  const size_t written = size - record.size();
  const size_t line_end = joined.empty() ? 0 : 1;
  if (record.empty() || written == line_end) {
    cut_record_ = false;
  } else if (written > line_end) {
    cut_record_ = true;
  }
}

namespace {

const std::shared_ptr<FdSink>& StderrSink() {
  static const auto& sink = *new std::shared_ptr<FdSink>(std::make_shared<FdSink>(STDERR_FILENO));
  return sink;
}

}  // namespace

std::shared_ptr<Sink> FdSink::Stderr() { return StderrSink(); }

void FdSink::HoldStderr(const std::function<void()>& fn) {
  FdSink& sink = *StderrSink();
  base::MutexLock lock(&sink.mu_);
  fn();
}

void TestSink::Write(std::string_view record) {
  base::MutexLock lock(&mu_);
  text_.append(record);
}

std::vector<std::string> TestSink::Lines() const {
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

std::string TestSink::Text() const {
  base::MutexLock lock(&mu_);
  return text_;
}

Logger NewTestLogger(std::shared_ptr<TestSink> sink, Level level) {
  return Logger(level, std::make_shared<JsonEncoder>(JsonEncoder::Options{.time = false}), std::move(sink));
}

}  // namespace pillar::log
