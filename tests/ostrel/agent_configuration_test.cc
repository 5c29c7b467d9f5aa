// Agents receive their configuration from a real git repository through the built `ostrel`, a fake storage
// service that answers from that repository, and a fake web application.
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/module/agent_configuration/rpc/rpc.pb.h"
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
using ::varnel::agent::agent_configuration::rpc::ConfigurationResponse;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
// The trailing newline is written to the secret file together with the text, so each ostrel
// started here reads a secret file that ends in a line break.
constexpr char kSecret[] = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=\n";
// Both the fake storage server and the agents' tavrin_token take this constant, so the credential
// ostrel learns from the web application matches the one the storage service was set up with.
constexpr char kStorageToken[] = "storage-secret";

// A test commits files, registers its agents with AddAgent, then calls StartOstrel and opens
// streams on the address it returns. Clients and streams are locals of the test body, so they are
// already destroyed when TearDown asks ostrel to stop.
class AgentConfigurationTest : public ::testing::Test {
 protected:
  // The repository lies under storage/, which is also the root of the fake storage server. That is
  // why relative_path "agents.git" in AddAgent resolves to it: the directory and the two names
  // have to change together.
  AgentConfigurationTest()
      : repo_(tmp_.Join("storage/agents.git"), tmp_.Join("work")),
        storage_({.token = kStorageToken, .storage_root = tmp_.Join("storage")}),
        varnel_("0123456789abcdef0123456789abcdef") {
    // Serving starts in the constructor because AddAgent later puts storage_.address() into the
    // data the web application hands to ostrel.
    storage_.ServeTcp();
    testsupport::WriteFile(tmp_.Join("varnel-secret"), kSecret);
  }

  // The name picks the file and the id only labels the result: name "prod" with id 17 reads
  // .varnel/agents/prod/config.yaml and gets a configuration whose agent_id is 17. Two tokens may
  // therefore share a name and read the same file.
  void AddAgent(const std::string& token, int64_t id, const std::string& name) {
    varnel_.AddAgent(token, testsupport::FakeAgent{.id = id,
                                                   .project_id = 42,
                                                   .name = name,
                                                   .tavrin_address = storage_.address(),
                                                   .tavrin_token = kStorageToken,
                                                   .relative_path = "agents.git"});
  }

  // Starts ostrel polling every `poll_period`; the agent-facing address. `raised_rates` lifts the limits on
  // the calls to the web application and the storage service, for many agents.
  std::string StartOstrel(const std::string& max_connection_age = "1800s", const std::string& poll_period = "0.1s",
                          bool raised_rates = false) {
    // The four leading spaces matter: the block is pasted below keys that are themselves indented
    // by two, under both varnel and tavrin, and YAML nests by indentation.
    const std::string rate = "    refill_rate_per_second: 1000000\n    bucket_size: 1000000\n";
    std::string config = tmp_.Join("ostrel.yaml");
    // Both listeners ask for port 0, so the system picks free ports and tests running in parallel
    // do not collide. The real port is known only from ostrel's log.
    testsupport::WriteFile(config, "varnel:\n  address: " + varnel_.Url() + "\n  authentication_secret_file: " +
                                       tmp_.Join("varnel-secret") + "\n" +
                                       (raised_rates ? "  api_rate_limit:\n" + rate : "") +
                                       "observability:\n  listen:\n    address: 127.0.0.1:0\n"
                                       "agent:\n  listen:\n    address: 127.0.0.1:0\n    max_connection_age: " +
                                       max_connection_age + "\n  configuration:\n    poll_period: " + poll_period +
                                       "\n" +
                                       (raised_rates ? "tavrin:\n  global_api_rate_limit:\n" + rate +
                                                           "  per_server_api_rate_limit:\n" + rate
                                                     : ""));
    ostrel_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{OSTREL_PATH, "--configuration-file", config}, std::vector<std::string>{},
        tmp_.Path());
    // The address can be read only once this line has been logged. EXPECT is used because ASSERT
    // needs a function returning void; callers stop on their own with
    // ASSERT_FALSE(address.empty()).
    EXPECT_TRUE(ostrel_->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << ostrel_->Stderr();
    return ostreltest::LoggedAddress(ostrel_->Stderr(), "Ferrow API endpoint is up");
  }

  void TearDown() override {
    // A test that stopped on an assertion before StartOstrel has no process to end.
    if (ostrel_ == nullptr) return;
    ostrel_->Signal(SIGTERM);
    auto status = ostrel_->Wait(kTimeout);
    // A wait that times out yields no status, which value_or turns into -1, so a hang fails like a
    // bad exit code. Every test that starts ostrel thus also checks that SIGTERM leads to exit
    // code 0 within kTimeout.
    EXPECT_EQ(status.value_or(-1), 0) << ostrel_->Stderr();
  }

  // Declaration order is relied on: tmp_ comes first because the initializers of repo_ and
  // storage_ call tmp_.Join. Destruction runs in reverse, so ostrel_ goes before the servers it
  // talks to, and the directory goes last.
  testsupport::TempDir tmp_;
  testsupport::GitRepo repo_;
  testsupport::FakeStorageServer storage_;
  testsupport::FakeVarnel varnel_;
  std::unique_ptr<testsupport::Process> ostrel_;
};

TEST_F(AgentConfigurationTest, AgentReceivesItsConfigurationAndEveryNewCommit) {
  repo_.Write(".varnel/agents/prod/config.yaml",
              "gitops:\n  manifest_projects:\n  - id: platform/manifests\n    paths:\n    - glob: 'deploy/**/*.yaml'\n"
              "observability:\n  logging:\n    level: debug\n");
  std::string first = repo_.CommitAndPush("first configuration");
  AddAgent("prod-token", 17, "prod");
  std::string address = StartOstrel();
  ASSERT_FALSE(address.empty());

  testsupport::TestAgent agent(address, "prod-token");
  // The empty commit id says that the agent holds no configuration yet, so the head is sent
  // without waiting for a push.
  auto stream = agent.GetConfiguration(agent.Context(kTimeout), "");
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  ConfigurationResponse resp;
  ASSERT_TRUE(stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), first);
  EXPECT_EQ(resp.configuration().agent_id(), 17);
  EXPECT_EQ(resp.configuration().project_id(), 42);
  ASSERT_EQ(resp.configuration().gitops().manifest_projects_size(), 1);
  EXPECT_EQ(resp.configuration().gitops().manifest_projects(0).id(), "platform/manifests");
  EXPECT_EQ(resp.configuration().gitops().manifest_projects(0).paths(0).glob(), "deploy/**/*.yaml");
  EXPECT_EQ(resp.configuration().observability().logging().level(), ::varnel::agent::agentcfg::debug);

  // A push moves the branch: the new configuration follows on the same stream.
  repo_.Write(".varnel/agents/prod/config.yaml", "cilium:\n  hubble_relay_address: hubble-relay.kube-system:80\n");
  std::string second = repo_.CommitAndPush("second configuration");
  ASSERT_TRUE(stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), second);
  // The second file has no gitops section, so this shows that a response carries the whole new
  // configuration and is not merged into the previous one, even though resp is reused.
  EXPECT_FALSE(resp.configuration().has_gitops());
  EXPECT_EQ(resp.configuration().cilium().hubble_relay_address(), "hubble-relay.kube-system:80");

  // A commit that does not touch the file sends the same configuration again.
  repo_.Write("README.md", "agents\n");
  std::string third = repo_.CommitAndPush("unrelated");
  ASSERT_TRUE(stream->Recv(resp).has_value()) << ostrel_->Stderr();
  // What counts as new is the commit id, not the file's content: the id moves on while the address
  // below stays the same.
  EXPECT_EQ(resp.commit_id(), third);
  EXPECT_EQ(resp.configuration().cilium().hubble_relay_address(), "hubble-relay.kube-system:80");

  // An empty file: only the agent's identity.
  repo_.Write(".varnel/agents/prod/config.yaml", "");
  std::string fourth = repo_.CommitAndPush("empty");
  ASSERT_TRUE(stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), fourth);
  EXPECT_FALSE(resp.configuration().has_cilium());
  EXPECT_EQ(resp.configuration().agent_id(), 17);

  // A file the user broke ends the stream with a precondition failure the agent shows.
  repo_.Write(".varnel/agents/prod/config.yaml", "gitopz: {}\n");
  // The key is misspelled as gitopz, and an unknown key has to fail the parse; skipping it would
  // silently leave the agent with an empty configuration.
  repo_.CommitAndPush("broken");
  auto broken = stream->Recv(resp);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Code(), base::StatusCode::kFailedPrecondition) << broken.error().Text();
  EXPECT_NE(broken.error().Text().find("Config: failed to parse agent configuration: "), std::string::npos)
      << broken.error().Text();

  // An agent that already holds the head's configuration receives nothing until the branch moves.
  std::string head = repo_.Git({"rev-parse", "HEAD"});
  repo_.Write(".varnel/agents/prod/config.yaml", "observability:\n  logging:\n    level: warn\n");
  auto holding = agent.GetConfiguration(agent.Context(kTimeout), head);
  ASSERT_TRUE(holding.has_value());
  // The valid file was written to the work tree earlier but reaches ostrel only with this push,
  // after the stream is open. The first message must therefore carry this commit.
  std::string fixed = repo_.CommitAndPush("fixed");
  ASSERT_TRUE(holding->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), fixed);
  EXPECT_EQ(resp.configuration().observability().logging().level(), ::varnel::agent::agentcfg::warn);
}

// One commit holds all the bad files, and each case gets an agent of its own whose name leads to
// one of them. The stream itself opens normally; the failure arrives from the first Recv.
TEST_F(AgentConfigurationTest, UserErrorsEndTheStreamWithFailedPrecondition) {
  // The key is in camel case, while the accepted spelling is manifest_projects, so parsing fails.
  repo_.Write(".varnel/agents/camel/config.yaml", "gitops:\n  manifestProjects: []\n");
  // An unquoted 123 is a YAML number, and the parser must refuse it for a text field, not convert
  // it.
  repo_.Write(".varnel/agents/number/config.yaml", "gitops:\n  manifest_projects:\n  - id: 123\n");
  // This file parses, but the empty address fails validation, hence the different message prefix
  // "invalid agent configuration".
  repo_.Write(".varnel/agents/invalid/config.yaml", "cilium:\n  hubble_relay_address: ''\n");
  // Git stores no directories by themselves; writing a file below config.yaml turns that path into
  // a directory in the commit.
  repo_.Write(".varnel/agents/dir/config.yaml/inner", "x");
  // The content is a single YAML comment of 2 + 204800 + 1 = 204803 bytes. It would parse without
  // trouble, so the size is all there is to refuse.
  repo_.Write(".varnel/agents/big/config.yaml", "# " + std::string(200 * 1024, 'x') + "\n");
  repo_.Write(".varnel/agents/config.yaml", "cilium:\n  hubble_relay_address: elsewhere:80\n");
  repo_.CommitAndPush("agents");
  struct Case {
    std::string name;
    std::string want;
  };
  // Each want is searched for as a substring, so entries that end in a colon leave the parser's or
  // validator's own wording open.
  const std::vector<Case> cases = {
      {"camel", "Config: failed to parse agent configuration: "},
      {"number", "Config: failed to parse agent configuration: "},
      {"invalid", "Config: invalid agent configuration: "},
      {"missing", "Config: agent configuration file: FileNotFound: TreeEntry.Recv: file/directory/ref not found: "
                  ".varnel/agents/missing/config.yaml"},
      {"dir", "Config: agent configuration file: UnexpectedTreeEntryType: TreeEntry.Recv: file is not a usual file: "
              ".varnel/agents/dir/config.yaml"},
      {"big", "Config: agent configuration file: FileTooBig: TreeEntry: file is too big: .varnel/agents/big/config.yaml"},
      // Names that would read another file of the repository.
      {"..", "Config: invalid agent name: "},
      {"prod/../..", "Config: invalid agent name: "},
  };
  // The index ties a case to its token and id: "dir" is entry 4, so it uses token-4 and id 104.
  // The loop below rebuilds the same token from the same index.
  for (size_t i = 0; i < cases.size(); ++i) AddAgent("token-" + std::to_string(i), 100 + i, cases[i].name);
  std::string address = StartOstrel();
  ASSERT_FALSE(address.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    testsupport::TestAgent agent(address, "token-" + std::to_string(i));
    auto stream = agent.GetConfiguration(agent.Context(kTimeout), "");
    ASSERT_TRUE(stream.has_value());
    ConfigurationResponse resp;
    auto r = stream->Recv(resp);
    ASSERT_FALSE(r.has_value()) << cases[i].name << " received " << resp.ShortDebugString();
    EXPECT_EQ(r.error().Code(), base::StatusCode::kFailedPrecondition) << cases[i].name << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find(cases[i].want), std::string::npos) << cases[i].name << ": " << r.error().Text();
  }
}

// The agent already holds the head and nothing is pushed, so no message can come before the end.
// With a connection age of 2s and a client timeout of 60s, it is the server that ends the stream.
TEST_F(AgentConfigurationTest, StreamEndsWithoutErrorAtTheConnectionAge) {
  repo_.Write(".varnel/agents/prod/config.yaml", "");
  std::string head = repo_.CommitAndPush("one");
  AddAgent("prod-token", 17, "prod");
  std::string address = StartOstrel("2s");
  ASSERT_FALSE(address.empty());
  testsupport::TestAgent agent(address, "prod-token");
  auto stream = agent.GetConfiguration(agent.Context(kTimeout), head);
  ASSERT_TRUE(stream.has_value());
  ConfigurationResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r.has_value());
  // kEOF stands for a stream closed with an OK status, so an agent can reconnect without reporting
  // a failure.
  EXPECT_TRUE(base::Is(r.error(), pillar::rpc::kEOF)) << r.error().Text();
}

TEST_F(AgentConfigurationTest, AgentsOfOneRepositoryEachReceiveEveryNewCommit) {
  repo_.Write(".varnel/agents/prod/config.yaml", "observability:\n  logging:\n    level: debug\n");
  repo_.Write(".varnel/agents/stage/config.yaml", "observability:\n  logging:\n    level: info\n");
  std::string first = repo_.CommitAndPush("two agents");
  AddAgent("prod-token", 17, "prod");
  AddAgent("stage-token", 18, "stage");
  // Shares the name "prod" with agent 17 and so reads the same file, but under its own id and
  // token.
  AddAgent("leaving-token", 19, "prod");
  std::string address = StartOstrel();
  ASSERT_FALSE(address.empty());

  testsupport::TestAgent prod(address, "prod-token");
  testsupport::TestAgent stage(address, "stage-token");
  testsupport::TestAgent leaving(address, "leaving-token");
  auto prod_stream = prod.GetConfiguration(prod.Context(kTimeout), "");
  auto stage_stream = stage.GetConfiguration(stage.Context(kTimeout), "");
  // Gives this stream a context that can be canceled by itself, leaving the streams of prod and
  // stage untouched.
  auto [leaving_ctx, leave] = base::WithCancel(leaving.Context(kTimeout));
  auto leaving_stream = leaving.GetConfiguration(leaving_ctx, "");
  ASSERT_TRUE(prod_stream.has_value() && stage_stream.has_value() && leaving_stream.has_value());
  ConfigurationResponse resp;
  ASSERT_TRUE(prod_stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), first);
  EXPECT_EQ(resp.configuration().agent_id(), 17);
  EXPECT_EQ(resp.configuration().observability().logging().level(), ::varnel::agent::agentcfg::debug);
  ASSERT_TRUE(stage_stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), first);
  EXPECT_EQ(resp.configuration().agent_id(), 18);
  EXPECT_EQ(resp.configuration().observability().logging().level(), ::varnel::agent::agentcfg::info);
  ASSERT_TRUE(leaving_stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), first);

  // One agent goes away; the others still see each push, each with its own file.
  leave();
  repo_.Write(".varnel/agents/prod/config.yaml", "observability:\n  logging:\n    level: warn\n");
  std::string second = repo_.CommitAndPush("prod warns");
  ASSERT_TRUE(prod_stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), second);
  EXPECT_EQ(resp.configuration().observability().logging().level(), ::varnel::agent::agentcfg::warn);
  ASSERT_TRUE(stage_stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), second);
  // The second commit changed only the file of prod; stage is still told of the commit, with its
  // level unchanged at info.
  EXPECT_EQ(resp.configuration().observability().logging().level(), ::varnel::agent::agentcfg::info);
  repo_.Write(".varnel/agents/stage/config.yaml", "observability:\n  logging:\n    level: error\n");
  std::string third = repo_.CommitAndPush("stage errs");
  ASSERT_TRUE(prod_stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), third);
  ASSERT_TRUE(stage_stream->Recv(resp).has_value()) << ostrel_->Stderr();
  EXPECT_EQ(resp.commit_id(), third);
  EXPECT_EQ(resp.configuration().observability().logging().level(), ::varnel::agent::agentcfg::error);
  // The first configuration was read before leave() and the next push came after it, so this Recv
  // meets the cancellation and not a message left over from before.
  auto left = leaving_stream->Recv(resp);
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().Code(), base::StatusCode::kCanceled) << left.error().Text();
}

}  // namespace

namespace {

// Counts occurrences that do not overlap, since the search resumes behind each match: "ab" in
// "abab" is found at 0 and 2, giving 2.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A configuration of about 100 KB: each fills the transport's window on its own.
std::string BigConfiguration(int commit) {
  std::string yaml = "gitops:\n  manifest_projects:\n  - id: platform/manifests\n    paths:\n";
  for (int i = 0; i < 900; ++i) {
    // The commit number changes the letter, 'a' for 0, 'b' for 1, so every push really alters the
    // file, and i keeps the globs of one file distinct. A line has 110 characters plus the digits
    // of i, so 900 of them make about 101.6 KB, half the size refused in the "big" case above.
    yaml += "    - glob: 'deploy/" + std::string(80, 'a' + commit % 26) + "/" + std::to_string(i) + "/*.yaml'\n";
  }
  return yaml;
}

// Many agents that never read, far more than the module's pool has threads, each sent new configurations
// until its stream's send queue is full; one agent that does read gets its configuration within one poll
// period.
TEST_F(AgentConfigurationTest, AgentsThatNeverReadDelayNoOtherAgent) {
  constexpr int kStalled = 200;
  constexpr int kConnections = 10;
  constexpr auto kPollPeriod = 2s;
  // The transport's window holds the first configuration of a stalled agent, the stream's send queue the
  // second, and the third finds the queue full: each stalled agent's poll still finds it (and logs it) before
  // it waits to send.
  constexpr int kCommits = 3;
  repo_.Write(".varnel/agents/prod/config.yaml", BigConfiguration(0));
  std::string head = repo_.CommitAndPush("configuration 0");
  AddAgent("prod-token", 17, "prod");
  // The poll period passed here must agree with kPollPeriod, which is the bound checked at the
  // end. The rates are raised so that the polls of 200 streams do not queue at a limiter, which
  // would delay the reading agent for another reason.
  std::string address = StartOstrel("1800s", "2s", /*raised_rates=*/true);
  ASSERT_FALSE(address.empty());

  std::vector<std::unique_ptr<testsupport::TestAgent>> stalled_agents;
  // Keeps the streams open for the whole test. Being declared after stalled_agents, they are
  // destroyed before the agents they were opened on.
  std::vector<pillar::rpc::ClientStream> stalled;
  for (int c = 0; c < kConnections; ++c) {
    auto& agent = stalled_agents.emplace_back(
        std::make_unique<testsupport::TestAgent>(address, "prod-token", testsupport::TestAgent::NonReadingDial()));
    for (int i = 0; i < kStalled / kConnections; ++i) {
      // The context lasts twice kTimeout because the stream has to outlive several waits below,
      // each of which may take up to kTimeout.
      auto stream = agent->GetConfiguration(agent->Context(2 * kTimeout), "");
      ASSERT_TRUE(stream.has_value()) << stream.error().Text();
      stalled.push_back(std::move(*stream));
    }
  }
  for (int commit = 0; commit < kCommits; ++commit) {
    // Configuration 0 was pushed before ostrel started, so only commits 1 and 2 are pushed here.
    // The next one waits until all streams have found the current one; pushed faster, a poll could
    // skip a commit and the send queue would not fill.
    if (commit > 0) {
      repo_.Write(".varnel/agents/prod/config.yaml", BigConfiguration(commit));
      head = repo_.CommitAndPush("configuration " + std::to_string(commit));
    }
    // Each stalled agent's poll found the commit and is sending it (or waits to).
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // The commit id shows up in ostrel's log when a poll finds it, so its count tells how many
    // streams have got that far. On a timeout the loop just ends and the assertion below reports
    // it.
    while (Count(ostrel_->Stderr(), head) < kStalled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    // At least, not exactly, 200: the id may be logged more than once for a stream.
    ASSERT_GE(Count(ostrel_->Stderr(), head), static_cast<size_t>(kStalled)) << "commit " << commit;
  }
  // The log line comes before the send, so this leaves time for the sends to come to a standstill.
  std::this_thread::sleep_for(1s);

  testsupport::TestAgent good(address, "prod-token");
  const auto start = std::chrono::steady_clock::now();
  auto stream = good.GetConfiguration(good.Context(kTimeout), "");
  ASSERT_TRUE(stream.has_value());
  ConfigurationResponse resp;
  ASSERT_TRUE(stream->Recv(resp).has_value()) << ostrel_->Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(resp.commit_id(), head);
  EXPECT_EQ(resp.configuration().gitops().manifest_projects(0).paths_size(), 900);
  // The clock started before the stream was opened, so the bound covers the whole way from the
  // request to the first message.
  EXPECT_LT(took, kPollPeriod) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
