/*
 * Configures a settable logger from a list of options and keeps its log file usable across
 * rotation. Initialize lets the options edit one config in order, opens the file if one was named,
 * then installs encoder, level and output on the logger. A hang-up signal travels from the handler
 * through a pipe to a thread for that file, which reopens it; the sink's mutex keeps reopening,
 * writing and closing apart. The returned closer stops that thread before it closes the file.
 */
#include "pillar/log/initialize.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "pillar/log/json_encoder.h"
#include "pillar/log/sinks.h"
#include "pillar/log/std_logger.h"
#include "pillar/log/text_encoder.h"

namespace pillar::log {

namespace {

// O_APPEND puts each write at the file's current end, and without O_TRUNC a restart or reopen
// keeps what an existing file holds.
constexpr int kFileFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kFileMode = 0644;

// One sink shared by the whole process and never destroyed, so it can still be written to during
// exit.
const std::shared_ptr<Sink>& StdoutSink() {
  static const auto& sink = *new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO));
  return sink;
}

// CLICOLOR_FORCE set to anything but "0" wins; otherwise colors are on unless CLICOLOR is "0".
// With neither set the answer is true.
bool ColorsWanted() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && std::string_view(force) != "0") return true;
  const char* color = std::getenv("CLICOLOR");
  return color == nullptr || std::string_view(color) != "0";
}

// The write ends of the listeners' pipes, plus one (0: a free slot). The signal handler reads them, so they
// are plain atomics in static storage.
constexpr int kMaxListeners = 16;
std::array<std::atomic<int>, kMaxListeners> hangup_pipes{};

// Runs in signal context, so it only loads atomics and calls write. That write may change errno,
// which the interrupted code may be about to read, hence the save and restore.
void OnHangup(int) {
  const int saved = errno;
  for (std::atomic<int>& slot : hangup_pipes) {
    const int v = slot.load(std::memory_order_relaxed);
    if (v == 0) continue;
    const char byte = 1;
    // A full pipe means a reopen is pending already: this hang-up joins it.
    [[maybe_unused]] ssize_t n = ::write(v - 1, &byte, 1);
  }
  errno = saved;
}

// Reopens a log file on every SIGHUP until it is stopped.
class HangupListener {
 public:
  // The file is shared with the thread, but `logger` is a bare pointer and must outlive the
  // listener.
  static base::Result<std::unique_ptr<HangupListener>> Start(std::shared_ptr<ReopenableFileSink> file,
                                                             SettableLogger* logger) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe: " + base::ErrnoText(errno));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // The search claims the slot as it finds it: the exchange succeeds only on a 0, so two
    // concurrent starts can't take the same one. Write end 7 is stored as 8, and the handler
    // subtracts the one again.
    auto slot = std::find_if(hangup_pipes.begin(), hangup_pipes.end(), [&](std::atomic<int>& s) {
      int expected = 0;
      return s.compare_exchange_strong(expected, fds[1] + 1);
    });
    if (slot == hangup_pipes.end()) {
      ::close(fds[0]);
      ::close(fds[1]);
      return base::Fail("too many log files reopened on SIGHUP");
    }
    // The handler is installed once and stays. After the last listener has gone it finds only free
    // slots, and a hang-up does nothing instead of ending the process.
    static std::once_flag installed;
    std::call_once(installed, [] {
      struct sigaction sa {};
      sa.sa_handler = OnHangup;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGHUP, &sa, nullptr);
    });
    return std::unique_ptr<HangupListener>(new HangupListener(std::move(file), logger, &*slot, fds[0], fds[1]));
  }

  // Stops listening: the thread ends once it has finished a reopen it may be in.
  ~HangupListener() {
    // Free the slot before closing the pipe, so that a later signal doesn't write to a descriptor
    // number already reused. Closing the write end then makes the thread's blocked read return 0;
    // without it the join would wait forever.
    slot_->store(0);
    ::close(write_end_);
    thread_.join();
  }

 private:
  // The thread captures values rather than `this`, and it alone closes the read end, after its
  // loop is over.
  HangupListener(std::shared_ptr<ReopenableFileSink> file, SettableLogger* logger, std::atomic<int>* slot,
                 int read_end, int write_end)
      : slot_(slot), write_end_(write_end), thread_([file = std::move(file), logger, read_end] {
          base::SetThreadName("log-reopen");
          Listen(*file, *logger, read_end);
          ::close(read_end);
        }) {}

  static void Listen(ReopenableFileSink& file, SettableLogger& logger, int read_end) {
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(read_end, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      // Closed: the listener is being stopped.
      if (n <= 0) return;
      // Hang-ups that came together make one reopen.
      pollfd p{.fd = read_end, .events = POLLIN, .revents = 0};
      // The read end is blocking, so poll with a zero timeout checks for data first. Three quick
      // hang-ups leave three bytes, which are drained here or by the read above, and the file is
      // reopened once.
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && ::read(read_end, buf, sizeof(buf)) > 0) {
      }
      // Logged before the reopen, so a logger writing to this file puts the line in the old one.
      logger.Get().Info("Reopening log file on signal",
                        {Field::String("signal", "hangup"), Field::String("path", file.Path())});
      // After a failed reopen the sink has no descriptor and drops records, so the error is not
      // sent through the logger.
      if (auto r = file.Reopen(); !r) {
        PrintStd(fmt::format("Unable to reopen log file '{}' after hangup. Error {}", file.Path(), r.error().Text()));
      }
    }
  }

  std::atomic<int>* const slot_;
  const int write_end_;
  std::thread thread_;
};

template <class T>
std::string Number(T v) {
  return fmt::format("{}", v);
}

// The last of the entry's fields named `key`.
const Field* FindField(const Entry& entry, std::string_view key) {
  for (auto it = entry.fields.rbegin(); it != entry.fields.rend(); ++it) {
    if (it->Key() == key && it->GetKind() != Field::Kind::kSkip) return &*it;
  }
  // The logger's own fields count only when the entry itself has none of that name.
  for (auto it = entry.logger_fields.rbegin(); it != entry.logger_fields.rend(); ++it) {
    if (it->Key() == key && it->GetKind() != Field::Kind::kSkip) return &*it;
  }
  return nullptr;
}

// `missing` stands in for an absent field only; a field present with an empty value stays empty.
std::string TextOf(const Entry& entry, std::string_view key, std::string_view missing) {
  const Field* f = FindField(entry, key);
  if (f == nullptr) return std::string(missing);
  switch (f->GetKind()) {
    case Field::Kind::kString:
    case Field::Kind::kError:
    case Field::Kind::kBytes:
      return f->StringValue();
    case Field::Kind::kInt64:
      return Number(f->Int64Value());
    case Field::Kind::kUint64:
      return Number(f->Uint64Value());
    case Field::Kind::kBool:
      return f->BoolValue() ? "true" : "false";
    case Field::Kind::kFloat64:
      return Number(f->Float64Value());
    case Field::Kind::kDuration:
      return base::FormatDuration(f->DurationValue());
    case Field::Kind::kSkip:
      break;
  }
  return std::string(missing);
}

// An absent field and one that isn't numeric both give 0, even the string "200". Fractions are cut
// off: a duration of 1900 microseconds gives 1 millisecond.
int64_t NumberOf(const Entry& entry, std::string_view key) {
  const Field* f = FindField(entry, key);
  if (f == nullptr) return 0;
  switch (f->GetKind()) {
    case Field::Kind::kInt64:
      return f->Int64Value();
    case Field::Kind::kUint64:
      return static_cast<int64_t>(f->Uint64Value());
    case Field::Kind::kFloat64:
      return static_cast<int64_t>(f->Float64Value());
    case Field::Kind::kDuration:
      return std::chrono::duration_cast<std::chrono::milliseconds>(f->DurationValue()).count();
    default:
      return 0;
  }
}

}  // namespace

base::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // Taking unsigned char matters: tolower is undefined for the negative values a plain char can
  // have.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The tools' logs have no levels beyond these five: a panic is fatal, tracing is debugging.
  if (lower == "panic" || lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug" || lower == "trace") return Level::kDebug;
  return base::Fail("not a valid log level: " + base::Quote(name));
}

// An unknown name leaves the formatter chosen so far in place and adds a warning, which Initialize
// logs once the logger is set up.
LoggerOption WithFormatter(std::string name) {
  return [name = std::move(name)](LoggerConfig& cfg) {
    if (name == "json") {
      cfg.formatter = std::make_shared<SortedJsonEncoder>();
    } else if (name == "text") {
      cfg.formatter = std::make_shared<TextEncoder>();
    } else if (name == "color") {
      cfg.formatter = std::make_shared<TextEncoder>(TimeLayout::kRfc3339Local, ColorsWanted());
    } else if (name == "combined") {
      cfg.formatter = std::make_shared<CombinedAccessLogEncoder>();
    } else {
      cfg.warnings.push_back("unknown logging format " + name + ", ignoring option");
    }
  };
}

LoggerOption WithLogLevel(std::string name) {
  return [name = std::move(name)](LoggerConfig& cfg) {
    auto level = ParseLevel(name);
    if (!level) {
      cfg.warnings.push_back("unknown log level, ignoring option: " + level.error().Text());
      return;
    }
    cfg.level = *level;
  };
}

LoggerOption WithOutputName(std::string name) {
  return [name = std::move(name)](LoggerConfig& cfg) {
    if (name == "stderr") {
      cfg.writer = FdSink::Stderr();
    } else if (name == "stdout") {
      cfg.writer = StdoutSink();
    } else {
      // A null writer tells Initialize to open `output_path`. A later option naming a standard
      // stream sets the writer again, and the path is then ignored.
      cfg.writer = nullptr;
      cfg.output_path = name;
    }
  };
}

base::Result<void> LogCloser::Close() {
  if (!close_) return base::Ok();
  // Emptied before the call, so a second Close returns Ok without running it again, even if the
  // first failed. A moved-from function isn't guaranteed to be empty, hence the explicit null.
  auto close = std::move(close_);
  close_ = nullptr;
  return close();
}

base::Result<LogCloser> Initialize(const std::vector<LoggerOption>& options) {
  LoggerConfig cfg;
  cfg.formatter = std::make_shared<TextEncoder>();
  cfg.writer = StdoutSink();
  // Later options override earlier ones, and these defaults hold where none applies.
  for (const LoggerOption& option : options) option(cfg);

  std::shared_ptr<Sink> output = cfg.writer;
  LogCloser closer;
  if (!output) {
    auto file = ReopenableFileSink::Open(cfg.output_path);
    if (!file) return base::Fail(file.error());
    auto listener = HangupListener::Start(*file, cfg.logger);
    if (!listener) return base::Fail(listener.error());
    // Resetting the listener joins its thread, so no reopen is in progress when the file closes. A
    // shared pointer keeps the lambda copyable.
    closer = LogCloser([file = *file, listener = std::shared_ptr<HangupListener>(std::move(*listener))]() mutable {
      listener.reset();
      return file->Close();
    });
    output = *file;
  }
  // Reached only once the file and its listener are up: a failure above returns with the logger's
  // settings untouched.
  cfg.logger->SetEncoder(cfg.formatter);
  cfg.logger->SetLevel(cfg.level);
  cfg.logger->SetOutput(std::move(output));
  // Fetched after the settings above, so the warnings use the new format and output.
  const Logger logger = cfg.logger->Get();
  for (const std::string& warning : cfg.warnings) logger.Warn(warning);
  return closer;
}

// Appends one line built from named fields alone; level and message are left out. Without a host
// it writes "-", and missing numbers become 0.
void CombinedAccessLogEncoder::Encode(const Entry& entry, std::string& out) const {
  const time_t t = std::chrono::system_clock::to_time_t(clock_());
  struct tm tm {};
  localtime_r(&t, &tm);
  char when[64];
  const size_t n = strftime(when, sizeof(when), "%Y/%m/%d:%H:%M:%S %z", &tm);
  const std::string request =
      TextOf(entry, "method", "") + " " + TextOf(entry, "uri", "") + " " + TextOf(entry, "proto", "");
  out += fmt::format("{} {} - - [{}] {} {} {} {} {} {}\n", TextOf(entry, "host", "-"), TextOf(entry, "remote_ip", ""),
                     std::string_view(when, n), base::Quote(request), NumberOf(entry, "status"),
                     NumberOf(entry, "written_bytes"), base::Quote(TextOf(entry, "referrer", "")),
                     base::Quote(TextOf(entry, "user_agent", "")), NumberOf(entry, "duration_ms"));
}

base::Result<std::shared_ptr<ReopenableFileSink>> ReopenableFileSink::Open(std::string path) {
  const int fd = ::open(path.c_str(), kFileFlags, kFileMode);
  if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  return std::shared_ptr<ReopenableFileSink>(new ReopenableFileSink(std::move(path), fd));
}

ReopenableFileSink::~ReopenableFileSink() { (void)Close(); }

// The lock covers the whole record, so records of different threads don't mix and a reopen can't
// split one across two files. If write takes 60 of 100 bytes, the loop sends the other 40. An
// error drops the rest.
void ReopenableFileSink::Write(std::string_view record) {
  base::MutexLock lock(&mu_);
  while (fd_ >= 0 && !record.empty()) {
    const ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    record.remove_prefix(static_cast<size_t>(n));
  }
}

base::Result<void> ReopenableFileSink::Reopen() {
  base::MutexLock lock(&mu_);
  // A closed sink stays closed. A sink whose last reopen failed also has no descriptor, but
  // `closed_` is false there, so the next hang-up tries again.
  if (closed_) return base::Ok();
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), kFileFlags, kFileMode);
  if (fd_ < 0) return base::Fail("open " + path_ + ": " + base::ErrnoText(errno));
  return base::Ok();
}

base::Result<void> ReopenableFileSink::Close() {
  base::MutexLock lock(&mu_);
  closed_ = true;
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  // Cleared before the close, so even a failing one isn't repeated on a number that may by then
  // belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail("close " + path_ + ": " + base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace pillar::log
