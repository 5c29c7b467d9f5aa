// A commit of 1,000 file actions (500 new small files, 500 updated ones) through tavrin-gitbridge, side by
// side with the same commit made with git plumbing on the same repository:
//   hash-object -w --stdin-paths, read-tree, update-index --index-info, write-tree, commit-tree.
// Both paths write the blobs with hash-object first, as the storage service does before it calls the helper.
//
//   build/bench/gitbridge_commit_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>

#include "repository-tools/internal/gitbridge/records.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using repository_tools::gitbridge::CommitParams;
using repository_tools::gitbridge::CreateFile;
using repository_tools::gitbridge::UpdateFile;
using testsupport::RunProgram;

// Both benchmarks draw on one shared fixture: a repository with a base commit of 500 files, and
// 1,000 content files whose target paths pair by index with the blob ids that hash-object prints.
// Every iteration hashes those files again and commits on the same fixed parent, so iterations do
// not stack. One side encodes all actions into a single record for the helper's standard input;
// the other passes a scratch index through a chain of git processes.
constexpr int kFiles = 500;

std::string Run(const std::vector<std::string>& argv, const std::string& input = {},
                const std::vector<std::string>& env = {}) {
  // A failing command aborts the whole benchmark, so no timing comes from a broken step. The
  // message reads argv[1], so callers pass at least two elements. Trailing newlines are dropped
  // because callers use a printed id directly as an argument.
  auto r = RunProgram(argv, input, env);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[1].c_str(), r.err.c_str());
    std::abort();
  }
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

struct Fixture {
  testsupport::TempDir dir;
  // Members initialise in declaration order, so dir has to stay above the members built from it.
  std::string repo = dir.Join("repo");
  std::string parent;
  std::string paths_file = dir.Join("paths");
  std::vector<std::string> paths;  // kFiles updates, then kFiles creates

  Fixture() {
    Run({"git", "init", "-q", "-b", "main", repo});
    std::string index_info;
    std::string content_paths;
    for (int i = 0; i < kFiles; ++i) {
      testsupport::WriteFile(dir.Join("old" + std::to_string(i)), "old content " + std::to_string(i) + "\n");
      content_paths += dir.Join("old" + std::to_string(i)) + "\n";
    }
    std::istringstream ids(Run({"git", "-C", repo, "hash-object", "-w", "--stdin-paths"}, content_paths));
    std::string id;
    for (int i = 0; std::getline(ids, id); ++i) {
      // Ids come back in input order, so the counter recovers the file number: i = 123 gives
      // dir3/file123.txt.
      index_info += "100644 " + id + "\tdir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt\n";
    }
    // A separate index file leaves the repository's own index alone.
    const std::vector<std::string> env = {"GIT_INDEX_FILE=" + dir.Join("base.index")};
    Run({"git", "-C", repo, "update-index", "--index-info"}, index_info, env);
    const std::string tree = Run({"git", "-C", repo, "write-tree"}, {}, env);
    parent = Run({"git", "-c", "user.name=B", "-c", "user.email=b@x", "-C", repo, "commit-tree", tree, "-m", "base"});

    std::string list;
    for (int i = 0; i < 2 * kFiles; ++i) {
      const std::string f = dir.Join("new" + std::to_string(i));
      testsupport::WriteFile(f, "new content " + std::to_string(i) + "\n");
      list += f + "\n";
      // The first half repeats the base commit's paths, so those are updates; i = 500 gives
      // new/dir0/file500.txt, which the base lacks.
      paths.push_back(i < kFiles ? "dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt"
                                 : "new/dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt");
    }
    testsupport::WriteFile(paths_file, list);
    // Writing an object the first time costs far more than finding it again: pay that once, for both sides.
    WriteBlobs();
  }

  // Returns ids in the order of paths, so blobs[i] belongs at paths[i].
  std::vector<std::string> WriteBlobs() {
    std::istringstream ids(
        Run({"git", "-C", repo, "hash-object", "-w", "--stdin-paths"}, testsupport::ReadFile(paths_file)));
    std::vector<std::string> out;
    for (std::string id; std::getline(ids, id);) out.push_back(id);
    return out;
  }
};

Fixture& Shared() {
  // Built on the first call, which both benchmarks make before their timing loop, so setup is not
  // timed.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_GitbridgeCommit(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    std::vector<std::string> blobs = f.WriteBlobs();
    CommitParams p{.repository = f.repo,
                   .author = {"A", "a@x", {1600000000, 0, 0}},
                   .committer = {"A", "a@x", {1600000000, 0, 0}},
                   .message = "bench",
                   .parent = f.parent};
    for (int i = 0; i < 2 * kFiles; ++i) {
      if (i < kFiles) {
        p.actions.push_back(UpdateFile{f.paths[i], blobs[i]});
      } else {
        p.actions.push_back(CreateFile{f.paths[i], false, blobs[i]});
      }
    }
    std::stringstream req;
    repository_tools::gitbridge::Encoder enc(req);
    (void)repository_tools::gitbridge::WriteRecord(enc, p);
    const std::string out = Run({GITBRIDGE_PATH, "commit"}, req.str());
    benchmark::DoNotOptimize(out);
  }
}
// Real time is used because the work happens in child processes, which this process's CPU time
// would miss.
BENCHMARK(BM_GitbridgeCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitPlumbingCommit(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + f.dir.Join("bench.index")};
  for (auto _ : state) {
    std::vector<std::string> blobs = f.WriteBlobs();
    std::string info;
    for (int i = 0; i < 2 * kFiles; ++i) info += "100644 " + blobs[i] + "\t" + f.paths[i] + "\n";
    // Resets the scratch index to the parent's tree, dropping the entries the previous iteration
    // added.
    Run({"git", "-C", f.repo, "read-tree", f.parent}, {}, env);
    Run({"git", "-C", f.repo, "update-index", "--index-info"}, info, env);
    const std::string tree = Run({"git", "-C", f.repo, "write-tree"}, {}, env);
    // Fixed dates and identity make each iteration produce the same commit object.
    const std::string commit =
        Run({"git", "-c", "user.name=A", "-c", "user.email=a@x", "-C", f.repo, "commit-tree", tree, "-p", f.parent,
             "-m", "bench"},
            {}, {"GIT_AUTHOR_DATE=1600000000 +0000", "GIT_COMMITTER_DATE=1600000000 +0000"});
    benchmark::DoNotOptimize(commit);
  }
}
BENCHMARK(BM_GitPlumbingCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
