#include "agent-server/internal/module/modserver/stream_poller.h"

#include <utility>

#include "base/mutex.h"
#include "base/timer.h"

namespace agent_server::module::modserver {

namespace {

// When the workers' queue is full, the next try waits this long, as after a failed attempt.
constexpr std::chrono::seconds kRetryWhenBusy(1);

}  // namespace

class StreamPoller::Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(pillar::rpc::WorkerPool& workers, StreamPoll poll, base::SteadyTime deadline)
      : workers_(workers), poll_(std::move(poll)), deadline_(deadline) {}

  void Start() {
    // The timers and the context callback keep the loop alive until `End` drops them.
    base::TimerHandle age = base::ScheduleAt(deadline_, [self = shared_from_this()] { self->Stop(); });
    base::DoneRegistration done = poll_.Ctx.OnDone([self = shared_from_this()] { self->Stop(); });
    bool ended = false;
    {
      base::MutexLock lock(&mu_);
      ended = state_ == State::kEnded;
      if (!ended) {
        age_timer_ = std::move(age);
        ctx_done_ = std::move(done);
      }
    }
    // The context had ended already: the loop is over, and what `age` and `done` hold goes with them.
    if (ended) {
      age.Cancel();
      done.Stop();
      return;
    }
    PostAttempt();
  }

 private:
  enum class State { kWaiting, kRunning, kEnded };

  // The stream's context or lifetime ended. Runs on a timer or context callback: never blocks.
  void Stop() {
    {
      base::MutexLock lock(&mu_);
      if (state_ == State::kRunning) stop_ = true;
      if (state_ != State::kWaiting) return;
      state_ = State::kEnded;
    }
    auto self = shared_from_this();
    // The outcome may block (a stream unregistering), so it goes to a worker.
    if (!workers_.Post([self] { self->End(base::Ok()); })) End(base::Ok());
  }

  void PostAttempt() {
    auto self = shared_from_this();
    if (!workers_.Post([self] { self->RunAttempt(); })) Wait(kRetryWhenBusy);
  }

  void Wait(std::chrono::nanoseconds delay) {
    base::TimerHandle timer =
        base::ScheduleAt(std::chrono::steady_clock::now() + delay, [self = shared_from_this()] { self->Wake(); });
    // The previous timer is dropped after the lock is released, as its callback may be waiting for it.
    base::TimerHandle previous;
    {
      base::MutexLock lock(&mu_);
      previous = std::exchange(wait_timer_, std::move(timer));
    }
  }

  void Wake() {
    {
      base::MutexLock lock(&mu_);
      if (state_ != State::kWaiting) return;
    }
    PostAttempt();
  }

  void RunAttempt() {
    bool over = false;
    {
      base::MutexLock lock(&mu_);
      if (state_ != State::kWaiting) return;
      // The loop looks at its end before each attempt.
      over = stop_ || poll_.Ctx.Done() || std::chrono::steady_clock::now() >= deadline_;
      state_ = over ? State::kEnded : State::kRunning;
    }
    if (over) {
      End(base::Ok());
      return;
    }
    auto [err, result] = poll_.Attempt();
    std::chrono::nanoseconds delay{};
    switch (result) {
      case tool::retry::AttemptResult::Continue:
        delay = poll_.NextInterval ? poll_.NextInterval() : poll_.Interval;
        break;
      case tool::retry::AttemptResult::ContinueImmediately:
        break;
      case tool::retry::AttemptResult::Backoff:
        delay = poll_.NextBackoff();
        break;
      case tool::retry::AttemptResult::Done: {
        {
          base::MutexLock lock(&mu_);
          state_ = State::kEnded;
        }
        if (err) {
          End(base::Fail(std::move(*err)));
        } else {
          End(base::Ok());
        }
        return;
      }
    }
    bool ended = false;
    {
      base::MutexLock lock(&mu_);
      ended = stop_ || poll_.Ctx.Done();
      state_ = ended ? State::kEnded : State::kWaiting;
    }
    if (ended) {
      End(base::Ok());
    } else if (delay <= std::chrono::nanoseconds(0)) {
      PostAttempt();
    } else {
      Wait(delay);
    }
  }

  // Runs once, on a worker (or, when none would take it, on the thread that ended the loop), always while
  // its caller holds the loop.
  void End(base::Result<void> result) {
    base::TimerHandle age;
    base::TimerHandle wait;
    base::DoneRegistration ctx_done;
    {
      base::MutexLock lock(&mu_);
      age = std::move(age_timer_);
      wait = std::move(wait_timer_);
      ctx_done = std::move(ctx_done_);
    }
    // Dropped here, outside the lock: their callbacks may be waiting for it.
    age.Cancel();
    wait.Cancel();
    ctx_done.Stop();
    poll_.Done(std::move(result));
  }

  pillar::rpc::WorkerPool& workers_;
  StreamPoll poll_;
  const base::SteadyTime deadline_;
  base::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kWaiting;
  // The lifetime or the context ended while an attempt ran.
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  base::TimerHandle age_timer_ ABSL_GUARDED_BY(mu_);
  base::TimerHandle wait_timer_ ABSL_GUARDED_BY(mu_);
  base::DoneRegistration ctx_done_ ABSL_GUARDED_BY(mu_);
};

StreamPoller::StreamPoller(size_t max_threads, tool::mathz::Rand& rand)
    : rand_(rand),
      workers_(pillar::rpc::WorkerPoolOptions{
          .min_idle = 2,
          .eager_threads = std::min<size_t>(8, max_threads),
          .idle_timeout = std::chrono::seconds(10),
          .spawn_delay = std::chrono::milliseconds(1),
          .max_threads = max_threads,
          .max_queued = 65536,
          .may_start_thread = {},
      }) {}

StreamPoller::~StreamPoller() = default;

void StreamPoller::Start(StreamPoll poll) {
  base::SteadyTime deadline =
      std::chrono::steady_clock::now() + rand_.DurationWithJitter(poll.MaxConnectionAge, kMaxConnectionAgeJitterPercent);
  auto loop = std::make_shared<Loop>(workers_, std::move(poll), deadline);
  loop->Start();
}

}  // namespace agent_server::module::modserver
