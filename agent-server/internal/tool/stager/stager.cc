/*
 * Runs tasks on threads of their own, grouped in stages that are stopped in the reverse of the
 * order they were added. Build the stages with `NextStage` and `Go`, then call `Run`, which sleeps
 * until the caller's context ends or a failed task cancels the shared run context. It then stops
 * one stage at a time, cancelling it and collecting one result per task before it turns to the
 * stage added before it.
 */
#include "agent-server/internal/tool/stager/stager.h"

#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace agent_server::tool::stager {

namespace {

class StageImpl final : public Stage {
 public:
  StageImpl(const base::Context& parent, base::CancelFunc cancel_run)
      : ctx_and_cancel_(base::WithCancel(parent)), cancel_run_(std::move(cancel_run)) {}

  ~StageImpl() override {
    {
      // Releases tasks that wait for the slot, whose results nobody will take now; without it the
      // join below would hang.
      base::MutexLock lock(&mu_);
      draining_ = true;
      changed_.SignalAll();
    }
    ctx_and_cancel_.second();
    threads_.clear();
  }

  void Go(Task task) override {
    ++n_;
    threads_.emplace_back([this, task = std::move(task)]() mutable {
      base::SetThreadName("stage-task");
      base::Result<void> result = task(ctx_and_cancel_.first);
      // Comes before the wait for the slot: `Run` takes no result until it is woken, so a failure
      // queued behind an earlier result would otherwise not wake it.
      if (!result) cancel_run_();
      // The slot holds one result: wait until `Run` has taken the previous one.
      base::MutexLock lock(&mu_);
      changed_.Wait(lock, [&] { return !slot_.has_value() || draining_; });
      if (draining_) return;
      slot_ = std::move(result);
      changed_.SignalAll();
    });
  }

  // Cancels the stage and takes one result per task, in the order they arrive; the first error, if any.
  std::optional<base::Error> Stop() {
    ctx_and_cancel_.second();
    std::optional<base::Error> first;
    for (int i = 0; i < n_; ++i) {
      base::Result<void> result;
      {
        base::MutexLock lock(&mu_);
        changed_.Wait(lock, [&] { return slot_.has_value(); });
        result = std::move(*slot_);
        slot_.reset();
        changed_.SignalAll();
      }
      if (!result && !first) first = std::move(result).error();
    }
    threads_.clear();
    return first;
  }

 private:
  const std::pair<base::Context, base::CancelFunc> ctx_and_cancel_;
  const base::CancelFunc cancel_run_;
  // Touched only by the building thread and then by `Run`.
  int n_ = 0;
  base::Mutex mu_;
  base::CondVar changed_;
  std::optional<base::Result<void>> slot_ ABSL_GUARDED_BY(mu_);
  bool draining_ ABSL_GUARDED_BY(mu_) = false;
  // Last: the tasks use everything above.
  std::vector<std::jthread> threads_;
};

class StagerImpl final : public Stager {
 public:
  StagerImpl() : run_(base::WithCancel(base::Context::Background())) {}

  ~StagerImpl() override {
    run_.second();
    // Later stages first, as `Run` would.
    while (!stages_.empty()) stages_.pop_back();
  }

  Stage& NextStage() override { return NextStageWithContext(base::Context::Background()); }

  Stage& NextStageWithContext(const base::Context& parent) override {
    // The stage gets the run's cancel function but not its context, so a failure wakes `Run` and
    // leaves the other stages running until their turn.
    stages_.push_back(std::make_unique<StageImpl>(parent, run_.second));
    return *stages_.back();
  }

  base::Result<void> Run(const base::Context& ctx) override {
    {
      base::Mutex mu;
      base::CondVar woken;
      auto wake = [&] {
        base::MutexLock lock(&mu);
        woken.SignalAll();
      };
      // Declared after `mu` and `woken`, so both registrations are dropped first, while what
      // `wake` touches still exists.
      auto by_caller = ctx.OnDone(wake);
      auto by_failure = run_.first.OnDone(wake);
      base::MutexLock lock(&mu);
      woken.Wait(lock, [&] { return ctx.Done() || run_.first.Done(); });
    }
    std::optional<base::Error> first;
    for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
      std::optional<base::Error> err = (*it)->Stop();
      // First in stop order, not in time: if two stages both fail, the error of the one added
      // later is returned.
      if (err && !first) first = std::move(err);
    }
    run_.second();
    if (first) return std::unexpected(std::move(*first));
    return base::Ok();
  }

 private:
  const std::pair<base::Context, base::CancelFunc> run_;
  std::vector<std::unique_ptr<StageImpl>> stages_;
};

}  // namespace

std::unique_ptr<Stager> New() { return std::make_unique<StagerImpl>(); }

}  // namespace agent_server::tool::stager
