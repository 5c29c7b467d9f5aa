/*
 * Checks the poller thread against a real completion queue, with alarms due at once as the source
 * of completions. `AlarmTag::Fire` arms an alarm, the poller takes the tag off the queue and runs
 * `Proceed`, and promises carry what the callback saw back to the test thread. Both tests wait for
 * their promises, then shut the queue down and join the poller.
 */
#include "pillar/rpc/cq_poller_internal.h"

#include <gtest/gtest.h>
#include <grpcpp/alarm.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace pillar::rpc::internal {
namespace {

// A tag that runs a function once, then frees itself with the alarm that fired it.
class AlarmTag final : public CqTag {
 public:
  static void Fire(grpc::CompletionQueue* cq, std::function<void(bool)> fn) {
    auto* tag = new AlarmTag(std::move(fn));
    tag->alarm_.Set(cq, std::chrono::system_clock::now(), tag);
  }
  void Proceed(bool ok) override {
    fn_(ok);
    // The alarm is a member and goes with the tag; its completion has left the queue by now.
    // Nothing may touch the tag after this.
    delete this;
  }

 private:
  explicit AlarmTag(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  std::function<void(bool)> fn_;
  grpc::Alarm alarm_;
};

TEST(CqPollerTest, APollerThreadRunsEachTagWithItsOutcome) {
  grpc::CompletionQueue cq;
  auto started = StartPollerThread(&cq);
  ASSERT_TRUE(started) << started.error().Text();
  std::thread poller = std::move(*started);
  constexpr int kTags = 50;
  std::vector<std::promise<std::pair<bool, std::thread::id>>> seen(kTags);
  for (auto& s : seen) AlarmTag::Fire(&cq, [&s](bool ok) { s.set_value({ok, std::this_thread::get_id()}); });
  for (auto& s : seen) {
    auto [ok, thread] = s.get_future().get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(thread, poller.get_id());
  }
  // Shutdown is what makes the poller's `Next` return false at last; a join without it would wait
  // forever.
  cq.Shutdown();
  poller.join();
}

TEST(CqPollerTest, APollerThreadTakesNoSignalAndEndsWithItsQueue) {
  grpc::CompletionQueue cq;
  auto started = StartPollerThread(&cq);
  ASSERT_TRUE(started) << started.error().Text();
  std::thread poller = std::move(*started);
  std::promise<bool> blocked;
  AlarmTag::Fire(&cq, [&](bool) {
    sigset_t mask;
    // A null new set only reads the mask, here the poller's own.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked.set_value(sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                      sigismember(&mask, SIGHUP) == 1);
  });
  EXPECT_TRUE(blocked.get_future().get());
  // The starter's own mask is left as it was.
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGHUP), 0);
  cq.Shutdown();
  poller.join();
}

}  // namespace
}  // namespace pillar::rpc::internal
