#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/support/fake_storage.h"
#include "tests/support/git_http_backend.h"
#include "tests/support/http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace readmetest {
namespace {

namespace fs = std::filesystem;

struct Example {
  std::string name;
  std::string script;
};

// The fenced block after each "<!-- example: NAME -->" line.
std::vector<Example> Examples(const std::string& readme) {
  std::vector<Example> out;
  std::istringstream in(readme);
  std::string line;
  const std::string marker = "<!-- example: ";
  while (std::getline(in, line)) {
    if (!line.starts_with(marker) || !line.ends_with(" -->")) continue;
    // The name is what remains between the 14-character marker and the 4-character " -->". A
    // 30-character line for tavrin-hooks gives 30 - 14 - 4 = 12 characters.
    Example e{line.substr(marker.size(), line.size() - marker.size() - 4), ""};
    // The fence must come on the very next line. It may carry a language, as in "```sh", whereas
    // the closing fence must be exactly "```".
    if (!std::getline(in, line) || !line.starts_with("```")) {
      ADD_FAILURE() << "example " << e.name << " has no fenced block after its marker";
      continue;
    }
    bool closed = false;
    while (std::getline(in, line)) {
      if (line == "```") {
        closed = true;
        break;
      }
      e.script += line + "\n";
    }
    // An unclosed block fails the test but is still kept, with everything to the end of the README
    // as its script.
    EXPECT_TRUE(closed) << "example " << e.name << " is not closed";
    out.push_back(std::move(e));
  }
  return out;
}

// Returns standard output with its trailing newline. A nonzero exit is recorded as a failure
// without stopping the caller, which may then get empty output.
std::string Sh(const std::string& command, const std::string& dir = {}) {
  testsupport::ProgramResult r = testsupport::RunProgram({"sh", "-c", command}, "", {}, dir);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
  return r.out;
}

// The peers outside this project that the examples name: the storage service (over a unix socket, holding
// group/project.git), the web application's internal API serving one LFS object, and a repository served by
// `git http-backend`.
class ReadmeExamplesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The tools under their own names, first on the search path.
    fs::create_directories(dir_.Join("bin"));
    std::istringstream tools(TOOL_PATHS);
    // TOOL_PATHS is a colon-separated list: "/a/tavrin-hooks:/b/tavrin-backup" yields the links
    // bin/tavrin-hooks and bin/tavrin-backup.
    for (std::string tool; std::getline(tools, tool, ':');) {
      fs::create_symlink(tool, dir_.Join("bin/" + fs::path(tool).filename().string()));
    }

    const std::string storage = dir_.Join("storage");
    fs::create_directories(storage + "/group");
    // The identity is given on the command line, so the commit doesn't depend on the user's git
    // settings. Pushing HEAD to refs/heads/main by full name works whatever the default branch is
    // called.
    Sh("git init -q --bare group/project.git && git init -q work && "
       "git -C work -c user.name=A -c user.email=a@example.com commit -q --allow-empty -m first && "
       "git -C work push -q ../group/project.git HEAD:refs/heads/main",
       storage);
    storage_ = std::make_unique<testsupport::FakeStorageServer>(
        testsupport::FakeStorageServer::Options{.storage_root = storage});
    storage_->RegisterRepositoryService();
    socket_ = dir_.Join("tavrin.sock");
    storage_->ServeUnix(socket_);

    testsupport::WriteFile(dir_.Join("varnel-secret"), kSecret);
    lfs_oid_ = Sh("printf 'Hello from LFS\\n' | sha256sum | cut -d' ' -f1");
    // Drops the newline that cut prints, which would otherwise end up in the expected request
    // target. The check covers a failed command with no output.
    if (!lfs_oid_.empty()) lfs_oid_.pop_back();
    varnel_ = std::make_unique<testsupport::HttpServer>(
        [this](const testsupport::HttpRequest& req, testsupport::HttpResponseWriter& w) {
          // The tool must send the whole content of the secret file, newline included, in base64,
          // and ask for exactly this object. Anything else gets a 404. The body sent below must
          // stay the same text that was hashed for lfs_oid_.
          if (req.Header("Varnel-Shared-Secret") != base::Base64Encode(kSecret) ||
              req.target != "/api/v4/internal/lfs?oid=" + lfs_oid_ + "&vn_repository=project-1") {
            w.SetStatus(404);
            w.Write(R"({"message":"no such LFS object"})");
            return;
          }
          w.SetStatus(200);
          w.Write("Hello from LFS\n");
        });

    fs::create_directories(dir_.Join("http"));
    testsupport::MakeSampleRepository(dir_.Join("http"));
    git_http_ = std::make_unique<testsupport::HttpServer>(testsupport::GitHttpBackend(dir_.Join("http")));
  }

  std::vector<std::string> Env() const {
    return {
        "PATH=" + dir_.Join("bin") + ":" + std::getenv("PATH"),
        "HOME=" + dir_.Path(),
        "GIT_CONFIG_NOSYSTEM=1",
        "TAVRIN_SOCKET=" + socket_,
        "TAVRIN_ADDRESS=" + storage_->address(),
        "VARNEL_URL=" + varnel_->Url(),
        "VARNEL_SECRET_FILE=" + dir_.Join("varnel-secret"),
        "REPO_URL=" + git_http_->Url() + "/repo.git",
    };
  }

  static constexpr char kSecret[] = "readme shared secret\n";
  // Declared ahead of the servers so that the directory they serve from is removed after they are
  // gone.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::FakeStorageServer> storage_;
  std::string socket_;
  std::string lfs_oid_;
  std::unique_ptr<testsupport::HttpServer> varnel_;
  std::unique_ptr<testsupport::HttpServer> git_http_;
};

TEST_F(ReadmeExamplesTest, EveryToolsExampleRunsAsWritten) {
  std::vector<Example> examples = Examples(testsupport::ReadFile(README_PATH));
  std::set<std::string> names;
  for (const Example& e : examples) names.insert(e.name);
  // Adding, renaming or removing a README example means changing this list too. A set hides
  // duplicates, so a name used twice passes here, and both scripts then share one directory.
  EXPECT_EQ(names, (std::set<std::string>{"tavrin-backup", "tavrin-blackbox", "tavrin-gitbridge", "tavrin-hooks",
                                          "tavrin-lfs-smudge"}));
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    const std::string work = dir_.Join("run-" + e.name);
    fs::create_directories(work);
    testsupport::ProgramResult r =
        testsupport::RunProgram({"bash", "-e", "-o", "pipefail", "-c", e.script}, "", Env(), work);
    EXPECT_EQ(r.status, 0) << e.script << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  }
}

}  // namespace
}  // namespace readmetest
