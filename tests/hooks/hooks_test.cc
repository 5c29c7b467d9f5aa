/*
 * Runs the built relay binary the way git runs hooks, then compares what reached a fake hook
 * service with what the pushing user saw and what the hook log holds. The first fixture prepares a
 * bare repository, a work repository and a listening service. Its tests push, clone or call the
 * binary directly with a payload in the environment, and afterwards read the recorded calls or the
 * log. The second fixture drives the `check` subcommand against a small HTTP server or a port that
 * does not answer. Recorded calls and log text accumulate within one test, but every test starts
 * with its own temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/base64.h"
#include "repository-tools/internal/git/hooks_payload.h"
#include "tests/hooks/fake_hook_service.h"
#include "tests/support/http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace hookstest {
namespace {

// Given both to the fake and to the payload. The two must agree, because the fake demands a token
// made from this value on every call.
constexpr std::string_view kToken = "internal-socket-token";

// What `text` holds depends on the redirections in the command: Sh adds "2>&1", while Capture
// alone leaves standard error out.
struct Output {
  int status = -1;
  std::string text;  // standard output and error together
};

// Runs a shell command line; `text` is its standard output.
Output Capture(const std::string& command) {
  // The shell interprets the whole string, so redirections and `env` prefixes work, and paths
  // inserted without quotes must not contain spaces.
  testsupport::ProgramResult r = testsupport::RunProgram({"sh", "-c", command});
  return Output{r.status, std::move(r.out)};
}

// Runs a shell command line with its outputs merged.
Output Sh(const std::string& command) { return Capture(command + " 2>&1"); }

// A bare repository on storage "default" whose hooks are the relay, a fake service on its socket, a work
// repository to push from, and the environment that carries the payload.
class HookRelayTest : public testing::Test {
 protected:
  // The order matters: the hooks directory and the git configuration must exist before the first
  // Git() call, which points at that configuration, and the service comes up last. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    storage_ = dir_.Join("storage");
    // The part after the storage root must equal the relative path in PayloadEnv, since the fake
    // finds the repository by joining the two.
    bare_ = storage_ + "/group/project.git";
    std::filesystem::create_directories(storage_ + "/group");
    std::filesystem::create_directories(dir_.Join("hooks"));
    std::filesystem::create_directories(dir_.Join("log"));
    // Each script hands its own name to the relay and then git's arguments, so an update hook
    // becomes `update <ref> <old> <new>`. With `exec` the relay takes the shell's place and git
    // sees its exit status directly. Git skips hook files that are not executable, hence the
    // chmod.
    for (const char* hook : {"pre-receive", "update", "post-receive", "reference-transaction"}) {
      std::string path = dir_.Join(std::string("hooks/") + hook);
      testsupport::WriteFile(path, "#!/bin/sh\nexec '" + std::string(TAVRIN_HOOKS_BIN) + "' " + hook + " \"$@\"\n");
      ::chmod(path.c_str(), 0755);
    }
    // The pack-objects hook is honoured only from the global configuration.
    testsupport::WriteFile(dir_.Join("gitconfig"), "[uploadpack]\n\tpackObjectsHook = " + std::string(TAVRIN_HOOKS_BIN) +
                                                       "\n[user]\n\tname = Test\n\temail = test@example.com\n"
                                                       "[init]\n\tdefaultBranch = main\n");
    // Comes after the configuration is written, because the default branch "main" and the
    // committer's identity are taken from it.
    ASSERT_EQ(Git("init -q --bare " + bare_).status, 0);
    // Set in the bare repository only. The commit in the work repository below also updates a
    // reference, and must not start the relay without a payload.
    ASSERT_EQ(Git("-C " + bare_ + " config core.hooksPath " + dir_.Join("hooks")).status, 0);
    // As the storage service runs receive-pack.
    ASSERT_EQ(Git("-C " + bare_ + " config receive.advertisePushOptions true").status, 0);
    work_ = dir_.Join("work");
    ASSERT_EQ(Git("init -q " + work_).status, 0);
    testsupport::WriteFile(work_ + "/README.md", "# project\n");
    ASSERT_EQ(Git("-C " + work_ + " add README.md").status, 0);
    ASSERT_EQ(Git("-C " + work_ + " commit -q -m first").status, 0);

    // Starts with no recorded calls, and nothing in SetUp reaches it, so whatever a test reads
    // from Calls() was caused by that test.
    service_ = std::make_unique<FakeHookService>(storage_, std::string(kToken));
    socket_ = dir_.Join("internal.sock");
    service_->Serve(socket_);
  }

  // Returns an environment assignment ready to stand in a shell command. With the default 0 all
  // the receive hooks reach the service; a hook constant limits the calls to that hook. Usable
  // only after SetUp has filled socket_.
  std::string PayloadEnv(repository_tools::git::Hook requested = 0) {
    repository_tools::git::HooksPayload p;
    p.requested_hooks = requested;
    p.repo.set_storage_name("default");
    p.repo.set_relative_path("group/project.git");
    p.repo.set_vn_repository("project-1");
    p.internal_socket = socket_;
    p.internal_socket_token = std::string(kToken);
    // Must come back as call metadata under the same name, which the push test checks on every
    // recorded call.
    p.feature_flags = {{"tavrin-feature-exact-pagination", "true"}};
    return p.Env().value();
  }

  // Runs git with the test's global configuration and the payload in its environment.
  Output Git(const std::string& args, const std::string& extra_env = "") {
    // The bare repository is reached on this machine, so git's receiving side and the hooks
    // inherit these variables; that is how the payload gets to the relay. `extra_env` stands last,
    // so it would win over a fixed variable of the same name.
    std::string env = "env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=" + dir_.Join("gitconfig") +
                      " TAVRIN_LOG_DIR=" + dir_.Join("log") + " CORRELATION_ID=push-correlation " + extra_env;
    return Sh(env + " git " + args);
  }

  // Declared before service_ and therefore destroyed after it: the directory with the socket and
  // the repositories outlives the server that uses them.
  testsupport::TempDir dir_;
  std::string storage_, bare_, work_, socket_;
  std::unique_ptr<FakeHookService> service_;
};

// Flattens the calls to names in recorded order, with the state appended where there is one, as in
// "ReferenceTransactionHook:PREPARED".
std::vector<std::string> Methods(const std::vector<FakeHookService::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.method + (c.state.empty() ? "" : ":" + c.state));
  return out;
}

TEST_F(HookRelayTest, PushRunsEveryReceiveHookThroughTheRelay) {
  // `-o` works only because SetUp made the bare repository advertise push options; otherwise git
  // would refuse the push before any hook ran.
  Output push = Git("-C " + work_ + " push -o ci.skip " + bare_ + " main", PayloadEnv());
  ASSERT_EQ(push.status, 0) << push.text;
  // Git puts "remote: " before what the receiving side prints, so these lines prove that the
  // service's output travelled through the relay to the user.
  EXPECT_NE(push.text.find("remote: pre-receive ok"), std::string::npos) << push.text;
  EXPECT_NE(push.text.find("remote: To create a merge request for main, visit:"), std::string::npos) << push.text;

  std::vector<FakeHookService::Call> calls = service_->Calls();
  std::vector<std::string> methods = Methods(calls);
  // Git runs pre-receive before it touches any reference, so it has to be first. The others are
  // only looked for, which leaves room for further transaction calls.
  EXPECT_EQ(methods.front(), "PreReceiveHook");
  for (std::string want : {"UpdateHook", "ReferenceTransactionHook:PREPARED", "ReferenceTransactionHook:COMMITTED",
                           "PostReceiveHook"}) {
    EXPECT_NE(std::find(methods.begin(), methods.end(), want), methods.end()) << want;
  }
  // The trailing newline of rev-parse is dropped because the name is compared inside a line and as
  // a single argument below.
  std::string head = Sh("git -C " + work_ + " rev-parse HEAD").text;
  head.pop_back();
  for (const FakeHookService::Call& c : calls) {
    SCOPED_TRACE(c.method);
    // The flag and the correlation id must accompany every call, not just the first, since each
    // hook is a separate process that opens its own call.
    EXPECT_EQ(c.metadata.Get("tavrin-feature-exact-pagination"), std::vector<std::string>{"true"});
    EXPECT_EQ(c.metadata.Get("x-varnel-correlation-id"), std::vector<std::string>{"push-correlation"});
    EXPECT_EQ(c.metadata.Get("authorization").size(), 1u);
    if (c.method == "PreReceiveHook" || c.method == "PostReceiveHook") {
      // Git feeds these two hooks one "<old> <new> <ref>" line per reference. The branch is new in
      // the bare repository, so the old name is forty zeros.
      EXPECT_EQ(c.stdin_data, std::string(40, '0') + " " + head + " refs/heads/main\n");
      EXPECT_EQ(c.push_options, std::vector<std::string>{"ci.skip"});
      bool has_payload = std::any_of(c.environment.begin(), c.environment.end(),
                                     [](const std::string& e) { return e.rfind("TAVRIN_HOOKS_PAYLOAD=", 0) == 0; });
      EXPECT_TRUE(has_payload);
    }
    // The update hook gets the same three values as arguments, but with the reference first.
    if (c.method == "UpdateHook") {
      EXPECT_EQ(c.args, (std::vector<std::string>{"refs/heads/main", std::string(40, '0'), head}));
    }
  }
  EXPECT_EQ(Sh("git -C " + bare_ + " rev-parse refs/heads/main").text, head + "\n");
}

TEST_F(HookRelayTest, RefusingPreReceiveFailsThePushWithTheServiceMessage) {
  // The name alone makes the fake refuse; the branch points to the same commit as main.
  ASSERT_EQ(Sh("git -C " + work_ + " branch refused").status, 0);
  Output push = Git("-C " + work_ + " push " + bare_ + " refused", PayloadEnv());
  EXPECT_NE(push.status, 0) << push.text;
  EXPECT_NE(push.text.find("remote: GL-HOOK-ERR: pushes to refused branches are not allowed"), std::string::npos)
      << push.text;
  // This line is git's own reaction to the hook's non-zero status, while the one above comes from
  // the service.
  EXPECT_NE(push.text.find("pre-receive hook declined"), std::string::npos) << push.text;
  // With `--verify -q` a missing reference yields only a failing status, which shows that the
  // refused push left nothing behind.
  EXPECT_NE(Sh("git -C " + bare_ + " rev-parse --verify -q refs/heads/refused").status, 0);
}

TEST_F(HookRelayTest, CloneRunsPackObjectsThroughTheRelay) {
  ASSERT_EQ(Git("-C " + work_ + " push -q " + bare_ + " main", PayloadEnv()).status, 0);
  std::string clone = dir_.Join("clone");
  Output out = Git("clone -q --no-local file://" + bare_ + " " + clone, PayloadEnv());
  ASSERT_EQ(out.status, 0) << out.text;
  // A pack damaged or cut short while streaming through the relay would show up here.
  Output fsck = Sh("git -C " + clone + " fsck --strict");
  EXPECT_EQ(fsck.status, 0) << fsck.text;
  EXPECT_EQ(testsupport::ReadFile(clone + "/README.md"), "# project\n");
  std::vector<FakeHookService::Call> calls = service_->Calls();
  // The push above was recorded too, so the call is searched for by name instead of taken by
  // position.
  auto it = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == "PackObjectsHook"; });
  ASSERT_NE(it, calls.end());
  // Git starts the hook program with `git pack-objects ...`; the service must receive the
  // arguments without the leading `git`.
  EXPECT_EQ(it->args.front(), "pack-objects");
  EXPECT_NE(std::find(it->args.begin(), it->args.end(), "--stdout"), it->args.end());
}

TEST_F(HookRelayTest, HooksThePayloadDoesNotRequestAreSkipped) {
  Output push = Git("-C " + work_ + " push " + bare_ + " main", PayloadEnv(repository_tools::git::kPreReceiveHook));
  ASSERT_EQ(push.status, 0) << push.text;
  // Git still starts all the hook scripts. Those not requested must succeed without calling the
  // service, or the push above would have failed.
  EXPECT_EQ(Methods(service_->Calls()), std::vector<std::string>{"PreReceiveHook"});
}

TEST_F(HookRelayTest, FailuresEndWithTheFixedLineAndTheHookLog) {
  std::string bin = std::string(TAVRIN_HOOKS_BIN);
  std::string log_env = "env TAVRIN_LOG_DIR=" + dir_.Join("log") + " ";
  struct Case {
    std::string command;
    std::string logged;
  };
  // The log is kept between cases, so a text must not already appear in an earlier entry. The bare
  // "error when getting hooks payload: " therefore stands before the longer message that starts
  // the same way. The escaped quotes match the log's own escaping inside msg="...".
  const Case kCases[] = {
      {log_env + bin, "requires hook name. args: [" + bin + "]"},
      {log_env + "TAVRIN_HOOKS_PAYLOAD= " + bin + " pre-receive", "error when getting hooks payload: "},
      {log_env + bin + " pre-receive", "error when getting hooks payload: no hooks payload found in environment"},
      {log_env + PayloadEnv() + " " + bin + " nope", "subcommand name invalid: \\\"nope\\\""},
      {log_env + PayloadEnv() + " " + bin + " update a b", "update hook expects exactly three arguments"},
      {log_env + PayloadEnv() + " " + bin + " reference-transaction done",
       "reference-transaction hook has invalid state: \\\"done\\\""},
      {log_env + PayloadEnv() + " " + bin + " reference-transaction prepared x",
       "reference-transaction hook is missing required arguments"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    // The order of redirections counts: standard error is first tied to the captured output, then
    // standard output is dropped. Only the error text remains.
    Output err = Capture(c.command + " 2>&1 >/dev/null </dev/null");
    EXPECT_EQ(err.status, 1);
    EXPECT_EQ(err.text, "error executing git hook\n");
    std::string log = testsupport::ReadFile(dir_.Join("log/tavrin_hooks.log"));
    EXPECT_NE(log.find("level=fatal msg=\"" + c.logged), std::string::npos) << log;
  }
  // All these mistakes must be noticed before a call is opened, even where the payload names the
  // running service.
  EXPECT_TRUE(service_->Calls().empty());
}

TEST_F(HookRelayTest, UnreachableServiceAndPackObjectsFailure) {
  std::string bin = std::string(TAVRIN_HOOKS_BIN);
  repository_tools::git::HooksPayload p;
  p.repo.set_storage_name("default");
  p.repo.set_relative_path("group/project.git");
  // Nothing listens at this path, so the payload is read correctly and the failure comes from
  // connecting. The fixture's own service is not involved.
  p.internal_socket = dir_.Join("missing.sock");
  std::string env = "env TAVRIN_LOG_DIR=" + dir_.Join("log") + " " + p.Env().value() + " ";
  // The failure is reported at the step that opens the call.
  struct Case {
    std::string args;
    std::string logged;
  };
  // Each hook words its failing step differently; the loop appends the Unavailable status that
  // must follow each of them.
  const Case kCases[] = {
      {"pre-receive", "error when getting preReceiveHookStream client for: "},
      {"post-receive", "error when getting stream client for post-receive hook: "},
      {"update refs/heads/main " + std::string(40, '0') + " " + std::string(40, '1'),
       "error when starting command for update hook: "},
      {"reference-transaction prepared", "error when getting referenceTransactionHookStream client: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    Output out = Sh(env + bin + " " + c.args + " </dev/null");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.text, "error executing git hook\n");
    std::string log = testsupport::ReadFile(dir_.Join("log/tavrin_hooks.log"));
    EXPECT_NE(log.find("level=fatal msg=\"" + c.logged + "rpc error: code = Unavailable desc = "), std::string::npos)
        << log;
  }
  Output pack = Sh(env + bin + " git pack-objects --stdout </dev/null");
  EXPECT_EQ(pack.status, 1);
  // Pack-objects ends without the fixed line the other hooks print. Both outputs are merged here,
  // so neither may carry anything and the reason is found in the log only.
  EXPECT_EQ(pack.text, "");
  std::string log = testsupport::ReadFile(dir_.Join("log/tavrin_hooks.log"));
  EXPECT_NE(log.find("msg=\"PackObjectsHook RPC failed\" args="), std::string::npos) << log;
  EXPECT_NE(log.find("initiate rpc: rpc error: code = Unavailable desc = "), std::string::npos) << log;
}

TEST_F(HookRelayTest, TheRpcLibrarysOwnMessagesGoToTheHookLogNotToThePushingUser) {
  // Longer than a unix socket address holds: the RPC library logs its own complaint about it.
  const std::string long_dir = dir_.Join(std::string(120, 's'));
  // The directory really exists, which leaves the length of the path as the obstacle. A single
  // name of 120 characters already exceeds the roughly 108 bytes Linux allows for a socket
  // address.
  std::filesystem::create_directories(long_dir);
  repository_tools::git::HooksPayload p;
  p.repo.set_storage_name("default");
  p.repo.set_relative_path("group/project.git");
  p.internal_socket = long_dir + "/internal.sock";
  Output pre = Sh("env TAVRIN_LOG_DIR=" + dir_.Join("log") + " " + p.Env().value() + " " + TAVRIN_HOOKS_BIN +
                  " pre-receive </dev/null");
  EXPECT_EQ(pre.status, 1);
  // Compared whole, not searched, so one stray line from the library on either output fails the
  // test.
  EXPECT_EQ(pre.text, "error executing git hook\n");
  const std::string log = testsupport::ReadFile(dir_.Join("log/tavrin_hooks.log"));
  // The error entry is the library's complaint, and the fatal one below is the relay's own ending.
  // Both must be in the same log.
  EXPECT_NE(log.find("level=error msg="), std::string::npos) << log;
  EXPECT_NE(log.find("level=fatal msg=\"error when"), std::string::npos) << log;
}

}  // namespace
}  // namespace hookstest

namespace hookstest {
namespace {

// `check` reads the storage service's configuration and asks the web application whether it is reachable.
class CheckTest : public testing::Test {
 protected:
  std::string WriteConfig(const std::string& url) {
    // The newline belongs to the secret: the handler in PrintsTheAnswer expects the encoding of
    // the text including it.
    testsupport::WriteFile(dir_.Join("secret"), "shared-secret\n");
    std::string path = dir_.Join("config.toml");
    testsupport::WriteFile(path, "[varnel]\nurl = \"" + url + "\"\nsecret_file = \"" + dir_.Join("secret") +
                                     "\"\n[varnel.http-settings]\nread_timeout = 5\n");
    return path;
  }

  testsupport::TempDir dir_;
};

TEST_F(CheckTest, PrintsTheAnswer) {
  // A wrong path or secret gets a 401, so the successful report below also proves that the request
  // was formed correctly.
  testsupport::HttpServer varnel([](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    if (r.target != "/api/v4/internal/check" || r.Header("Varnel-Shared-Secret") != base::Base64Encode("shared-secret\n")) {
      w.SetStatus(401);
      w.Write(R"({"message":"401 Unauthorized"})");
      return;
    }
    w.SetHeader("Content-Type", "application/json");
    w.Write(R"({"api_version":"v4","varnel_version":"16.2.0","varnel_revision":"6f3e1a2","redis":true})");
  });
  std::string config = WriteConfig(varnel.Url());
  // The check must not leave the directory it made for the service's socket behind.
  testsupport::TempDir tmp;
  // The temporary directory starts empty and belongs to this run alone, so anything found in it
  // afterwards was left by the check.
  Output out = Sh("env TMPDIR=" + tmp.Path() + " " + std::string(TAVRIN_HOOKS_BIN) + " check " + config);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.text,
            "Checking Varnel API access: OK\n"
            "Varnel version: 16.2.0\n"
            "Varnel revision: 6f3e1a2\n"
            "Varnel Api version: v4\n"
            "Redis reachable for Varnel: true\n"
            "OK\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST_F(CheckTest, Failures) {
  std::string bin = std::string(TAVRIN_HOOKS_BIN);
  // Nothing is expected to listen on port 1, so the connection is refused at once and no time-out
  // has to pass.
  std::string config = WriteConfig("http://127.0.0.1:1");
  struct Case {
    std::string args;
    std::string out;
    std::string err_suffix;
    // The client's error entry, which goes to standard error: standard output carries only the report.
    bool logs_entry = false;
  };
  const Case kCases[] = {
      {"check", "", "no configuration file path provided invoke with: tavrin-hooks check <config_path>\n"},
      {"check a b", "", "no configuration file path provided invoke with: tavrin-hooks check <config_path>\n"},
      {"check " + dir_.Join("missing.toml"), "Checking Varnel API access: FAIL\n",
       "failed to open config file: open " + dir_.Join("missing.toml") + ": No such file or directory\n"},
      {"check " + config, "Checking Varnel API access: FAIL\n",
       "HTTP GET to Varnel endpoint /check failed: Internal API unreachable\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    // Standard error goes to a file to keep it apart from the report. The redirection truncates
    // that file, so each case sees only its own lines.
    Output out = Capture(bin + " " + c.args + " 2>" + dir_.Join("err"));
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.text, c.out);
    std::string err = testsupport::ReadFile(dir_.Join("err"));
    // The failure line is dated: "2006/01/02 15:04:05 ".
    EXPECT_TRUE(err.ends_with(c.err_suffix)) << err;
    EXPECT_EQ(err.find("level=error msg=\"Internal API unreachable\"") != std::string::npos, c.logs_entry) << err;
    // One line for the failure itself, and a second one only where the client also logged its
    // entry.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.logs_entry ? 2 : 1) << err;
  }
}

}  // namespace
}  // namespace hookstest
