#include "pillar/rpc/cq_poller_internal.h"

#include <gtest/gtest.h>
#include <grpcpp/alarm.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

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
    delete this;
  }

 private:
  explicit AlarmTag(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  std::function<void(bool)> fn_;
  grpc::Alarm alarm_;
};

struct Seen {
  grpc::CompletionQueue* current = nullptr;
  grpc::CompletionQueue* client_queue = nullptr;
  bool ok = false;
};

// Fires a tag on `cq` and tells what the poller thread saw while it ran.
Seen SeenOn(grpc::CompletionQueue* cq) {
  std::promise<Seen> seen;
  AlarmTag::Fire(cq, [&](bool ok) { seen.set_value({CurrentQueue(), ClientQueue(), ok}); });
  return seen.get_future().get();
}

TEST(CqPollerTest, AClientCallStartedFromAClientPollerStaysOnItsQueue) {
  EXPECT_EQ(CurrentQueue(), nullptr);
  auto* cq = ClientQueue();
  ASSERT_NE(cq, nullptr);
  const Seen seen = SeenOn(cq);
  EXPECT_TRUE(seen.ok);
  EXPECT_EQ(seen.current, cq);
  EXPECT_EQ(seen.client_queue, cq);
}

TEST(CqPollerTest, ClientCallsOffPollerThreadsAreSpreadOverSeveralQueues) {
  auto* first = ClientQueue();
  bool other = false;
  for (int i = 0; i < 16 && !other; ++i) other = ClientQueue() != first;
  EXPECT_TRUE(other);
}

TEST(CqPollerTest, AServerPollerThreadHandsClientCallsToAClientQueue) {
  grpc::CompletionQueue cq;
  std::thread poller = StartPollerThread(&cq);
  const Seen seen = SeenOn(&cq);
  EXPECT_EQ(seen.current, &cq);
  // The server's queue goes when the server stops, so a client call started here must not live on it.
  EXPECT_NE(seen.client_queue, &cq);
  EXPECT_NE(seen.client_queue, nullptr);
  cq.Shutdown();
  poller.join();
}

TEST(CqPollerTest, APollerThreadTakesNoSignalAndEndsWithItsQueue) {
  grpc::CompletionQueue cq;
  std::thread poller = StartPollerThread(&cq);
  std::promise<bool> blocked;
  AlarmTag::Fire(&cq, [&](bool) {
    sigset_t mask;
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
