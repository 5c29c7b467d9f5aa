/*
 * Runs real agents against a fake profiling service that they find through environment variables.
 * A test queues the answers the fake will give, starts an agent, waits for the uploads and then
 * compares the requests the fake recorded. The environment has to be set before `Start`, which
 * reads it. Where profile contents matter, a workload with recognisable function names runs
 * alongside and the uploaded bytes are decoded. Agents are locals of the tests, so they stop
 * before the fixture's fake is destroyed.
 */
#include "pillar/profiler/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pillar/profiler/collect.h"
#include "pillar/profiler/credentials.h"
#include "tests/support/fake_profiler.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace pillar::profiler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Work the CPU profile must find by name.
__attribute__((noinline)) uint64_t ProfilerTestBurnCpu(const std::atomic<bool>& stop) {
  uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) {
    // The flag is read once per 100000 rounds, so nearly all samples land in the arithmetic. The
    // unsigned overflow wraps and is harmless.
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return x;
}

// Waits for a mutex the other threads hold; the contention profile must find this by name.
__attribute__((noinline)) void ProfilerTestContend(base::Mutex& mu, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    // The lock is held through the sleep, so the other contending threads have to wait for it.
    base::MutexLock lock(&mu);
    std::this_thread::sleep_for(1ms);
  }
}

// Runs the workloads until destroyed.
class Workload {
 public:
  Workload() {
    threads_.emplace_back([this] { (void)ProfilerTestBurnCpu(stop_); });
    // Three threads share one mutex, so while one sleeps with the lock the other two can be
    // blocked.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ProfilerTestContend(mu_, stop_); });
  }
  ~Workload() {
    // The flag must be set before joining, as the threads run until they see it. Joining here also
    // keeps them from using the mutex after it is destroyed.
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  base::Mutex mu_;
  std::vector<std::thread> threads_;
};

// Points the agent at the fake through the environment, and restores it.
class AgentTest : public ::testing::Test {
 protected:
  // Also called from inside tests, to point the environment at a replaced fake or to undo a case's
  // changes. Clearing the credentials variable keeps the machine's own setting out of the tests.
  void SetUp() override {
    setenv(kServiceAddressVariable, fake_->Url().c_str(), 1);
    setenv(kMetadataHostVariable, fake_->MetadataHost().c_str(), 1);
    unsetenv(kCredentialsVariable);
  }
  void TearDown() override {
    unsetenv(kServiceAddressVariable);
    unsetenv(kMetadataHostVariable);
    unsetenv(kCredentialsVariable);
  }

  // A service-account key file for `project` ("" for none), signed requests checked by the fake.
  std::string WriteKey(const std::string& project) {
    // The counter gives each key its own file, so a test can write several.
    std::string path = dir_.Join("key-" + std::to_string(++keys_) + ".json");
    testsupport::WriteFile(path, fake_->ServiceAccountKeyFile(project));
    return path;
  }

  static std::unique_ptr<ProfilerAgent> Agent() {
    // The default back-off starts at a minute; these short waits let a test go through an error
    // quickly. No transport is given, so requests go through the process's HTTP client.
    return NewAgent(AgentOptions{.initial_backoff = 200ms, .max_backoff = 1s});
  }

  testsupport::TempDir dir_;
  int keys_ = 0;
  std::unique_ptr<testsupport::FakeProfilerService> fake_ = std::make_unique<testsupport::FakeProfilerService>();
};

testsupport::DecodedProfile Decode(const testsupport::FakeProfilerService::Upload& upload) {
  base::Result<testsupport::DecodedProfile> p = testsupport::DecodePprof(upload.bytes);
  // A profile that does not decode is recorded as a failure and replaced by an empty one, so the
  // caller's checks go on without reading a missing value.
  EXPECT_TRUE(p) << upload.profile_type << ": " << p.error().Text();
  return p ? *p : testsupport::DecodedProfile{};
}

TEST_F(AgentTest, DeliversNamedProfilesAcrossBackoffAndErrors) {
  // The answers are used in this order: a request to wait, an error, then the profiles. The agent
  // must get past the first two to deliver anything.
  fake_->AnswerBackoff(700ms);
  fake_->AnswerError(500);
  fake_->AnswerProfile("CPU", 2s);
  fake_->AnswerProfile("CONTENTION", 1s);
  if (HeapProfileAvailable()) fake_->AnswerProfile("HEAP", 0ms);
  // The heap profile is queued and counted only where the process can take one.
  const size_t profiles = HeapProfileAvailable() ? 3 : 2;

  std::unique_ptr<ProfilerAgent> agent = Agent();
  // Running before the agent starts, so the first profile already has work to find.
  Workload workload;
  ASSERT_TRUE(agent->Start(AgentSettings{.Service = "profiler-test",
                                         .ServiceVersion = "1.2.3",
                                         .MutexProfiling = true,
                                         .CredentialsFile = WriteKey("varnel-test")}));
  ASSERT_TRUE(fake_->WaitForUploads(profiles, 60s));
  // The agent asks again at once, and the service holds that request.
  ASSERT_TRUE(fake_->WaitForUploads(profiles, 0ms));

  std::vector<testsupport::FakeProfilerService::Create> creates = fake_->Creates();
  // The request to wait and the error each used up one request without an upload, hence two more
  // requests than profiles.
  ASSERT_GE(creates.size(), profiles + 2);
  // The service's request to wait is honoured; an error waits the back-off (at least half of it).
  EXPECT_GE(creates[1].at - creates[0].at, 700ms);
  // The first back-off is 200 ms and the agent sleeps between half and all of it, so 100 ms is the
  // least to expect.
  EXPECT_GE(creates[2].at - creates[1].at, 100ms);
  nlohmann::json asked = nlohmann::json::parse(creates[0].body);
  EXPECT_EQ(creates[0].project, "varnel-test");
  EXPECT_EQ(asked["deployment"]["target"], "profiler-test");
  EXPECT_EQ(asked["deployment"]["labels"]["version"], "1.2.3");
  std::vector<std::string> types = asked["profileType"];
  EXPECT_THAT(types, ::testing::Contains("CPU"));
  EXPECT_THAT(types, ::testing::Contains("CONTENTION"));
  // The agent made several requests and uploads with this one token, so it is kept between them.
  EXPECT_EQ(fake_->TokensIssued(), 1);

  std::vector<testsupport::FakeProfilerService::Upload> uploads = fake_->Uploads();
  ASSERT_EQ(uploads.size(), profiles);
  EXPECT_EQ(uploads[0].profile_type, "CPU");
  EXPECT_THAT(uploads[0].name, StartsWith("projects/varnel-test/profiles/"));
  EXPECT_EQ(uploads[0].target, "profiler-test");
  EXPECT_EQ(uploads[0].version_label, "1.2.3");
  EXPECT_EQ(uploads[0].authorization, "Bearer ya29.test-token-1");
  testsupport::DecodedProfile cpu = Decode(uploads[0]);
  EXPECT_THAT(cpu.sample_types, ElementsAre("samples/count", "cpu/nanoseconds"));
  // A period of 10 ms is 100 samples a second. Two seconds of burning could give 200 samples, and
  // the check on the time below asks for only 10 of them, or 100 ms.
  EXPECT_EQ(cpu.period, 10'000'000);
  EXPECT_TRUE(cpu.HasFunction("ProfilerTestBurnCpu"));
  // The burning thread ran for two seconds, on a machine that may be busy with other work.
  EXPECT_GE(cpu.ValueIn("ProfilerTestBurnCpu", 1), 100'000'000);

  EXPECT_EQ(uploads[1].profile_type, "CONTENTION");
  testsupport::DecodedProfile contention = Decode(uploads[1]);
  EXPECT_THAT(contention.sample_types, ElementsAre("contentions/count", "delay/nanoseconds"));
  EXPECT_TRUE(contention.HasFunction("ProfilerTestContend"));
  // Index 0 is the number of waits and index 1 the time waited. With the lock held for about a
  // millisecond at a time, a one-second profile should far exceed these low bounds.
  EXPECT_GT(contention.ValueIn("ProfilerTestContend", 0), 10);
  EXPECT_GT(contention.ValueIn("ProfilerTestContend", 1), 10'000'000);

  if (HeapProfileAvailable()) {
    EXPECT_EQ(uploads[2].profile_type, "HEAP");
    testsupport::DecodedProfile heap = Decode(uploads[2]);
    EXPECT_THAT(heap.sample_types, ElementsAre("inuse_objects/count", "inuse_space/bytes"));
  }
}

TEST_F(AgentTest, TakesTurnsWithTheOnDemandCpuProfile) {
  // The test plays the on-demand route here by holding the profiler before the agent wants it.
  ASSERT_TRUE(TryAcquireCpuProfiler());
  fake_->AnswerProfile("CPU", 200ms);
  std::unique_ptr<ProfilerAgent> agent = Agent();
  ASSERT_TRUE(agent->Start(AgentSettings{.Service = "profiler-test", .CredentialsFile = WriteKey("varnel-test")}));
  // The profile lasts only 200 ms, so an agent that did not wait would have had time to deliver it
  // within this second.
  EXPECT_FALSE(fake_->WaitForUploads(1, 1s));
  ReleaseCpuProfiler();
  // The agent polls for the profiler every 200 ms. It gives it back before it uploads, so an
  // upload seen here means the profiler is free.
  ASSERT_TRUE(fake_->WaitForUploads(1, 30s));
  // And the route finds it free again once the agent is done.
  ASSERT_TRUE(TryAcquireCpuProfiler());
  // The claim is process-wide: a later test that takes a CPU profile would wait for ever without
  // this.
  ReleaseCpuProfiler();
}

TEST_F(AgentTest, RefreshesTheTokenBeforeItExpires) {
  fake_ = std::make_unique<testsupport::FakeProfilerService>(std::chrono::seconds(2));
  // The new fake has its own address, so the environment set up for the first one must be written
  // again.
  SetUp();
  // Recording takes as long as the two seconds the fake was made with, so the token that asked for
  // the profile is replaced before the upload.
  fake_->AnswerProfile("CONTENTION", 2s);
  fake_->AnswerProfile("CONTENTION", 100ms);
  std::unique_ptr<ProfilerAgent> agent = Agent();
  ASSERT_TRUE(agent->Start(AgentSettings{.Service = "profiler-test",
                                         .MutexProfiling = true,
                                         .CredentialsFile = WriteKey("varnel-test")}));
  ASSERT_TRUE(fake_->WaitForUploads(2, 30s));
  std::vector<testsupport::FakeProfilerService::Upload> uploads = fake_->Uploads();
  // The first token served the request for this profile, and the upload already carries the
  // second.
  EXPECT_EQ(uploads[0].authorization, "Bearer ya29.test-token-2");
  EXPECT_EQ(uploads[1].authorization, "Bearer ya29.test-token-2");
  // A lower bound only, as the request that follows the last upload may bring a third token.
  EXPECT_GE(fake_->TokensIssued(), 2);
}

TEST_F(AgentTest, DefaultCredentialsComeFromTheMetadataServer) {
  fake_->SetMetadataProject("metadata-project");
  fake_->AnswerProfile("CONTENTION", 100ms);
  std::unique_ptr<ProfilerAgent> agent = Agent();
  // No key file is given and `SetUp` cleared the credentials variable, which leaves the metadata
  // server to supply both the token and the project.
  ASSERT_TRUE(agent->Start(AgentSettings{.Service = "profiler-test", .MutexProfiling = true}));
  ASSERT_TRUE(fake_->WaitForUploads(1, 30s));
  EXPECT_EQ(fake_->Creates()[0].project, "metadata-project");
  EXPECT_EQ(fake_->Uploads()[0].authorization, "Bearer ya29.test-token-1");
}

TEST_F(AgentTest, GoogleApplicationCredentialsNamesTheKeyFile) {
  fake_->AnswerProfile("CPU", 100ms);
  // Neither the settings nor the metadata server name this project, so seeing it in the request
  // proves the variable's file was read.
  setenv(kCredentialsVariable, WriteKey("from-the-key").c_str(), 1);
  std::unique_ptr<ProfilerAgent> agent = Agent();
  ASSERT_TRUE(agent->Start(AgentSettings{.Service = "profiler-test"}));
  ASSERT_TRUE(fake_->WaitForUploads(1, 30s));
  EXPECT_EQ(fake_->Creates()[0].project, "from-the-key");
  // A second start of a running agent is refused.
  base::Result<void> again = agent->Start(AgentSettings{.Service = "profiler-test"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "profiler: the agent is already running");
}

TEST_F(AgentTest, StartFailsWithoutCredentialsOrProject) {
  // A port nobody listens on stands for a metadata server that is not there.
  base::Result<int> port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port);
  const std::string closed = "127.0.0.1:" + std::to_string(*port);
  // A well-formed key that names no project, so the lookup succeeds and the failure comes from the
  // project check after it.
  const std::string no_project = WriteKey("");
  const std::string user_key = dir_.Join("user.json");
  testsupport::WriteFile(user_key, R"({"type": "authorized_user", "client_id": "x", "refresh_token": "y"})");
  // An empty `env_credentials` or `metadata_host` keeps what `SetUp` chose. `error` is only the
  // beginning of the message, since the text after "did not answer: " depends on the system.
  struct Case {
    std::string name;
    AgentSettings settings;
    std::string env_credentials;
    std::string metadata_host;
    std::string error;
  };
  // The last case lacks a project as well, yet expects the complaint about the service name: that
  // check comes first, before any credentials are read.
  const Case cases[] = {
      {"missing file", {.Service = "s", .ProjectId = "p", .CredentialsFile = "/nonexistent/key.json"}, "", "",
       "profiler: credentials file: open /nonexistent/key.json: no such file or directory"},
      {"missing default file", {.Service = "s", .ProjectId = "p"}, "/nonexistent/default.json", "",
       "profiler: GOOGLE_APPLICATION_CREDENTIALS: open /nonexistent/default.json: no such file or directory"},
      {"other kind of credentials", {.Service = "s", .CredentialsFile = user_key}, "", "",
       "profiler: credentials file: " + user_key +
           ": credentials of type \"authorized_user\" are not supported, only \"service_account\""},
      {"no metadata server", {.Service = "s", .ProjectId = "p"}, "", closed,
       "profiler: no credentials: no credentials file, GOOGLE_APPLICATION_CREDENTIALS is not set, and the "
       "metadata server " + closed + " did not answer: "},
      {"no project", {.Service = "s", .CredentialsFile = no_project}, "", "",
       "profiler: no project ID: none was given and the credentials do not name one"},
      {"no service", {.ProjectId = "p", .CredentialsFile = no_project}, "", "", "profiler: a service name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.env_credentials.empty()) setenv(kCredentialsVariable, c.env_credentials.c_str(), 1);
    if (!c.metadata_host.empty()) setenv(kMetadataHostVariable, c.metadata_host.c_str(), 1);
    // Each case gets a fresh agent, destroyed at the end of this statement; the result outlives
    // it.
    base::Result<void> started = Agent()->Start(c.settings);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Text(), StartsWith(c.error));
    // Undoes this case's environment so that the next one starts from the fixture's defaults.
    SetUp();
  }
  // None of the refused starts may have sent the service a request.
  EXPECT_TRUE(fake_->Creates().empty());
}

}  // namespace
}  // namespace pillar::profiler
