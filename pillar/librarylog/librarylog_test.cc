#include "pillar/librarylog/librarylog.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pillar/log/json_encoder.h"
#include "pillar/log/sinks.h"
#include "pillar/log/standard_logger.h"
#include "tests/support/temp_dir.h"

namespace pillar::librarylog {
namespace {

// Standard error goes to a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string Text() const { return testsupport::ReadFile(path_); }

 private:
  const std::string path_;
  int saved_ = -1;
};

// A short CPU profile, stopped as the profiling route stops one.
void Profile(const std::string& path, bool quietly) {
  ASSERT_NE(ProfilerStart(path.c_str()), 0);
  volatile unsigned spin = 0;
  for (int i = 0; i < 1'000'000; ++i) spin = spin + static_cast<unsigned>(i);
  if (quietly) {
    Quietly([] { ProfilerStop(); });
  } else {
    ProfilerStop();
  }
}

// One test: where the libraries write is process-wide.
TEST(LibraryLogTest, LibraryLinesGoToOurLoggerOrNowhere) {
  testsupport::TempDir dir;
  // As the RPC library's start sets it: errors only unless GRPC_VERBOSITY says otherwise.
  gpr_log_verbosity_init();
  {
    // Unrouted, both libraries write bare lines to standard error: what the rest of this test keeps away.
    StderrToFile err(dir.Join("before"));
    gpr_log(GPR_ERROR, "unrouted %d", 1);
    Profile(dir.Join("before.prof"), false);
    EXPECT_NE(err.Text().find("unrouted 1"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("PROFILE: interrupts/evictions/bytes"), std::string::npos) << err.Text();
  }

  auto sink = std::make_shared<pillar::log::TestSink>();
  pillar::log::SettableLogger logger(pillar::log::Level::kDebug, std::make_shared<pillar::log::JsonEncoder>(), sink);
  Route([&logger] { return logger.Get(); });
  {
    StderrToFile err(dir.Join("after"));
    gpr_log(GPR_ERROR, "%s: failed to parse address", "unix:/very/long/path");
    // The library's own threshold still applies: errors only unless it is told otherwise.
    gpr_log(GPR_INFO, "not handed over");
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
    gpr_log(GPR_DEBUG, "detail %d", 2);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    Profile(dir.Join("after.prof"), true);
    // Our own records still reach standard error, after as before the quiet call.
    pillar::log::Logger direct(pillar::log::Level::kInfo, std::make_shared<pillar::log::JsonEncoder>(),
                               pillar::log::FdSink::Stderr());
    direct.Info("still here");
    // A record logged by another thread during the quiet call waits for its end rather than being lost.
    std::thread other;
    Quietly([&] {
      other = std::thread([&direct] { direct.Info("held until the call is done"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    other.join();
    EXPECT_EQ(err.Text().find("PROFILE"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(R"("msg":"still here")"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(R"("msg":"held until the call is done")"), std::string::npos) << err.Text();
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink->Text();
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("msg":"unix:/very/long/path: failed to parse address")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"debug")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("msg":"detail 2")"), std::string::npos) << lines[1];

  // The logger is asked for at each message, so a reconfigured one is followed.
  auto later = std::make_shared<pillar::log::TestSink>();
  logger.SetOutput(later);
  gpr_log(GPR_ERROR, "after the change");
  ASSERT_EQ(later->Lines().size(), 1u) << later->Text();
  EXPECT_NE(later->Lines()[0].find("after the change"), std::string::npos);
}

}  // namespace
}  // namespace pillar::librarylog
