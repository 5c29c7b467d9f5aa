/*
 * Starts child processes and follows them to their end. Command::New takes a spawn token, composes
 * the environment, opens the pipes, spawns the program in its own process group and starts threads
 * that copy its streams. Wait then closes and drains what is left, reaps the child, joins the
 * threads and reports exit status and resource usage to log, statistics and trace. Both work on
 * one State, which the callback for the end of the request holds too, so that callback can still
 * signal and reap the child after the caller has dropped its Command.
 */
#include "repository-tools/internal/command/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "pillar/metrics/metrics.h"
#include "pillar/tracing/env.h"
#include "pillar/tracing/tracer.h"
#include "repository-tools/internal/metadata/featureflag/featureflag.h"

extern char** environ;

namespace repository_tools::command {
namespace {

using pillar::log::Field;

// Waits for a spawn token shorter than this are not logged.
constexpr auto kLogDurationThreshold = std::chrono::milliseconds(5);

const featureflag::FeatureFlag kLogCommandStats{"log_command_stats", true};

// Loads the settings on the first call, so later changes to the environment have no effect. A
// value that does not parse ends the process with status 1 instead of falling back to a default.
const SpawnConfig& Config() {
  static const SpawnConfig& config = *[] {
    base::Result<SpawnConfig> c = LoadSpawnConfig([](const char* name) { return std::getenv(name); });
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().Text().c_str());
      std::exit(1);
    }
    return new SpawnConfig(*c);
  }();
  return config;
}

struct Metrics {
  std::shared_ptr<pillar::metrics::GaugeVec> running = std::make_shared<pillar::metrics::GaugeVec>(
      "tavrin_commands_running", "Total number of processes currently being executed");
  std::shared_ptr<pillar::metrics::CounterVec> spawn_timeouts =
      std::make_shared<pillar::metrics::CounterVec>("tavrin_spawn_timeouts_total", "Number of process spawn timeouts");
  prometheus::Gauge& Running() { return running->Family().Add({}); }
  prometheus::Counter& SpawnTimeouts() { return spawn_timeouts->Family().Add({}); }
};

Metrics& GetMetrics() {
  static Metrics& m = *[] {
    auto* m = new Metrics();
    (void)pillar::metrics::DefaultRegistry().Register(m->running);
    (void)pillar::metrics::DefaultRegistry().Register(m->spawn_timeouts);
    // A family shows no sample until a metric is added to it; these two calls create both at zero.
    m->Running();
    m->SpawnTimeouts();
    return m;
  }();
  return m;
}

// Registered when the program starts, so that a scrape before the first child already shows both at zero.
[[maybe_unused]] const bool kMetricsRegistered = (GetMetrics(), true);

// The queue of spawn tokens: at most `MaxParallel` children between taking a token and having started.
class SpawnTokens {
 public:
  // Success means the caller holds one token and must call Release exactly once. On failure
  // nothing is held.
  base::Result<void> Take(const base::Context& ctx) {
    const SpawnConfig& config = Config();
    const auto start = std::chrono::steady_clock::now();
    // Wakes the wait below when the request ends.
    base::DoneRegistration wake = ctx.OnDone([this] {
      // Signalling under the mutex keeps the wake-up from falling between the waiter's check of
      // ctx.Done() and its going to sleep, where it would be lost.
      base::MutexLock l(&mu_);
      changed_.SignalAll();
    });
    bool acquired = false;
    // Only a real wait is timed and logged: a token free at once, or none with no time to wait for one, is
    // not, however long the thread was kept from running meanwhile.
    bool waited = false;
    {
      base::MutexLock lock(&mu_);
      if (taken_ < config.MaxParallel) {
        ++taken_;
        acquired = true;
      } else if (config.Timeout > std::chrono::nanoseconds::zero()) {
        waited = true;
        // The wait also ends when the request does, so a true result alone does not mean a token
        // is free; hence the second test of taken_.
        if (changed_.WaitUntil(lock, base::TimeAfter(config.Timeout),
                               [&] { return taken_ < config.MaxParallel || ctx.Done(); }) &&
            taken_ < config.MaxParallel) {
          ++taken_;
          acquired = true;
        }
      }
    }
    wake.Stop();
    if (acquired) {
      if (waited) LogTime(ctx, start, "spawn token acquired");
      return base::Ok();
    }
    // Checked before the timeout is counted: a request that ended while queueing reports its own
    // error and leaves the timeout counter alone.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (waited) LogTime(ctx, start, "spawn token timeout");
    GetMetrics().SpawnTimeouts().Increment();
    return base::Fail("process spawn timed out after " + base::FormatDuration(config.Timeout));
  }

  // Wakes all waiters, and each checks again under the mutex. With a limit of 10 and three
  // waiters, taken_ drops to 9, the first one in sets it back to 10 and the others go on waiting.
  void Release() {
    base::MutexLock lock(&mu_);
    --taken_;
    changed_.SignalAll();
  }

 private:
  static void LogTime(const base::Context& ctx, std::chrono::steady_clock::time_point start, std::string_view msg) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited < kLogDurationThreshold) return;
    LoggerFromContext(ctx).Info(
        msg, {Field::Float64("spawn_queue_ms", std::chrono::duration<double, std::milli>(waited).count())});
  }

  base::Mutex mu_;
  base::CondVar changed_;
  // Tokens now held, between 0 and MaxParallel.
  int64_t taken_ ABSL_GUARDED_BY(mu_) = 0;
};

SpawnTokens& Tokens() {
  static auto& t = *new SpawnTokens();
  return t;
}

const pillar::tracing::EnvInjector& Injector() {
  static const auto& injector = *new pillar::tracing::EnvInjector(pillar::tracing::NewEnvInjector());
  return injector;
}

// New recognises this reader by its address and opens a pipe for Command::Write instead of copying
// from it.
class StdinSentinel : public base::Reader {
 public:
  base::IoResult Read(std::span<char>) override {
    return {.err = base::Error("stdin sentinel should not be read from")};
  }
};

// Gives {"sh", "-c", "ls"} as "[sh -c ls]". Nothing is quoted, so an argument with a space looks
// like two.
std::string FormatArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i == 0 ? "" : " ") + args[i];
  return out + "]";
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i == 0 ? "" : " ") + args[i];
  return out;
}

// The environment as execve sees it: one entry per name, the last one given.
std::vector<std::string> Dedup(const std::vector<std::string>& env) {
  // For A=1, B=2, A=3 the result is A=3, B=2: the name keeps its first position and takes its last
  // value. `seen` maps each name to its index in `out`.
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> seen;
  for (const std::string& e : env) {
    // Without a '=' the find gives npos and the whole entry counts as the name.
    const std::string name = e.substr(0, e.find('='));
    if (auto it = seen.find(name); it != seen.end()) {
      out[it->second] = e;
      continue;
    }
    seen.emplace(name, out.size());
    out.push_back(e);
  }
  return out;
}

// Resetting to -1 makes a second call harmless; closing the old number again could hit a
// descriptor opened since.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

base::Error Errno(std::string_view what, int err) { return base::Error(std::string(what) + ": " + base::ErrnoText(err)); }

// Copies a pipe into a writer until the pipe ends; the writer's failure is kept, the pipe still drained.
std::optional<base::Error> CopyFromFd(int fd, base::Writer& w) {
  std::array<char, 32 * 1024> buf;
  std::optional<base::Error> err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // An earlier failure of the writer takes precedence over a read error.
    if (n < 0) return err ? err : Errno("read", errno);
    if (n == 0) return err;
    // After a writer failure the loop goes on reading and drops the data. Otherwise the child
    // could block on a full pipe and not exit.
    if (!err) {
      base::IoResult r = w.Write(std::span<const char>(buf.data(), static_cast<size_t>(n)));
      if (r.err) err = r.err;
    }
  }
}

// Copies a reader into a pipe until the reader ends; a child that stopped reading is no failure.
std::optional<base::Error> CopyToFd(base::Reader& r, int fd) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    base::IoResult got = r.Read(buf);
    size_t off = 0;
    // A write to a pipe may take just part of the data, so the rest is offered again from `off`.
    while (off < got.n) {
      ssize_t n = ::write(fd, buf.data() + off, got.n - off);
      if (n < 0 && errno == EINTR) continue;
      // EPIPE arrives as an error here because New ignores SIGPIPE for the whole process.
      if (n < 0) return errno == EPIPE ? std::nullopt : std::optional<base::Error>(Errno("write", errno));
      off += static_cast<size_t>(n);
    }
    // Tested after the write loop, since a read may deliver its last bytes together with the end
    // or an error.
    if (got.err) return base::Is(*got.err, base::kEof) ? std::nullopt : got.err;
  }
}

const base::ContextKey<std::shared_ptr<Stats>> kStatsKey("command stats");
const base::ContextKey<pillar::log::Logger> kLoggerKey("command request logger");

}  // namespace

base::Result<SpawnConfig> LoadSpawnConfig(const std::function<const char*(const char*)>& getenv) {
  SpawnConfig c;
  const char* timeout = getenv("TAVRIN_COMMAND_SPAWN_TIMEOUT");
  // The default applies when the variable is unset; a variable set to nothing is parsed as it is
  // and fails.
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(timeout == nullptr ? "10s" : timeout);
  if (!d) return base::Fail(base::Wrap(d.error(), "TAVRIN_COMMAND_SPAWN_TIMEOUT"));
  c.Timeout = *d;
  const std::string_view max = getenv("TAVRIN_COMMAND_SPAWN_MAX_PARALLEL") == nullptr
                                   ? std::string_view("10")
                                   : std::string_view(getenv("TAVRIN_COMMAND_SPAWN_MAX_PARALLEL"));
  auto [end, ec] = std::from_chars(max.data(), max.data() + max.size(), c.MaxParallel);
  // The number must fill the whole text: for "10x" parsing stops at the x, so `end` falls short
  // and the value is refused. Values too large for int64_t set `ec`.
  if (max.empty() || ec != std::errc() || end != max.data() + max.size()) {
    return base::Fail("TAVRIN_COMMAND_SPAWN_MAX_PARALLEL: invalid integer " + base::Quote(max));
  }
  // Zero passes. It leaves no token to take, so each start then ends in the spawn timeout.
  if (c.MaxParallel < 0) return base::Fail("TAVRIN_COMMAND_SPAWN_MAX_PARALLEL: negative value " + std::string(max));
  return c;
}

// Matching is by exact case, which is why the proxy names with two accepted spellings are listed
// twice.
const std::vector<std::string_view> kExportedEnvVars = {
    "HOME",          "PATH",       "LD_LIBRARY_PATH", "TZ",         "GIT_TRACE",   "GIT_TRACE_PACK_ACCESS",
    "GIT_TRACE_PACKET", "GIT_TRACE_PERFORMANCE", "GIT_TRACE_SETUP", "all_proxy", "http_proxy", "HTTP_PROXY",
    "https_proxy",   "HTTPS_PROXY", "no_proxy",       "NO_PROXY",
};

std::vector<std::string> AllowedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    for (std::string_view name : kExportedEnvVars) {
      // The '=' must follow the name directly: "PATHX=1" begins with PATH but has 'X' at index 4.
      // The size test comes first so that the index exists; "PATH=" passes with its empty value.
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

StderrBuffer::StderrBuffer(size_t buf_limit, size_t line_limit, std::string sep)
    : buf_limit_(buf_limit), line_limit_(line_limit), line_sep_(std::move(sep)) {
  buf_.reserve(std::min<size_t>(line_limit, 4096));
}

base::Result<std::unique_ptr<StderrBuffer>> StderrBuffer::New(int64_t buf_limit, int64_t line_limit, std::string sep) {
  // Must come before the casts below, which would turn a negative limit into a huge one.
  if (buf_limit < 0 || line_limit < 0) return base::Fail("invalid limit");
  if (sep.empty()) sep = "\n";
  return std::unique_ptr<StderrBuffer>(
      new StderrBuffer(static_cast<size_t>(buf_limit), static_cast<size_t>(line_limit), std::move(sep)));
}

// Reports the full size even when bytes are dropped, so the copying thread sees no failure and
// keeps draining the pipe.
base::IoResult StderrBuffer::Write(std::span<const char> data) {
  const size_t total = data.size();
  if (buf_limit_ == 0 || line_limit_ == 0) return {.n = total};
  std::string_view in(data.data(), data.size());
  while (!in.empty() && buf_.size() < buf_limit_) {
    const size_t nl = in.find('\n');
    const std::string_view piece = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    // Space left in the line or in the buffer, whichever is smaller. With a line limit of 4096 and
    // 3000 bytes already in the line, another 3000 bytes get room for 1096; what follows up to the
    // line feed gets 0. The inner min keeps the unsigned subtraction from wrapping.
    const size_t room = std::min(line_limit_ - std::min(line_limit_, current_line_length_), buf_limit_ - buf_.size());
    buf_.append(piece.substr(0, std::min(room, piece.size())));
    if (nl != std::string_view::npos) {
      current_line_length_ = 0;
      // A separator is stored whole or not at all.
      if (buf_.size() + line_sep_.size() > buf_limit_) break;
      buf_.append(line_sep_);
    } else {
      // The line is still open, so its length carries over to the next Write.
      current_line_length_ += std::min(room, piece.size());
    }
  }
  return {.n = total};
}

void Stats::RecordSum(const std::string& name, int64_t value) {
  base::MutexLock lock(&mu_);
  registry_[name] += value;
}

// The first value of a name is stored as it is, even a negative one, rather than compared with
// zero.
void Stats::RecordMax(const std::string& name, int64_t value) {
  base::MutexLock lock(&mu_);
  auto it = registry_.find(name);
  if (it == registry_.end() || value >= it->second) registry_[name] = value;
}

// Returns a copy made under the lock, so the caller can read it while other children still record.
std::map<std::string, int64_t> Stats::Fields() const {
  base::MutexLock lock(&mu_);
  return registry_;
}

base::Context WithStats(const base::Context& ctx, std::shared_ptr<Stats> stats) {
  return base::WithValue(ctx, kStatsKey, std::move(stats));
}

// The pointer is borrowed from the shared pointer in the context; null when none was attached.
Stats* StatsFromContext(const base::Context& ctx) {
  const std::shared_ptr<Stats>* s = ctx.Value(kStatsKey);
  return s == nullptr ? nullptr : s->get();
}

base::Context WithLogger(const base::Context& ctx, pillar::log::Logger logger) {
  return base::WithValue(ctx, kLoggerKey, std::move(logger));
}

pillar::log::Logger LoggerFromContext(const base::Context& ctx) {
  const pillar::log::Logger* l = ctx.Value(kLoggerKey);
  return l == nullptr ? pillar::log::Logger::Nop() : *l;
}

base::Reader& SetupStdin() {
  static auto& sentinel = *new StdinSentinel();
  return sentinel;
}

const ExitError* AsExitError(const base::Error& err) { return err.As<ExitError>(); }

// What one child needs from start to reaping. The Command and the watcher callback each hold a
// share, so it outlives the Command while the request still runs.
struct Command::State {
  base::Context ctx = base::Context::Background();
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string path;
  // Stays -1 until the spawn succeeds, and is logged as such after a failed start.
  pid_t pid = -1;
  std::chrono::steady_clock::time_point start_time;
  std::shared_ptr<pillar::tracing::Span> span;
  bool has_stdout_writer = false;
  // This side's pipe ends for Write and Read, or -1 when that stream is served by a copier or the
  // null device.
  int stdin_writer = -1;
  int stdout_reader = -1;
  // Null when the caller gave its own writer for standard error.
  std::unique_ptr<StderrBuffer> stderr_buffer;
  std::vector<std::jthread> copiers;
  // One outcome per copier, written by it before it ends.
  std::vector<std::optional<base::Error>> copy_errors;

  // Guards signalling the child's group against its reaping: once reaped, the group number may be another's.
  base::Mutex kill_mu;
  bool reaped ABSL_GUARDED_BY(kill_mu) = false;

  // Held during the whole wait, so a second caller blocks until the outcome is settled and then
  // gets the same one.
  base::Mutex wait_mu;
  bool waited ABSL_GUARDED_BY(wait_mu) = false;
  base::Result<void> outcome ABSL_GUARDED_BY(wait_mu) = base::Ok();

  base::DoneRegistration watcher;

  base::Result<void> Wait();
  void LogComplete(const base::Result<void>& outcome, const rusage& ru);
};

base::Result<std::unique_ptr<Command>> Command::New(const base::Context& ctx, Description desc, base::Reader* in,
                                                     base::Writer* out, base::Writer* err,
                                                     std::vector<std::string> env) {
  {
    // A context that can end either runs this callback or lets Stop withdraw it. When neither
    // happens, nothing would ever terminate the child, so the program stops here.
    bool ended = false;
    base::DoneRegistration probe = ctx.OnDone([&ended] { ended = true; });
    if (!ended && !probe.Stop()) {
      std::fprintf(stderr, "command spawned with context without Done() channel\n");
      std::abort();
    }
  }
  // Arguments reach the child as C strings, so a null byte would silently cut one short.
  for (const std::string& a : desc.args) {
    if (a.find('\0') != std::string::npos) {
      return base::Fail("detected null byte in command argument " + base::Quote(a));
    }
  }
  static const bool sigpipe_ignored = [] {
    // A child that stops reading its standard input must not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  auto state = std::make_shared<State>();
  // Started before the token is taken, so the span covers the time spent queueing too.
  auto [span, span_ctx] = pillar::tracing::StartSpanFromContext(
      ctx, *pillar::tracing::GlobalTracer(), desc.path, {.tags = {{"args", JoinArgs(desc.args)}}});
  state->ctx = span_ctx;
  state->span = span;
  // No token is held on this path, so it returns before the Release guard below exists.
  if (base::Result<void> token = Tokens().Take(state->ctx); !token) {
    span->Finish();
    return base::Fail(token.error());
  }
  const pillar::log::Logger log = LoggerFromContext(state->ctx);
  // Gives the token back on every return from here on, failed starts included, and logs the
  // "spawn" line with it.
  struct Release {
    State& s;
    const pillar::log::Logger& log;
    ~Release() {
      log.Debug("spawn", {Field::Int64("pid", s.pid), Field::String("path", s.path),
                          Field::String("args", JoinArgs(s.args))});
      Tokens().Release();
    }
  } release{*state, log};

  state->start_time = std::chrono::steady_clock::now();
  state->path = desc.path;
  state->args = desc.args;
  // Order decides here, since Dedup lets the last entry of a name win: the caller's entries come
  // first, then the fixed one, then those inherited from this process. A caller's HOME therefore
  // yields to this process's HOME.
  std::vector<std::string> composed = std::move(env);
  composed.push_back("GIT_TERMINAL_PROMPT=0");
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  for (std::string& e : AllowedEnvironment(own)) composed.push_back(std::move(e));
  state->env = Injector()(state->ctx, std::move(composed));

  // The child's ends of its three streams, and this side's ends that copiers use.
  int child_fds[3] = {-1, -1, -1};
  auto close_child_fds = [&child_fds] {
    for (int& fd : child_fds) CloseFd(fd);
  };
  int copy_in = -1, copy_out = -1, copy_err = -1;
  // Usable at any step below: descriptors not yet opened are -1 and skipped. The error is built by
  // the caller from errno before the closes here can change it.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Command>> {
    close_child_fds();
    CloseFd(copy_in);
    CloseFd(copy_out);
    CloseFd(copy_err);
    CloseFd(state->stdin_writer);
    CloseFd(state->stdout_reader);
    span->Finish();
    return base::Fail(std::move(err));
  };
  int p[2];
  if (in == &SetupStdin() || in != nullptr) {
    // O_CLOEXEC keeps these ends out of other children started meanwhile. One that inherited the
    // write end would keep this child's input from ever ending.
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(Errno("GitCommand: stdin", errno));
    child_fds[0] = p[0];
    (in == &SetupStdin() ? state->stdin_writer : copy_in) = p[1];
  } else {
    child_fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child_fds[0] < 0) return fail(Errno("GitCommand: stdin", errno));
  }
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Errno("GitCommand: stdout", errno));
  child_fds[1] = p[1];
  (out != nullptr ? copy_out : state->stdout_reader) = p[0];
  state->has_stdout_writer = out != nullptr;
  base::Writer* err_writer = err;
  if (err_writer == nullptr) {
    auto buf = StderrBuffer::New(kMaxStderrBytes, kMaxStderrLineLength, "\n");
    if (!buf) return fail(base::Wrap(buf.error(), "GitCommand: failed to create stderr buffer"));
    // Owned by the State, because the copying thread writes into it after New has returned.
    state->stderr_buffer = std::move(*buf);
    err_writer = state->stderr_buffer.get();
  }
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Errno("GitCommand: stderr", errno));
  child_fds[2] = p[1];
  copy_err = p[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they survive the exec while the
  // originals close.
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, child_fds[i], i);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid, which lets kill(-pid) reach its
  // descendants in that group as well.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The attributes set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only this copy is reduced; state->env keeps the repeated names.
  std::vector<std::string> exec_env = Dedup(state->env);
  // These arrays point into state->args and exec_env, which must stay unchanged until the spawn
  // call returns.
  std::vector<char*> argv, envp;
  for (std::string& a : state->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : exec_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = desc.path.find('/') == std::string::npos
                     ? posix_spawnp(&pid, desc.path.c_str(), &actions, &attr, argv.data(), envp.data())
                     : posix_spawn(&pid, desc.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return fail(base::Error("GitCommand: start " + FormatArgs(state->args) + ": fork/exec " + desc.path + ": " +
                            base::ErrnoText(rc)));
  }
  // Needed for the copiers to finish: while this process still held the write ends, reading the
  // output pipes would not reach their end.
  close_child_fds();
  state->pid = pid;

  // Sized before the first copier starts, since each writes to its own slot without a lock.
  state->copy_errors.resize(3);
  if (copy_in >= 0) {
    state->copiers.emplace_back([s = state.get(), in, fd = copy_in] {
      base::SetThreadName("command-stdin");
      s->copy_errors[0] = CopyToFd(*in, fd);
      ::close(fd);
    });
  }
  if (copy_out >= 0) {
    state->copiers.emplace_back([s = state.get(), out, fd = copy_out] {
      base::SetThreadName("command-stdout");
      s->copy_errors[1] = CopyFromFd(fd, *out);
      ::close(fd);
    });
  }
  state->copiers.emplace_back([s = state.get(), err_writer, fd = copy_err] {
    base::SetThreadName("command-stderr");
    s->copy_errors[2] = CopyFromFd(fd, *err_writer);
    ::close(fd);
  });

  // Wait takes this back once. It comes before the watcher is set up, as that may lead straight to
  // a Wait.
  GetMetrics().Running().Increment();
  // The watcher: when the request ends, the child's group is told to stop, then the child is reaped.
  state->watcher = state->ctx.OnDone([state] {
    {
      base::MutexLock lock(&state->kill_mu);
      // The negative number addresses the whole group.
      if (!state->reaped && state->pid > 0) ::kill(-state->pid, SIGTERM);
    }
    // Wait can block until the child is gone, so it runs on a thread of its own and does not hold
    // up the ending of the request. The captured pointer keeps the State alive for it.
    std::thread([state] {
      base::SetThreadName("command-reaper");
      (void)state->Wait();
    }).detach();
  });
  return std::unique_ptr<Command>(new Command(state));
}

// Gives up this handle's share of the State. A child not yet waited for is left to the watcher.
Command::~Command() = default;

base::Result<void> Command::Wait() { return state_->Wait(); }

// The order matters: end the child's input, drain its output so that it cannot block, wait for its
// exit, reap it, then join the copiers before their results are read.
base::Result<void> Command::State::Wait() {
  base::MutexLock lock(&wait_mu);
  if (waited) return outcome;
  waited = true;
  CloseFd(stdin_writer);
  if (stdout_reader >= 0) {
    std::array<char, 32 * 1024> buf;
    while (true) {
      // Output nobody read is thrown away. The end comes when the last holder of the write end has
      // closed it, background children included.
      ssize_t n = ::read(stdout_reader, buf.data(), buf.size());
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    CloseFd(stdout_reader);
  }
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid cannot be reused yet. This wait may be
  // long and runs without kill_mu; holding that here would keep the watcher from sending SIGTERM.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  rusage ru{};
  {
    base::MutexLock kill_lock(&kill_mu);
    // The child has already ended, so this returns quickly, and reaping and the flag change
    // together as the watcher sees them.
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  // From here on copy_errors and the standard error buffer are complete and no longer written.
  for (std::jthread& t : copiers) t.join();
  if (WIFSIGNALED(status)) {
    outcome = base::Fail(base::Error("signal: " + std::string(::strsignal(WTERMSIG(status))))
                             .WithPayload(std::make_shared<ExitError>(0, WTERMSIG(status))));
  } else if (WEXITSTATUS(status) != 0) {
    outcome = base::Fail(base::Error("exit status " + std::to_string(WEXITSTATUS(status)))
                             .WithPayload(std::make_shared<ExitError>(WEXITSTATUS(status), 0)));
  } else {
    // Copy failures count only when the child itself succeeded; the first in the order input,
    // output, error is reported.
    for (const std::optional<base::Error>& e : copy_errors) {
      if (e) {
        outcome = base::Fail(*e);
        break;
      }
    }
  }
  GetMetrics().Running().Decrement();
  LogComplete(outcome, ru);
  return outcome;
}

// Runs once per child, from Wait. A failure to copy a stream carries no ExitError, so it is logged
// with exit code 0.
void Command::State::LogComplete(const base::Result<void>& result, const rusage& ru) {
  int exit_code = 0;
  if (!result) {
    if (const ExitError* e = AsExitError(result.error())) exit_code = e->ExitCode();
  }
  // 1 s and 250000 µs give 1000 + 250 = 1250 ms.
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1000 + static_cast<double>(tv.tv_usec) / 1000; };
  const double system_ms = ms(ru.ru_stime);
  const double user_ms = ms(ru.ru_utime);
  // Counted from after the token was taken, so queueing is left out.
  const double real_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_time).count();
  const pillar::log::Logger log = LoggerFromContext(ctx).With({
      Field::Int64("pid", pid),
      Field::String("path", path),
      Field::String("args", JoinArgs(args)),
      Field::Int64("command.exitCode", exit_code),
      Field::Float64("command.system_time_ms", system_ms),
      Field::Float64("command.user_time_ms", user_ms),
      Field::Float64("command.real_time_ms", real_ms),
      Field::Int64("command.maxrss", ru.ru_maxrss),
      Field::Int64("command.inblock", ru.ru_inblock),
      Field::Int64("command.oublock", ru.ru_oublock),
  });
  log.Debug("spawn complete");
  // Depends on there being text, not on the exit code: a child that succeeds but writes to
  // standard error is logged as an error too.
  if (stderr_buffer && stderr_buffer->Len() > 0) log.Error(stderr_buffer->String());
  // The flag is evaluated only when statistics are attached, so requests without them do not add
  // to the count of flag checks.
  if (Stats* stats = StatsFromContext(ctx); stats != nullptr && featureflag::IsEnabled(ctx, kLogCommandStats)) {
    stats->RecordSum("command.count", 1);
    // The cast drops fractions for each child, so 0.9 ms adds 0.
    stats->RecordSum("command.system_time_ms", static_cast<int64_t>(system_ms));
    stats->RecordSum("command.user_time_ms", static_cast<int64_t>(user_ms));
    stats->RecordSum("command.real_time_ms", static_cast<int64_t>(real_ms));
    // Peak memory of separate children does not add up, so the largest is kept.
    stats->RecordMax("command.maxrss", ru.ru_maxrss);
    stats->RecordSum("command.inblock", ru.ru_inblock);
    stats->RecordSum("command.oublock", ru.ru_oublock);
    stats->RecordSum("command.minflt", ru.ru_minflt);
    stats->RecordSum("command.majflt", ru.ru_majflt);
  }
  span->LogFields({
      {"pid", int64_t{pid}},
      {"exit_code", int64_t{exit_code}},
      {"system_time_ms", static_cast<int64_t>(system_ms)},
      {"user_time_ms", static_cast<int64_t>(user_ms)},
      {"real_time_ms", static_cast<int64_t>(real_ms)},
      {"maxrss", int64_t{ru.ru_maxrss}},
      {"inblock", int64_t{ru.ru_inblock}},
      {"oublock", int64_t{ru.ru_oublock}},
      {"minflt", int64_t{ru.ru_minflt}},
      {"majflt", int64_t{ru.ru_majflt}},
  });
  span->Finish();
}

// Call it before Wait, which discards the unread output and closes the pipe.
base::IoResult Command::Read(std::span<char> buf) {
  if (state_->has_stdout_writer) {
    std::fprintf(stderr, "command has no reader\n");
    std::abort();
  }
  for (;;) {
    ssize_t n = ::read(state_->stdout_reader, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {.err = Errno("read", errno)};
    // Zero bytes mean the end only if some were asked for; an empty buffer gives 0 without an
    // error.
    if (n == 0 && !buf.empty()) return {.err = base::kEof};
    return {.n = static_cast<size_t>(n)};
  }
}

// Aborts after Wait as well, since that closes the pipe and resets the descriptor.
base::IoResult Command::Write(std::span<const char> data) {
  if (state_->stdin_writer < 0) {
    std::fprintf(stderr, "command has no writer\n");
    std::abort();
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(state_->stdin_writer, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Unlike CopyToFd, a child that stopped reading is reported here as an error, along with the
    // bytes already written.
    if (n < 0) return {.n = off, .err = Errno("write", errno)};
    off += static_cast<size_t>(n);
  }
  return {.n = off};
}

const std::vector<std::string>& Command::Args() const { return state_->args; }
// The entries before Dedup: a name may occur twice, and the last one is what the child sees.
const std::vector<std::string>& Command::Env() const { return state_->env; }
pid_t Command::Pid() const { return state_->pid; }

}  // namespace repository_tools::command
