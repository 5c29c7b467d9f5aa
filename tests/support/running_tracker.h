#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>

#include "agent-server/internal/module/agent_tracker/agent_tracker.h"
#include "base/context.h"

namespace testsupport {

// An agent tracker with its `Run` task, as one server instance runs it. `Register` and `Unregister` return
// once the record is stored: the `Run` task takes a record only after it has stored the one before, so a
// second hand-over (of a record that names no connection) waits for the first one's writes. The destructor
// stops the task. Thread-compatible.
class RunningTracker {
 public:
  using Tracker = agent_server::module::agent_tracker::Tracker;
  using ConnectedAgentInfo = agent_server::module::agent_tracker::ConnectedAgentInfo;

  explicit RunningTracker(std::unique_ptr<Tracker> tracker)
      : tracker_(std::move(tracker)), runner_([this] { run_result_ = tracker_->Run(run_.first); }) {}
  ~RunningTracker() { Stop(); }
  RunningTracker(const RunningTracker&) = delete;
  RunningTracker& operator=(const RunningTracker&) = delete;

  Tracker& tracker() { return *tracker_; }
  // Ends `Run` as a stopping instance does (its records stay); what `Run` returned.
  const base::Result<void>& Stop() {
    run_.second();
    if (runner_.joinable()) runner_.join();
    return run_result_;
  }

  void Register(const ConnectedAgentInfo& info) { HandOver(info, true); }
  void Unregister(const ConnectedAgentInfo& info) { HandOver(info, false); }
  // Waits until every record handed over before is stored.
  void Flush() { HandOver(ConnectedAgentInfo(), false, false); }

 private:
  void HandOver(const ConnectedAgentInfo& info, bool reg, bool flush = true) {
    auto record = std::make_shared<const ConnectedAgentInfo>(info);
    ASSERT_TRUE(reg ? tracker_->RegisterConnection(base::Context::Background(), record)
                    : tracker_->UnregisterConnection(base::Context::Background(), record));
    if (flush) Flush();
  }

  std::unique_ptr<Tracker> tracker_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Result<void> run_result_ = base::Fail("not run");
  // Last: it uses the members above.
  std::jthread runner_;
};

}  // namespace testsupport
