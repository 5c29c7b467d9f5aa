#include "pillar/log/sinks.h"

#include <unistd.h>

#include <cerrno>

#include "pillar/log/json_encoder.h"

namespace pillar::log {

void FdSink::Write(std::string_view record) {
  base::MutexLock lock(&mu_);
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<Sink> FdSink::Stderr() {
  static const auto& sink = *new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO));
  return sink;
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
