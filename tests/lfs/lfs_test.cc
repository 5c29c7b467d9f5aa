/*
 * Runs the built smudge filter as a separate process and checks its output, exit status and log
 * for every kind of input and server answer. The fixture makes an object and its pointer, and
 * serves the object from a fake internal API whose behaviour is switched through a shared atomic
 * value. A test starts the server, picks an answer, feeds the pointer on standard input and passes
 * the settings as environment variables. Further tests cover input that is not a pointer, bad
 * settings, logging, other transports and a real git checkout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/support/git_repo.h"
#include "tests/support/http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace lfstest {
namespace {

namespace fs = std::filesystem;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// The newline is part of the secret, and the handler compares the encoding of all its bytes.
constexpr char kSecret[] = "shared secret\n";
constexpr char kUser[] = "lfs-user";
constexpr char kPassword[] = "lfs password";
constexpr char kRepository[] = "project-42";

// The tool prints 64 hexadecimal digits followed by a file name column, and only the digits are
// kept.
std::string Sha256(const std::string& data) {
  ProgramResult r = RunProgram({"sha256sum"}, data);
  return r.out.substr(0, 64);
}

// How the fake internal API answers the object request.
enum class Answer {
  kObject,
  kNoContent,
  // The two 404 answers differ in their body: with a JSON message the log must quote it, without
  // one it must fall back to the status code.
  kNotFoundWithMessage,
  kNotFound,
  // Has the right length and one changed bit, so only the hash can reveal it.
  kWrongBody,
  kShortBody,
  kStalledBody,
  kLongBody,
};

// An LFS object, its pointer, and the web application's internal API serving it.
class SmudgeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Gives the same 200000 bytes on every run, beginning 0, 138, 25. All values from 0 to 250
    // occur, zero bytes and newlines among them, so any handling as text would show. The largest
    // product, 199999 * 7919, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) object_.push_back(static_cast<char>((i * 7919) % 251));
    oid_ = Sha256(object_);
    // The size line reads "size 200000", the number the length messages below are compared with.
    pointer_ = "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid_ + "\nsize " +
               std::to_string(object_.size()) + "\n";
    testsupport::WriteFile(dir_.Join("secret"), kSecret);
    fs::create_directories(dir_.Join("log"));
  }

  testsupport::HttpHandler Handler() {
    return [this](const testsupport::HttpRequest& req, testsupport::HttpResponseWriter& w) {
      const bool authorised =
          req.Header("Varnel-Shared-Secret") == base::Base64Encode(kSecret) &&
          req.Header("Authorization") == "Basic " + base::Base64Encode(std::string(kUser) + ":" + kPassword);
      // Any deviation in method, secret, user or query is answered with 403, so every test that
      // gets the object also verifies the request.
      if (req.method != "GET" || !authorised ||
          req.target != "/api/v4/internal/lfs?oid=" + oid_ + "&vn_repository=" + kRepository) {
        w.SetStatus(403);
        w.Write(R"({"message":"refused by the test"})");
        return;
      }
      switch (answer_.load()) {
        case Answer::kObject:
          w.SetStatus(200);
          // Sent as three pieces of 65536 bytes and one of 3392, so the filter has to put the body
          // together from several writes.
          for (size_t off = 0; off < object_.size(); off += 65536) w.Write(object_.substr(off, 65536));
          return;
        case Answer::kNoContent:
          w.SetStatus(204);
          return;
        case Answer::kNotFoundWithMessage:
          w.SetStatus(404);
          w.SetHeader("Content-Type", "application/json");
          w.Write(R"({"message":"LFS object not found"})");
          return;
        case Answer::kNotFound:
          w.SetStatus(404);
          return;
        case Answer::kWrongBody: {
          std::string other = object_;
          // Flips the lowest bit of one byte and leaves the size at 200000.
          other[1000] ^= 1;
          w.SetStatus(200);
          w.Write(other);
          return;
        }
        case Answer::kShortBody:
          w.SetStatus(200);
          w.Write(object_.substr(0, object_.size() - 1));
          return;
        case Answer::kLongBody:
          // The object, then more than a filter that waited for the end would take, then nothing until the
          // test ends: only one that stops at the pointer's size finishes before its time-out.
          w.SetStatus(200);
          // A failed write means the client has gone, which is what a filter that stops at the
          // pointer's size causes; there is then nothing left to send.
          if (!w.Write(object_)) return;
          // Up to 8 MiB beyond the object.
          for (int i = 0; i < 64; ++i) {
            if (!w.Write(std::string(128 * 1024, 'x'))) return;
          }
          // Keeps the response open. Returning would end the body, and a filter that reads to the
          // end could then finish as well.
          server_->Stopping().Wait();
          return;
        case Answer::kStalledBody:
          w.SetStatus(200);
          w.Write(object_.substr(0, 1000));
          // Until the client gives up (its time-out is one second) and the test ends.
          server_->Stopping().Wait();
          return;
      }
    };
  }

  // A second call replaces the running server, and the list of requests starts again with the new
  // one.
  void Serve(testsupport::HttpServer::Options options = {}) {
    server_ = std::make_unique<testsupport::HttpServer>(Handler(), std::move(options));
  }

  // The values are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes. The extra "unknown" key makes every test also check that unfamiliar settings are
  // tolerated.
  std::string InternalConfig(const std::string& url, int read_timeout = 0, const std::string& ca_file = "") const {
    return R"({"url":")" + url + R"(","secret_file":")" + dir_.Join("secret") + R"(","http_settings":{"user":")" +
           kUser + R"(","password":")" + kPassword + R"(","read_timeout":)" + std::to_string(read_timeout) +
           R"(,"ca_file":")" + ca_file + R"("},"unknown":true})";
  }

  // The order is relied on: WithoutLogDirectoryTextGoesToStandardError overwrites the fourth and
  // the last entry by position.
  std::vector<std::string> Env(const std::string& internal_config, const std::string& tls = "{}") const {
    return {"VN_REPOSITORY=" + std::string(kRepository), "VN_INTERNAL_CONFIG=" + internal_config,
            "TAVRIN_TLS=" + tls, "TAVRIN_LOG_DIR=" + dir_.Join("log"), "CORRELATION_ID=smudge-correlation"};
  }

  ProgramResult Smudge(const std::string& input, const std::vector<std::string>& env) const {
    return RunProgram({TAVRIN_LFS_SMUDGE_BIN}, input, env);
  }

  // Tests that run the filter repeatedly and look for a message remove this file first, so text
  // from an earlier run cannot satisfy a later check.
  std::string Log() const { return testsupport::ReadFile(dir_.Join("log/tavrin_lfs_smudge.log")); }

  testsupport::TempDir dir_;
  std::string object_;
  std::string oid_;
  std::string pointer_;
  // Atomic because the test changes it while the server's handler reads it for each request.
  std::atomic<Answer> answer_ = Answer::kObject;
  // Declared last and so destroyed first: the handler uses the object, the pointer's id and the
  // answer through `this`, and these must outlive the server.
  std::unique_ptr<testsupport::HttpServer> server_;
};

TEST_F(SmudgeTest, AnswersDecideWhatIsWrittenAndTheStatus) {
  Serve();
  struct Case {
    Answer answer;
    int status;
    bool writes_object;  // else: the pointer, or nothing on failure
    // A part of the expected log text. Successful runs are recognised by the client's own entry
    // for the finished request.
    std::string log;
  } cases[] = {
      {Answer::kObject, 0, true, R"("msg":"Finished HTTP request")"},
      {Answer::kNoContent, 0, false, R"("msg":"Finished HTTP request")"},
      {Answer::kNotFoundWithMessage, 1, false, R"("msg":"error loading LFS object: LFS object not found")"},
      {Answer::kNotFound, 1, false, R"x("msg":"error loading LFS object: Internal API error (404)")x"},
      {Answer::kWrongBody, 1, false, R"(has the SHA-256 )"},
      {Answer::kShortBody, 1, false, " has 199999 bytes, the pointer says 200000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    answer_ = c.answer;
    // Does nothing in the first round, when no log exists yet.
    fs::remove(dir_.Join("log/tavrin_lfs_smudge.log"));
    ProgramResult run = Smudge(pointer_, Env(InternalConfig(server_->Url())));
    EXPECT_EQ(run.status, c.status) << run.err << Log();
    // On failure the output is left unchecked, because part of a bad body may already have been
    // written before the fault was noticed. The status is what tells git to discard it.
    if (c.writes_object) {
      // Compared inside EXPECT_TRUE so that a failure prints the length and not 200000 binary
      // bytes.
      EXPECT_TRUE(run.out == object_) << run.out.size();
    } else if (c.status == 0) {
      EXPECT_EQ(run.out, pointer_);
    }
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    EXPECT_NE(Log().find(R"("correlation_id":"smudge-correlation")"), std::string::npos) << Log();
    // With a log directory set, nothing may reach standard error, which git would show to the
    // user.
    EXPECT_EQ(run.err, "");
  }
  auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  // A search that may only match at position 0, in other words a test for the prefix.
  EXPECT_EQ(requests[0].Header("User-Agent").rfind("tavrin/", 0), 0u) << requests[0].Header("User-Agent");
  EXPECT_EQ(requests[0].Header("X-Request-ID"), "smudge-correlation");
}

TEST_F(SmudgeTest, StalledBodyBreaksOffAfterTheTimeOut) {
  Serve();
  answer_ = Answer::kStalledBody;
  // A read time-out of one second ends the wait; the server itself would stay silent until the
  // test is over.
  ProgramResult run = Smudge(pointer_, Env(InternalConfig(server_->Url(), 1)));
  EXPECT_EQ(run.status, 1);
  // The bytes that did arrive have been passed on already, so the filter streams and cannot take
  // them back. Only the exit status marks the result as unusable.
  EXPECT_EQ(run.out, object_.substr(0, 1000));
  EXPECT_NE(Log().find(R"("level":"error")"), std::string::npos) << Log();
}

TEST_F(SmudgeTest, LongerBodyStopsAtThePointersSize) {
  Serve();
  answer_ = Answer::kLongBody;
  // Ten seconds leave ample room to read the object, so the run should end by the size check and
  // not by the time-out.
  ProgramResult run = Smudge(pointer_, Env(InternalConfig(server_->Url(), 10)));
  EXPECT_EQ(run.status, 1);
  // Exactly the pointer's 200000 bytes come out and none of the surplus, yet the run still counts
  // as failed.
  EXPECT_TRUE(run.out == object_) << run.out.size();
  EXPECT_NE(Log().find("LFS object " + oid_ + " has more bytes than the pointer's 200000"), std::string::npos) << Log();
}

TEST_F(SmudgeTest, InputThatIsNoPointerPassesThroughWithoutSettings) {
  std::string big;
  // Adds up to 148890 bytes, more than a Linux pipe holds by default, so input and output have to
  // flow at the same time.
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + " of an ordinary file\n";
  // Besides empty and ordinary input there are two near misses: a pointer without its size line,
  // and a valid pointer followed by 2000 further bytes.
  for (const std::string& input :
       {std::string(), big, "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid_ + "\n",
        pointer_ + std::string(2000, 'x')}) {
    SCOPED_TRACE(input.substr(0, 40));
    // Without repository, API or TLS settings, the run can succeed only if those are not required
    // before the input is recognised as a pointer.
    ProgramResult run = Smudge(input, {"TAVRIN_LOG_DIR=" + dir_.Join("log")});
    EXPECT_EQ(run.status, 0) << Log();
    EXPECT_TRUE(run.out == input);
  }
}

TEST_F(SmudgeTest, MissingSettingsFailWithTheirReason) {
  Serve();
  const std::string cfg = InternalConfig(server_->Url());
  // Each environment lacks or spoils one setting and keeps the others usable, so the logged reason
  // can be tied to that setting.
  struct Case {
    std::vector<std::string> env;
    std::string log;
  } cases[] = {
      {{"VN_INTERNAL_CONFIG=" + cfg, "TAVRIN_TLS={}"}, "error loading project: VN_REPOSITORY is not defined"},
      {{"VN_REPOSITORY=p", "TAVRIN_TLS={}"}, "unable to retrieve VN_INTERNAL_CONFIG"},
      {{"VN_REPOSITORY=p", "VN_INTERNAL_CONFIG={", "TAVRIN_TLS={}"}, "unable to unmarshal VN_INTERNAL_CONFIG: "},
      {{"VN_REPOSITORY=p", "VN_INTERNAL_CONFIG=" + cfg}, "unable to retrieve TAVRIN_TLS"},
      {{"VN_REPOSITORY=p", "VN_INTERNAL_CONFIG=" + cfg, "TAVRIN_TLS=[1]"}, "unable to unmarshal TAVRIN_TLS: "},
      {{"VN_REPOSITORY=p", R"(VN_INTERNAL_CONFIG={"url":"ftp://x","secret_file":")" + dir_.Join("secret") + "\"}",
        "TAVRIN_TLS={}"},
       "building new HTTP client for Varnel API: unknown Varnel URL prefix"},
  };
  // Not const, because the log directory common to all cases is appended to each environment here.
  for (Case& c : cases) {
    SCOPED_TRACE(c.log);
    fs::remove(dir_.Join("log/tavrin_lfs_smudge.log"));
    c.env.push_back("TAVRIN_LOG_DIR=" + dir_.Join("log"));
    ProgramResult run = Smudge(pointer_, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The text is matched from the start of the message, directly after the level, so a reason
    // buried in another entry does not count.
    EXPECT_NE(Log().find(R"("level":"error","msg":")" + c.log), std::string::npos) << Log();
  }
  // Every case must end before the network is used, although a working server was available.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(SmudgeTest, WithoutLogDirectoryTextGoesToStandardError) {
  Serve();
  answer_ = Answer::kNotFound;
  std::vector<std::string> env = Env(InternalConfig(server_->Url()));
  // Position 3 and the last entry are the log directory and the correlation id as Env lists them.
  env.back() = "CORRELATION_ID=";
  env[3] = "TAVRIN_LOG_DIR=";
  ProgramResult run = Smudge(pointer_, env);
  EXPECT_EQ(run.status, 1);
  // The entry has the key=value form here, unlike the JSON entries expected in the log file.
  EXPECT_NE(run.err.find(R"x(level=error msg="error loading LFS object: Internal API error (404)")x"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir_.Join("log/tavrin_lfs_smudge.log")));
}

TEST_F(SmudgeTest, UnopenableLogFileIsReportedAndTheRunGoesOn) {
  // The parent directories do not exist, so the log file cannot be created. That must not stop the
  // filter, because the content still has to reach the work tree.
  std::vector<std::string> env = {"TAVRIN_LOG_DIR=" + dir_.Join("no/such/dir")};
  ProgramResult run = Smudge("plain content\n", env);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "plain content\n");
  EXPECT_EQ(run.err, "error initializing log file for tavrin-lfs-smudge: open " + dir_.Join("no/such/dir") +
                         "/tavrin_lfs_smudge.log: no such file or directory");
}

TEST_F(SmudgeTest, TerminalOrDeviceOnStandardInputIsRefused) {
  // The shell is needed to attach the device itself, as the other tests supply their input as
  // data. The null device is a character device just as a terminal is.
  ProgramResult run = RunProgram({"sh", "-c", std::string("exec '") + TAVRIN_LFS_SMUDGE_BIN + "' </dev/null"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Cannot read from STDIN. This command should be run by the Git 'smudge' filter\n");
}

TEST_F(SmudgeTest, PointerArrivingInPiecesIsStillAPointer) {
  Serve();
  // The cut falls inside the first line, so the first piece alone does not yet look like a
  // complete pointer.
  const std::string first = pointer_.substr(0, 30);
  const std::string rest = pointer_.substr(30);
  // The writer pauses between the two pieces, so the filter's first read most likely gets only the first.
  std::vector<std::string> env = Env(InternalConfig(server_->Url()));
  // Passed as variables so that the newlines need no shell quoting, and printed with '%s' so that
  // nothing is added between or after the pieces.
  env.push_back("A=" + first);
  env.push_back("B=" + rest);
  ProgramResult smudged = RunProgram(
      {"sh", "-c", std::string("{ printf '%s' \"$A\"; sleep 0.3; printf '%s' \"$B\"; } | '") + TAVRIN_LFS_SMUDGE_BIN + "'"},
      "", env);
  EXPECT_EQ(smudged.status, 0) << Log();
  EXPECT_TRUE(smudged.out == object_) << smudged.out.size();
}

TEST_F(SmudgeTest, ServedOverUnixSocketAndHttpsWithClientCertificate) {
  testsupport::TestCertificates certs = testsupport::MakeTestCertificates(dir_.Path());
  {
    // The same handler answers over the unix socket, so path, secret and user are checked there as
    // well.
    Serve({.unix_socket_path = dir_.Join("api.sock")});
    ProgramResult run = Smudge(pointer_, Env(InternalConfig("http+unix://" + dir_.Join("api.sock"))));
    EXPECT_EQ(run.status, 0) << Log();
    EXPECT_TRUE(run.out == object_);
  }
  // Takes the place of the socket server. Trust runs both ways: the filter needs the CA file from
  // its configuration to accept the server, and the server is given the same CA for client
  // certificates.
  Serve({.tls_cert_pem = certs.server_cert_pem, .tls_key_pem = certs.server_key_pem, .client_ca_pem = certs.ca_pem});
  const std::string tls =
      R"({"CertPath":")" + certs.client_cert_file + R"(","KeyPath":")" + certs.client_key_file + R"("})";
  ProgramResult run = Smudge(pointer_, Env(InternalConfig(server_->Url(), 0, certs.ca_file), tls));
  EXPECT_EQ(run.status, 0) << Log();
  EXPECT_TRUE(run.out == object_);
  auto requests = server_->Requests();
  // Exactly one, because the request over the socket was recorded by the earlier server.
  ASSERT_EQ(requests.size(), 1u);
  // Filled from the certificate the client presented, which shows that the paths in TAVRIN_TLS
  // were used.
  EXPECT_NE(requests[0].client_cert_subject, "");
}

// A repository whose "*.bin" files are LFS pointers, checked out by git through the built filter.
TEST_F(SmudgeTest, GitCheckoutSmudgesThroughTheFilter) {
  Serve();
  const std::string work = dir_.Join("work");
  fs::create_directories(work);
  testsupport::GitRepo::Run(work, {"init", "-q", "-b", "main"});
  // Committed along with the data, so the clone learns from it which files to send through the
  // filter.
  testsupport::WriteFile(work + "/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  testsupport::WriteFile(work + "/model.bin", pointer_);
  testsupport::WriteFile(work + "/README.md", "# data\n");
  testsupport::GitRepo::Run(work, {"add", "."});
  testsupport::GitRepo::Run(work, {"commit", "-q", "-m", "add the model"});

  std::vector<std::string> env = testsupport::GitRepo::Env(dir_.Path());
  // Git hands its environment down to the filter it starts, so the filter's settings can be given
  // to git itself.
  for (const std::string& e : Env(InternalConfig(server_->Url()))) env.push_back(e);
  const std::string filter = std::string("filter.lfs.smudge=") + TAVRIN_LFS_SMUDGE_BIN;
  auto checkout = [&](const std::string& into) {
    // Marking the filter as required makes git fail the checkout when the filter fails; otherwise
    // it would keep the unfiltered pointer and carry on.
    return RunProgram({"git", "-c", filter, "-c", "filter.lfs.required=true", "clone", "-q", work, into}, "", env);
  };
  ProgramResult clone = checkout(dir_.Join("clone"));
  ASSERT_EQ(clone.status, 0) << clone.err << Log();
  EXPECT_TRUE(testsupport::ReadFile(dir_.Join("clone/model.bin")) == object_);
  EXPECT_EQ(testsupport::ReadFile(dir_.Join("clone/README.md")), "# data\n");

  // A body that does not match the pointer fails the checkout instead of becoming the file.
  answer_ = Answer::kWrongBody;
  // Uses a fresh target, since git does not clone into a directory that already has content.
  ProgramResult bad = checkout(dir_.Join("bad-clone"));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("model.bin"), std::string::npos) << bad.err;
  EXPECT_FALSE(testsupport::ReadFile(dir_.Join("bad-clone/model.bin")) == object_);
}

}  // namespace
}  // namespace lfstest
