// Agents receive GitOps manifests from a real git repository through the built `ostrel`, a fake storage
// service that answers from that repository, and a fake web application.
#include <signal.h>

#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pillar/rpc/status.h"
#include "tests/ostrel/logged_address.h"
#include "tests/support/fake_storage.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/git_repo.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_agent.h"

namespace {

using namespace std::chrono_literals;
using Snapshot = testsupport::TestAgent::Snapshot;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
constexpr char kSecret[] = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=\n";
constexpr char kStorageToken[] = "storage-secret";
// The fake web application knows the agent by this token, and the project_info route expects the
// same one back as a bearer token.
constexpr char kAgentToken[] = "agent-token";

// Unlike an agent's configuration, the manifests' repository is not part of the agent's data here:
// ostrel has to ask the project_info route for it, per project. Tests commit files, call
// StartOstrel, and read snapshots through Fetch.
class GitopsTest : public ::testing::Test {
 protected:
  GitopsTest()
      : repo_(tmp_.Join("storage/manifests.git"), tmp_.Join("work")),
        storage_({.token = kStorageToken, .storage_root = tmp_.Join("storage")}),
        varnel_("0123456789abcdef0123456789abcdef") {
    storage_.ServeTcp();
    testsupport::WriteFile(tmp_.Join("varnel-secret"), kSecret);
    varnel_.AddAgent(kAgentToken, testsupport::FakeAgent{.id = 17, .project_id = 42, .name = "prod"});
    // The handler captures this and calls storage_.address() when a request arrives, so the
    // storage server must be serving by then and must outlive varnel_.
    varnel_.Route("/api/v4/internal/kubernetes/project_info",
                  [this](const testsupport::HttpRequest& req, testsupport::HttpResponseWriter& w) {
                    w.SetHeader("Content-Type", "application/json");
                    // ostrel has to pass on the token of the agent that asked; any other
                    // credential gets 401.
                    if (req.Header("Authorization") != std::string("Bearer ") + kAgentToken) {
                      w.SetStatus(401);
                      w.Write(R"({"message":"401 Unauthorized"})");
                      return;
                    }
                    // The project path is looked for in its percent-encoded form, "/" as %2F. Any
                    // other project gets 403, which LimitsAndUserErrors uses with "someone/else".
                    if (req.target.find("id=platform%2Fmanifests") == std::string::npos) {
                      w.SetStatus(403);
                      w.Write(R"({"message":"403 Forbidden"})");
                      return;
                    }
                    // The relative path is resolved below storage_root, where the constructor
                    // placed manifests.git.
                    nlohmann::json body = {
                        {"project_id", 99},
                        {"tavrin_info", {{"address", storage_.address()}, {"token", kStorageToken}, {"features", {}}}},
                        {"tavrin_repository",
                         {{"storage_name", "default"},
                          {"relative_path", "manifests.git"},
                          {"vn_repository", "project-99"},
                          {"vn_project_path", "platform/manifests"}}},
                    };
                    w.SetStatus(200);
                    w.Write(body.dump());
                  });
  }

  // `gitops` is the module's configuration, below "agent.gitops"; `rates` the limits on the calls to the web
  // application and the storage service, raised for many agents.
  std::string StartOstrel(const std::string& gitops = "    poll_period: 0.1s\n    max_manifest_file_size: 300000\n"
                                                      "    max_total_manifest_file_size: 400000\n"
                                                      "    max_number_of_paths: 3\n    max_number_of_files: 10\n",
                          bool raised_rates = false) {
    // The default limits are small so that tests can hit them exactly: 300000 bytes a file, 400000
    // in total, 3 paths. A caller's own string replaces all of them, and its lines need four
    // leading spaces to nest under gitops.
    const std::string rate = "    refill_rate_per_second: 1000000\n    bucket_size: 1000000\n";
    std::string config = tmp_.Join("ostrel.yaml");
    testsupport::WriteFile(config, "varnel:\n  address: " + varnel_.Url() + "\n  authentication_secret_file: " +
                                       tmp_.Join("varnel-secret") + "\n" +
                                       (raised_rates ? "  api_rate_limit:\n" + rate : "") +
                                       "observability:\n  listen:\n    address: 127.0.0.1:0\n"
                                       "agent:\n  listen:\n    address: 127.0.0.1:0\n  gitops:\n" +
                                       gitops +
                                       (raised_rates ? "tavrin:\n  global_api_rate_limit:\n" + rate +
                                                           "  per_server_api_rate_limit:\n" + rate
                                                     : ""));
    ostrel_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{OSTREL_PATH, "--configuration-file", config}, std::vector<std::string>{},
        tmp_.Path());
    // The listeners use port 0, so the address has to be taken from this log line, and only after
    // it has appeared.
    EXPECT_TRUE(ostrel_->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << ostrel_->Stderr();
    return ostreltest::LoggedAddress(ostrel_->Stderr(), "Ferrow API endpoint is up");
  }

  // Opens a stream and reads it to its end. How it ended is left in the snapshot's end member, for
  // the caller to check, since some tests want a failure. With the default empty commit the agent
  // holds nothing and is served the current head.
  Snapshot Fetch(testsupport::TestAgent& agent, const std::vector<std::string>& globs, const std::string& commit = "",
                 const std::string& project = "platform/manifests") {
    auto stream = agent.GetObjectsToSynchronize(agent.Context(kTimeout), project, commit, globs);
    EXPECT_TRUE(stream.has_value());
    // EXPECT has already recorded the failure; returning here keeps the empty result from being
    // dereferenced.
    if (!stream) return {};
    return testsupport::TestAgent::ReadSnapshot(*stream);
  }

  void TearDown() override {
    if (ostrel_ == nullptr) return;
    ostrel_->Signal(SIGTERM);
    auto status = ostrel_->Wait(kTimeout);
    // A missing status becomes -1, so a process that does not stop in time fails the test as a
    // wrong exit code does.
    EXPECT_EQ(status.value_or(-1), 0) << ostrel_->Stderr();
  }

  testsupport::TempDir tmp_;
  testsupport::GitRepo repo_;
  testsupport::FakeStorageServer storage_;
  // Declared after storage_, and so destroyed before it, because its project_info handler reads
  // storage_.
  testsupport::FakeVarnel varnel_;
  std::unique_ptr<testsupport::Process> ostrel_;
};

// The expected lists fix the glob rules: a leading slash makes no difference, "*" matches a name
// starting with a dot such as .x.yaml, and "**" goes down into sub but not into .hidden.
TEST_F(GitopsTest, SnapshotsSelectFilesByGlob) {
  repo_.Write("manifests/a.yaml", "kind: A\n");
  repo_.Write("manifests/b.yaml", "kind: B\n");
  repo_.Write("manifests/.x.yaml", "kind: X\n");
  repo_.Write("manifests/.hidden/h.yaml", "kind: Hidden\n");
  repo_.Write("manifests/sub/deep.yaml", "kind: Deep\n");
  repo_.Write("apps/a.yaml", "app: a\n");
  repo_.Write("apps/b.yaml", "app: b\n");
  repo_.Write("apps/c.yaml", "app: c\n");
  // Exactly max_manifest_file_size, so it must still be accepted; the next test shows that 300001
  // bytes are refused.
  std::string exact(300000, 'e');
  repo_.Write("big/exact.yaml", exact);
  repo_.Write("README.md", "manifests\n");
  std::string head = repo_.CommitAndPush("manifests");
  std::string address = StartOstrel();
  ASSERT_FALSE(address.empty());
  testsupport::TestAgent agent(address, kAgentToken);

  struct Case {
    std::vector<std::string> globs;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{"/manifests/*.yaml"}, {"manifests/.x.yaml", "manifests/a.yaml", "manifests/b.yaml"}},
      {{"manifests/*.yaml"}, {"manifests/.x.yaml", "manifests/a.yaml", "manifests/b.yaml"}},
      {{"manifests/**/*.yaml"}, {"manifests/.x.yaml", "manifests/a.yaml", "manifests/b.yaml", "manifests/sub/deep.yaml"}},
      {{"{apps,manifests}/a.yaml"}, {"apps/a.yaml", "manifests/a.yaml"}},
      {{"apps/[ab].yaml", "manifests/sub/*"}, {"apps/a.yaml", "apps/b.yaml", "manifests/sub/deep.yaml"}},
      {{"nothing/*.yaml"}, {}},
  };
  for (const Case& c : cases) {
    Snapshot s = Fetch(agent, c.globs);
    ASSERT_TRUE(s.end.has_value()) << testing::PrintToString(c.globs) << ": " << s.end.error().Text();
    EXPECT_EQ(s.commit_id, head);
    EXPECT_TRUE(s.trailer);
    std::vector<std::string> got;
    for (const auto& [path, content] : s.files) got.push_back(path);
    // The comparison includes order, so the expected lists are sorted by path, with "." ahead of
    // letters.
    EXPECT_EQ(got, c.files) << testing::PrintToString(c.globs);
  }
  Snapshot big = Fetch(agent, {"big/*.yaml"});
  ASSERT_TRUE(big.end.has_value()) << big.end.error().Text();
  EXPECT_EQ(big.files["big/exact.yaml"], exact);
  // A file of 300000 bytes cannot fit in one object of at most 131072: it takes at least three,
  // for example 131072 + 131072 + 37856. The comparison above shows that the pieces join up again
  // in order.
  for (size_t size : big.object_sizes) EXPECT_LE(size, 131072u);

  // The agent that holds the head waits for the next commit.
  auto waiting = agent.GetObjectsToSynchronize(agent.Context(kTimeout), "platform/manifests", head, {"apps/*.yaml"});
  ASSERT_TRUE(waiting.has_value());
  repo_.Write("apps/d.yaml", "app: d\n");
  std::string next = repo_.CommitAndPush("one more app");
  // Reads to the end of the stream, so this returns only because the stream closes after one
  // snapshot; it does not stay open for further commits.
  Snapshot moved = testsupport::TestAgent::ReadSnapshot(*waiting);
  ASSERT_TRUE(moved.end.has_value()) << moved.end.error().Text();
  EXPECT_EQ(moved.commit_id, next);
  // The snapshot holds all four files under apps, not just the one that was added.
  EXPECT_EQ(moved.files.size(), 4u);
  EXPECT_EQ(moved.files["apps/d.yaml"], "app: d\n");
}

TEST_F(GitopsTest, LimitsAndUserErrors) {
  repo_.Write("manifests/a.yaml", "kind: A\n");
  // One byte above max_manifest_file_size, yet below the total limit, so the limit for a single
  // file is the one that answers.
  repo_.Write("toobig/over.yaml", std::string(300001, 'o'));
  // Exactly the total budget in the first two files; the third finds it spent.
  repo_.Write("budget/a.yaml", std::string(200000, 'a'));
  // Each of the two files stays below the 300000 allowed for one file, so only the total of 400000
  // can stop this case.
  repo_.Write("budget/b.yaml", std::string(200000, 'b'));
  repo_.Write("budget/c.yaml", "c: 1\n");
  for (int i = 0; i < 11; ++i) repo_.Write("many/f" + std::to_string(i) + ".yaml", "n: " + std::to_string(i) + "\n");
  repo_.CommitAndPush("limits");
  std::string address = StartOstrel();
  ASSERT_FALSE(address.empty());
  testsupport::TestAgent agent(address, kAgentToken);

  struct Case {
    std::vector<std::string> globs;
    base::StatusCode code;
    std::string text;
  };
  const std::string prefix = "GitOps: failed to get objects to synchronize: manifest file: ";
  // The first case reaches manifests/a.yaml through both globs, and a repeated path is an error,
  // not silently merged. The last asks for 4 paths where 3 are allowed: the request itself is at
  // fault, hence kInvalidArgument and a text without the common prefix.
  const std::vector<Case> cases = {
      {{"manifests/a.yaml", "manifests/*.yaml"}, base::StatusCode::kFailedPrecondition,
       prefix + "path visited more than once: manifests/a.yaml"},
      {{"toobig/*.yaml"}, base::StatusCode::kFailedPrecondition, prefix + "FileTooBig: TreeEntry: file is too big: toobig/over.yaml"},
      {{"budget/*.yaml"}, base::StatusCode::kFailedPrecondition, prefix + "maximum total size of files limit reached: 400000"},
      {{"many/f1.yaml"}, base::StatusCode::kFailedPrecondition, prefix + "maximum number of files limit reached: 10"},
      {{"[oops"}, base::StatusCode::kFailedPrecondition, prefix + "glob [oops match failed: syntax error in pattern"},
      {{"a/*", "b/*", "c/*", "d/*"}, base::StatusCode::kInvalidArgument,
       "maximum number of GitOps paths per manifest project is 3, but 4 was requested"},
  };
  for (const Case& c : cases) {
    Snapshot s = Fetch(agent, c.globs);
    ASSERT_FALSE(s.end.has_value()) << testing::PrintToString(c.globs);
    EXPECT_EQ(s.end.error().Code(), c.code) << s.end.error().Text();
    EXPECT_NE(s.end.error().Text().find(c.text), std::string::npos) << s.end.error().Text();
    // The trailer marks a complete snapshot. An error may come after some files were sent, so its
    // absence is how an agent knows not to apply what it has.
    EXPECT_FALSE(s.trailer);
  }

  Snapshot forbidden = Fetch(agent, {"*.yaml"}, "", "someone/else");
  ASSERT_FALSE(forbidden.end.has_value());
  EXPECT_EQ(forbidden.end.error().Code(), base::StatusCode::kPermissionDenied) << forbidden.end.error().Text();
  // The project lookup was refused before a snapshot could begin, so not even a commit id was
  // sent.
  EXPECT_TRUE(forbidden.commit_id.empty());
}

}  // namespace

namespace {

// The text searched for must not be empty: the position would then never advance and the loop
// would not end.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Many agents that never read their snapshot, far more than any pool of the server has threads, and one agent
// that does: it gets its snapshot as soon as it asks, within one poll period.
TEST_F(GitopsTest, AgentsThatNeverReadDelayNoOtherAgent) {
  // Spread as 20 streams on each of 10 connections.
  constexpr int kStalled = 200;
  constexpr int kConnections = 10;
  // Long enough that a loaded sanitizer build still fetches well within it; before the sends waited without
  // a thread the good agent got nothing in any period.
  constexpr auto kPollPeriod = 15s;
  // Far more than the transport's window, the client's read-ahead and the stream's send queue hold.
  for (int i = 0; i < 3; ++i) repo_.Write("big/f" + std::to_string(i) + ".yaml", std::string(500000, 'a' + i));
  std::string head = repo_.CommitAndPush("big manifests");
  // The period must match kPollPeriod above. The three files add up to 1500000 bytes, so the
  // limits are lifted to 1000000 a file and 2000000 in total; otherwise the attempts would fail
  // instead of waiting on their agents.
  std::string address = StartOstrel("    poll_period: 15s\n    max_manifest_file_size: 1000000\n"
                                    "    max_total_manifest_file_size: 2000000\n",
                                    /*raised_rates=*/true);
  ASSERT_FALSE(address.empty());

  std::vector<std::unique_ptr<testsupport::TestAgent>> stalled_agents;
  // Holds the streams open until the test ends; nothing ever reads from them.
  std::vector<pillar::rpc::ClientStream> stalled;
  for (int c = 0; c < kConnections; ++c) {
    auto& agent = stalled_agents.emplace_back(
        std::make_unique<testsupport::TestAgent>(address, kAgentToken, testsupport::TestAgent::NonReadingDial()));
    for (int i = 0; i < kStalled / kConnections; ++i) {
      auto stream = agent->GetObjectsToSynchronize(agent->Context(kTimeout), "platform/manifests", "", {"big/*.yaml"});
      ASSERT_TRUE(stream.has_value()) << stream.error().Text();
      stalled.push_back(std::move(*stream));
    }
  }
  // Every stalled agent's attempt has begun its snapshot, and soon waits for its agent to read.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (Count(ostrel_->Stderr(), "GitOps: new commit") < kStalled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // Exactly 200: one attempt for each stalled stream, and none of them started over. The reading
  // agent connects later, so its own log line cannot disturb the count.
  ASSERT_EQ(Count(ostrel_->Stderr(), "GitOps: new commit"), static_cast<size_t>(kStalled));
  // The line is logged before the files are sent, so the sends get a moment to fill the buffers
  // and stop.
  std::this_thread::sleep_for(1s);

  testsupport::TestAgent good(address, kAgentToken);
  const auto start = std::chrono::steady_clock::now();
  Snapshot s = Fetch(good, {"big/*.yaml"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s.end.has_value()) << s.end.error().Text();
  EXPECT_EQ(s.commit_id, head);
  EXPECT_TRUE(s.trailer);
  ASSERT_EQ(s.files.size(), 3u);
  // The last file, i = 2, was filled with 'a' + 2 = 'c'; comparing it in full shows that the end
  // of the snapshot arrived intact.
  EXPECT_EQ(s.files["big/f2.yaml"], std::string(500000, 'c'));
  // Fetch returns only at the end of the stream, so the time covers the whole snapshot, not just
  // its first message.
  EXPECT_LT(took, kPollPeriod) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
