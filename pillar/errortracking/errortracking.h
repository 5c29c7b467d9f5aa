#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pillar::errortracking {

// The tag under which an event carries the request's correlation ID.
inline constexpr std::string_view kCorrelationIdTag = "varnel.CorrelationID";

struct StackFrame {
  std::string function;
  std::string filename;
  int line = 0;
};

struct Exception {
  std::string type;
  std::string value;
  // Empty when the error carries no recorded call stack.
  std::vector<StackFrame> stacktrace;
};

// One error report, as the capture options see it before it is sent.
struct Event {
  std::string level = "error";
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> extra;
  std::map<std::string, std::map<std::string, std::string>> contexts;
  std::map<std::string, std::string> modules;
  std::vector<Exception> exception;
};

using CaptureOption = std::function<void(Event&)>;

// Tags the event with the context's correlation ID, when it has a non-empty one.
CaptureOption WithContext(const base::Context& ctx);

// Reports unexpected errors. Implementations are thread-safe; `Capture` never blocks on delivery and never
// reports a delivery failure.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void Capture(const base::Error& err, std::vector<CaptureOption> options = {}) = 0;
};

// A tracker that reports nothing.
class NopTracker : public Tracker {
 public:
  void Capture(const base::Error&, std::vector<CaptureOption> = {}) override {}
};

struct TrackerConfig {
  std::string sentry_dsn;
  std::string version;
  std::string sentry_environment;
};
using TrackerOption = std::function<void(TrackerConfig&)>;

TrackerOption WithSentryDSN(std::string dsn);
TrackerOption WithVersion(std::string version);
TrackerOption WithSentryEnvironment(std::string environment);

// Where and how events are delivered, read from a DSN "scheme://public_key[:secret]@host[:port]/[path/]project".
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  // "host" or "host:port".
  std::string host;
  // The path before the project ID, without slashes at its ends.
  std::string path;
  std::string project_id;

  // Fails with "invalid DSN: <reason>".
  static base::Result<Dsn> Parse(std::string_view text);
  // The URL events are posted to: "scheme://host/[path/]api/<project>/store/".
  std::string StoreUrl() const;
};

// A tracker that posts each captured error as an event to the error-collection service the DSN names,
// over HTTP from a delivery task of its own (events queue up to a bound and are dropped beyond it;
// delivery failures are dropped). An empty DSN gives a tracker that sends nothing. Fails with the DSN's
// error. Destroying the tracker gives queued events a short time to go out, then abandons them.
base::Result<std::unique_ptr<Tracker>> NewTracker(std::vector<TrackerOption> options);

}  // namespace pillar::errortracking
