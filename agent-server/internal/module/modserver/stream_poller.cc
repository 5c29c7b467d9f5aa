#include "agent-server/internal/module/modserver/stream_poller.h"

#include <algorithm>
#include <utility>

#include "base/memory_headroom.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::modserver {

namespace {

// When the workers' queue is full, the next try waits this long, as after a failed attempt.
constexpr std::chrono::seconds kRetryWhenBusy(1);
// Most attempts take well under a millisecond, and streams wake in bursts (all that share a read within
// a moment of each other): a few threads work such a burst off, and more are made only for attempts that
// keep waiting, which are those that wait for the web application or the storage service.
constexpr size_t kEagerThreads = 4;
constexpr std::chrono::milliseconds kSpawnDelay(10);

}  // namespace

class StreamPoller::Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(pillar::rpc::WorkerPool& workers, const PostFunc& post, base::Context ctx, std::shared_ptr<StreamPollJob> job,
       base::SteadyTime deadline)
      : workers_(workers), post_(post), ctx_(std::move(ctx)), job_(std::move(job)), deadline_(deadline) {}

  void Start() {
    // The context callback and the timer keep the loop alive until `End` drops them.
    base::DoneRegistration done = ctx_.OnDone([self = shared_from_this()] { self->Stop(); });
    bool ended = false;
    {
      base::MutexLock lock(&mu_);
      ended = state_ == State::kEnded;
      if (!ended) ctx_done_ = std::move(done);
    }
    // The context had ended already: the loop is over, and what `done` holds goes with it.
    if (ended) {
      done.Stop();
      return;
    }
    PostAttempt();
  }

 private:
  enum class State { kWaiting, kRunning, kEnded };

  // The stream's context ended. Runs on a context callback: never blocks.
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
    if (workers_.Post([self] { self->RunAttempt(); })) return;
    if (!base::MemoryHeadroom::Process().Short()) {
      Wait(kRetryWhenBusy);
      return;
    }
    // No thread for it, and none to be had while memory is short: waiting would only hold the stream until
    // its deadline, so it is refused now.
    {
      base::MutexLock lock(&mu_);
      if (state_ != State::kWaiting) return;
      state_ = State::kEnded;
    }
    End(base::Fail(
        pillar::rpc::NewStatusError(base::StatusCode::kResourceExhausted, pillar::rpc::kOutOfMemoryText)));
  }

  // One timer per loop: a wait that would outlast the stream's lifetime ends with it instead, and the
  // attempt that wake-up posts sees that the time is up.
  void Wait(std::chrono::nanoseconds delay) {
    const base::SteadyTime when = std::min<base::SteadyTime>(
        std::chrono::steady_clock::now() + std::chrono::duration_cast<base::SteadyTime::duration>(delay), deadline_);
    uint64_t wait = 0;
    {
      base::MutexLock lock(&mu_);
      wait = ++waits_;
    }
    base::TimerHandle timer = base::ScheduleAt(when, [self = shared_from_this()] { self->Wake(); });
    // Dropped after the lock is released, as their callbacks may be waiting for it: the previous timer, or
    // this one when the loop ended meanwhile, or when a later wait is already stored. A short wait can fire,
    // and the attempt it posts can end and wait again, before this thread gets here: that later timer is
    // the loop's only way on, and this one has fired.
    base::TimerHandle previous;
    {
      base::MutexLock lock(&mu_);
      if (state_ != State::kEnded && wait == waits_) previous = std::exchange(timer_, std::move(timer));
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
      over = stop_ || ctx_.Done() || std::chrono::steady_clock::now() >= deadline_;
      state_ = over ? State::kEnded : State::kRunning;
    }
    if (over) {
      End(base::Ok());
      return;
    }
    job_->Attempt(post_, [self = shared_from_this()](StreamPollJob::Outcome outcome) {
      self->Attempted(std::move(outcome));
    });
  }

  // The end of an attempt, on a worker.
  void Attempted(StreamPollJob::Outcome outcome) {
    auto& [err, result] = outcome;
    std::chrono::nanoseconds delay{};
    switch (result) {
      case tool::retry::AttemptResult::Continue:
        delay = job_->NextInterval();
        break;
      case tool::retry::AttemptResult::ContinueImmediately:
        break;
      case tool::retry::AttemptResult::Backoff:
        delay = job_->NextBackoff();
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
      ended = stop_ || ctx_.Done();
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
    base::TimerHandle timer;
    base::DoneRegistration ctx_done;
    {
      base::MutexLock lock(&mu_);
      timer = std::move(timer_);
      ctx_done = std::move(ctx_done_);
    }
    // Dropped here, outside the lock: their callbacks may be waiting for it.
    timer.Cancel();
    ctx_done.Stop();
    job_->Done(std::move(result));
  }

  pillar::rpc::WorkerPool& workers_;
  const PostFunc& post_;
  const base::Context ctx_;
  const std::shared_ptr<StreamPollJob> job_;
  const base::SteadyTime deadline_;
  base::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kWaiting;
  // The context ended while an attempt ran.
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  base::TimerHandle timer_ ABSL_GUARDED_BY(mu_);
  // Waits begun, so that a wait stores its timer only while it is the latest.
  uint64_t waits_ ABSL_GUARDED_BY(mu_) = 0;
  base::DoneRegistration ctx_done_ ABSL_GUARDED_BY(mu_);
};

namespace {

// A loop given as functions.
class FunctionJob final : public StreamPollJob {
 public:
  explicit FunctionJob(StreamPoll poll) : poll_(std::move(poll)) {}

  void Attempt(const PostFunc&, AttemptDone done) override { done(poll_.Attempt()); }
  std::chrono::nanoseconds NextInterval() override {
    return poll_.NextInterval ? poll_.NextInterval() : poll_.Interval;
  }
  std::chrono::nanoseconds NextBackoff() override { return poll_.NextBackoff(); }
  void Done(base::Result<void> result) override { poll_.Done(std::move(result)); }

 private:
  StreamPoll poll_;
};

}  // namespace

StreamPoller::StreamPoller(size_t max_threads, tool::mathz::Rand& rand)
    : rand_(rand),
      workers_(pillar::rpc::WorkerPoolOptions{
          .min_idle = 2,
          .eager_threads = std::min<size_t>(kEagerThreads, max_threads),
          .idle_timeout = std::chrono::seconds(10),
          .spawn_delay = kSpawnDelay,
          .max_threads = max_threads,
          .max_queued = 65536,
          .may_start_thread = {},
          .thread_name = "stream-poller",
      }),
      post_([this](std::move_only_function<void()> task) { return workers_.Post(std::move(task)); }) {}

StreamPoller::~StreamPoller() = default;

void StreamPoller::Start(const base::Context& ctx, std::chrono::nanoseconds max_connection_age,
                         std::shared_ptr<StreamPollJob> job) {
  base::SteadyTime deadline =
      std::chrono::steady_clock::now() + rand_.DurationWithJitter(max_connection_age, kMaxConnectionAgeJitterPercent);
  std::make_shared<Loop>(workers_, post_, ctx, std::move(job), deadline)->Start();
}

void StreamPoller::Start(StreamPoll poll) {
  base::Context ctx = poll.Ctx;
  const std::chrono::nanoseconds max_connection_age = poll.MaxConnectionAge;
  Start(ctx, max_connection_age, std::make_shared<FunctionJob>(std::move(poll)));
}

ReceivingPollJob::ReceivingPollJob(pillar::rpc::ServerStream s, const BackoffSettings& backoff)
    : stream(std::move(s)),
      backoff_(backoff.Initial, backoff.Max, backoff.Reset, backoff.Factor, backoff.Jitter, base::Clock::Real(),
               tool::mathz::Default()) {}

void ReceiveAndPoll(StreamPoller& poller, std::shared_ptr<ReceivingPollJob> job, google::protobuf::Message* request,
                    std::chrono::nanoseconds max_connection_age) {
  ReceivingPollJob& j = *job;
  j.stream.RecvAsync(request, [&poller, job = std::move(job), max_connection_age](base::Result<void> r) mutable {
    if (!r) {
      job->stream.Finish(r);
      return;
    }
    job->Received();
    base::Context ctx = job->stream.Context();
    poller.Start(ctx, max_connection_age, std::move(job));
  });
}

}  // namespace agent_server::module::modserver
