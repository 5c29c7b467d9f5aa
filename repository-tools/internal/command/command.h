#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "pillar/log/logger.h"

// Starting child processes for a request: a bounded number of starts at once, a filtered environment with
// the request's correlation and tracing entries, a process group of the child's own that is terminated when
// the request ends, and the child's exit code and resource usage in the request's log and statistics.
namespace repository_tools::command {

// How process starts are bounded, read once from TAVRIN_COMMAND_SPAWN_TIMEOUT (duration text, default 10s)
// and TAVRIN_COMMAND_SPAWN_MAX_PARALLEL (integer, default 10).
struct SpawnConfig {
  std::chrono::nanoseconds Timeout{0};
  int64_t MaxParallel = 0;
};

// Reads the settings through `getenv`; a value that does not parse, the empty one included, fails, and so
// does a negative parallel limit.
base::Result<SpawnConfig> LoadSpawnConfig(const std::function<const char*(const char*)>& getenv);

// The names a child may inherit from this process's environment.
extern const std::vector<std::string_view> kExportedEnvVars;

// The entries of `env`, in order, whose name is one of `kExportedEnvVars` (compared with case).
std::vector<std::string> AllowedEnvironment(const std::vector<std::string>& env);

// A copy of a child's standard error kept within bounds: lines cut to `line_limit` bytes, the whole to
// `buf_limit` bytes, each line followed by the separator. Writing never fails and never blocks.
class StderrBuffer : public base::Writer {
 public:
  // Fails with "invalid limit" for a negative limit; an empty separator is a line feed.
  static base::Result<std::unique_ptr<StderrBuffer>> New(int64_t buf_limit, int64_t line_limit, std::string sep);
  base::IoResult Write(std::span<const char> data) override;
  size_t Len() const { return buf_.size(); }
  const std::string& String() const { return buf_; }

 private:
  StderrBuffer(size_t buf_limit, size_t line_limit, std::string sep);

  std::string buf_;
  size_t buf_limit_;
  size_t line_limit_;
  std::string line_sep_;
  size_t current_line_length_ = 0;
};

inline constexpr int64_t kMaxStderrBytes = 10000;
inline constexpr int64_t kMaxStderrLineLength = 4096;

// Per-request figures that the process runner adds to. Thread-safe.
class Stats {
 public:
  void RecordSum(const std::string& name, int64_t value);
  void RecordMax(const std::string& name, int64_t value);
  std::map<std::string, int64_t> Fields() const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, int64_t> registry_ ABSL_GUARDED_BY(mu_);
};

// A context carrying `stats`, which the runner finds there.
base::Context WithStats(const base::Context& ctx, std::shared_ptr<Stats> stats);
Stats* StatsFromContext(const base::Context& ctx);

// The request's logger, as the RPC server's logging middleware attaches it. Without one the runner's lines
// are dropped.
base::Context WithLogger(const base::Context& ctx, pillar::log::Logger logger);
pillar::log::Logger LoggerFromContext(const base::Context& ctx);

// Passed as standard input: asks for a pipe that `Command::Write` writes into. Reading from it fails.
base::Reader& SetupStdin();

// What `Wait` returns when the child failed: its exit status, or the signal that ended it.
class ExitError : public base::ErrorPayload {
 public:
  ExitError(int status, int signal) : status_(status), signal_(signal) {}
  // -1 when a signal ended the child.
  int ExitCode() const { return signal_ != 0 ? -1 : status_; }
  int Signal() const { return signal_; }

 private:
  int status_;
  int signal_;
};

// The exit failure down the chain of `err`, or null.
const ExitError* AsExitError(const base::Error& err);

// The program and its argument list; `args[0]` is the program path. A path without a slash is looked up
// in this process's PATH.
struct Description {
  std::string path;
  std::vector<std::string> args;
};

class Command {
 public:
  // Starts the child. `ctx` must be able to end (a context that never ends is a programming error and stops
  // the program); when it ends, the child's process group gets SIGTERM unless the child was already reaped.
  // `in`: `&SetupStdin()`, another reader (copied in), or null (the null device). `out` and `err`:
  // writers that receive the streams, or null (a pipe for `Read`, the bounded buffer for standard error).
  // `env`: extra entries, overridden by the runner's own. The writers and readers given must outlive `Wait`.
  static base::Result<std::unique_ptr<Command>> New(const base::Context& ctx, Description desc, base::Reader* in,
                                                    base::Writer* out, base::Writer* err,
                                                    std::vector<std::string> env);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Waits for the child once and returns that outcome on every call: none, the child's exit failure
  // (`AsExitError`), or a failure to copy a given stream.
  base::Result<void> Wait();
  // The child's standard output; only without a standard-output writer.
  base::IoResult Read(std::span<char> buf);
  // Into the child's standard input; only with `SetupStdin`.
  base::IoResult Write(std::span<const char> data);

  const std::vector<std::string>& Args() const;
  const std::vector<std::string>& Env() const;
  pid_t Pid() const;

  struct State;

 private:
  explicit Command(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace repository_tools::command
