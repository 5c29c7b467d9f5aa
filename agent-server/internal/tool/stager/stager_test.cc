#include "agent-server/internal/tool/stager/stager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace agent_server::tool::stager {
namespace {

// Records, in order, which stage saw its context end.
class Recorder {
 public:
  void Add(std::string event) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

Task WaitThenRecord(Recorder& rec, std::string name) {
  return [&rec, name](const base::Context& ctx) -> base::Result<void> {
    ctx.Wait();
    rec.Add(name);
    return base::Ok();
  };
}

TEST(StagerTest, NoStagesEndsWithTheCallersContext) {
  auto s = New();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(s->Run(ctx));
}

TEST(StagerTest, CancellingTheCallerStopsStagesLastToFirstWithoutError) {
  Recorder rec;
  auto s = New();
  s->NextStage().Go(WaitThenRecord(rec, "1"));
  s->NextStage();  // A stage with no tasks is skipped.
  Stage& third = s->NextStage();
  third.Go(WaitThenRecord(rec, "3"));
  third.Go(WaitThenRecord(rec, "3"));
  s->NextStage().Go(WaitThenRecord(rec, "4"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(s->Run(ctx));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"4", "3", "3", "1"}));
}

TEST(StagerTest, FailureInTheFirstStageStopsTheLastStageFirst) {
  Recorder rec;
  auto s = New();
  auto [first_parent, cancel_first_parent] = base::WithCancel(base::Context::Background());
  base::Context first_ctx = first_parent;
  s->NextStageWithContext(first_parent).Go([&](const base::Context& ctx) -> base::Result<void> {
    first_ctx = ctx;
    return base::Fail("first failed");
  });
  s->NextStage().Go([&](const base::Context& ctx) -> base::Result<void> {
    ctx.Wait();
    // The earlier stage is cancelled only after this one returned.
    rec.Add(first_ctx.Done() ? "first stage already cancelled" : "last stopped first");
    return base::Ok();
  });
  auto r = s->Run(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "first failed");
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"last stopped first"}));
  cancel_first_parent();
}

TEST(StagerTest, AnErrorOfALaterStageWins) {
  auto s = New();
  s->NextStage().Go([](const base::Context&) -> base::Result<void> { return base::Fail("early"); });
  s->NextStage().Go([](const base::Context& ctx) -> base::Result<void> {
    ctx.Wait();
    return base::Fail("late");
  });
  auto r = s->Run(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "late");
}

TEST(StagerTest, AFailingTaskFailsTheRunEvenWhenItsStageMatesEndWell) {
  auto s = New();
  Stage& stage = s->NextStage();
  stage.Go([](const base::Context&) -> base::Result<void> { return base::Fail("one"); });
  // Ends only once the stage is stopped, and ends well: it must not mask the failure.
  stage.Go([](const base::Context& ctx) -> base::Result<void> {
    ctx.Wait();
    return base::Ok();
  });
  auto r = s->Run(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "one");
}

TEST(StagerTest, OfTwoFailingTasksOfAStageOneErrorIsReported) {
  // Which of the two arrives first is up to the scheduler: the stopped task may report before the one whose
  // failure stopped it.
  auto s = New();
  Stage& stage = s->NextStage();
  stage.Go([](const base::Context&) -> base::Result<void> { return base::Fail("one"); });
  stage.Go([](const base::Context& ctx) -> base::Result<void> {
    ctx.Wait();
    return base::Fail("two");
  });
  auto r = s->Run(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text() == "one" || r.error().Text() == "two") << r.error().Text();
}

TEST(StagerTest, StageContextDerivesFromItsParent) {
  auto s = New();
  auto [parent, cancel_parent] = base::WithCancel(base::Context::Background());
  Recorder rec;
  s->NextStageWithContext(parent).Go(WaitThenRecord(rec, "ended"));
  cancel_parent();
  // The task saw its stage's context end through the parent, before `Run` began stopping anything.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(s->Run(ctx));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"ended"}));
}

}  // namespace
}  // namespace agent_server::tool::stager
