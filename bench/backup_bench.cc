// Backing up one repository through tavrin-backup and the fake storage service (which makes the bundle with
// `git bundle create - --all` and streams it), against `git bundle create <file> --all` run directly on the
// same repository. The repository is made by a script: a few thousand commits over a tree of text files, fed
// to `git fast-import`, then repacked. Runs both sides in turn and prints their medians and the ratio
// (ours/git). Both write into the same directory, and both bundles are checked with `git bundle verify` and
// must list the same references. With BACKUP_BENCH_SERVE set it only makes the repository and serves it,
// printing the fake's address and the input line, until standard input ends: for timing either side with
// outside tools.
//
//   build-release/bench/backup_bench [commits=3000] [rounds=9]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/support/fake_storage.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RunProgram;

void MustRun(const std::vector<std::string>& argv, const std::string& input = {}) {
  auto r = RunProgram(argv, input);
  if (r.status != 0) {
    std::fprintf(stderr, "%s %s failed: %s%s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "",
                 r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
}

// A fast-import stream of `commits` commits on "main", each changing three of 300 files of source-like text,
// with a tag every 500 commits and a branch every 1,000.
std::string History(int commits) {
  constexpr int kFiles = 300;
  std::vector<std::string> files(kFiles);
  for (int f = 0; f < kFiles; ++f) {
    for (int line = 0; line < 60; ++line) {
      files[f] += fmt::format("    value_{}_{} = compute(input[{}], {}) + offset;\n", f, line, line, f * line);
    }
  }
  std::string out;
  uint32_t x = 7;
  for (int c = 1; c <= commits; ++c) {
    out += fmt::format("commit refs/heads/main\nmark :{}\ncommitter Bench <bench@example.com> {} +0000\n", c,
                       1600000000 + c * 60);
    const std::string message = fmt::format("change {}: adjust the computation of a few values\n", c);
    out += fmt::format("data {}\n{}", message.size(), message);
    if (c > 1) out += fmt::format("from :{}\n", c - 1);
    for (int k = 0; k < 3; ++k) {
      x = x * 1103515245 + 12345;
      const int f = (x >> 8) % kFiles;
      const size_t at = ((x >> 4) % 60) * (files[f].size() / 60);
      files[f].insert(at, fmt::format("    // revision {} touched this\n", c));
      out += fmt::format("M 100644 inline src/dir{}/file{}.cc\ndata {}\n{}\n", f % 17, f, files[f].size(), files[f]);
    }
    if (c % 500 == 0) {
      out += fmt::format("tag v{}\nfrom :{}\ntagger Bench <bench@example.com> {} +0000\ndata 8\nrelease\n", c / 500,
                         c, 1600000000 + c * 60);
    }
    if (c % 1000 == 0) out += fmt::format("reset refs/heads/stable-{}\nfrom :{}\n\n", c / 1000, c);
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The fake storage service runs in this process and streams the bundle in large messages; as a real
  // service's allocator would, keep freed memory for the next message instead of returning it each time.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  const int commits = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  testsupport::TempDir dir;
  const std::string storage = dir.Join("storage");
  const std::string repo = storage + "/group/project.git";
  MustRun({"git", "init", "-q", "--bare", "-b", "main", repo});
  MustRun({"git", "-C", repo, "fast-import", "--quiet"}, History(commits));
  MustRun({"git", "-C", repo, "repack", "-adq"});

  testsupport::FakeStorageServer fake({.token = "bench token", .storage_root = storage});
  fake.RegisterRepositoryService();
  fake.ServeUnix(dir.Join("storage.sock"));
  const std::string input = fmt::format(
      R"({{"address":"{}","token":"bench token","storage_name":"default","relative_path":"group/project.git"}})",
      fake.address());

  if (std::getenv("BACKUP_BENCH_SERVE") != nullptr) {
    std::printf("repository: %s\nfake storage: %s\ninput: %s\n", repo.c_str(), fake.address().c_str(), input.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  std::vector<double> ours, git;
  size_t bundle_size = 0;
  for (int i = 0; i < rounds + 1; ++i) {
    Clock::time_point start = Clock::now();
    MustRun({TAVRIN_BACKUP_BIN, "create", "-path", dir.Join("backups")}, input);
    const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    MustRun({"git", "-C", repo, "bundle", "create", "-q", dir.Join("direct.bundle"), "--all"});
    const double git_s = std::chrono::duration<double>(Clock::now() - start).count();
    // The first round warms the page cache for both.
    if (i == 0) continue;
    ours.push_back(ours_s);
    git.push_back(git_s);
  }
  // Both sides must have made a complete bundle of the same references.
  const std::string ours_bundle = dir.Join("backups/group/project.bundle");
  const std::string direct_bundle = dir.Join("direct.bundle");
  for (const std::string& b : {ours_bundle, direct_bundle}) MustRun({"git", "-C", repo, "bundle", "verify", "-q", b});
  if (RunProgram({"git", "bundle", "list-heads", ours_bundle}).out !=
      RunProgram({"git", "bundle", "list-heads", direct_bundle}).out) {
    std::fprintf(stderr, "the bundles list different references\n");
    return 1;
  }
  bundle_size = testsupport::ReadFile(ours_bundle).size();
  const size_t direct_size = testsupport::ReadFile(direct_bundle).size();
  std::printf("repository: %d commits; bundle %zu bytes (git's own: %zu)\n", commits, bundle_size, direct_size);
  std::printf("tavrin-backup create: median %.1f ms, best %.1f ms\n", Median(ours) * 1e3,
              *std::min_element(ours.begin(), ours.end()) * 1e3);
  std::printf("git bundle create:    median %.1f ms, best %.1f ms\n", Median(git) * 1e3,
              *std::min_element(git.begin(), git.end()) * 1e3);
  std::printf("ratio (ours/git): %.3f\n", Median(ours) / Median(git));
  return 0;
}
