// Backing up one repository through tavrin-backup and the fake storage service (which makes the bundle with
// `git bundle create - --all` and streams it), against `git bundle create <file> --all` run directly on the
// same repository. The repository is made by a script: a few thousand commits over a tree of text files, fed
// to `git fast-import`, then repacked. Runs both sides in turn and prints their medians and the ratio
// (ours/git). Both write into the same directory, and both bundles are checked with `git bundle verify` and
// must list the same references.
//
// The headline repository's ratio mixes a fixed per-run cost (starting the program, connecting, the final
// sync) with the per-byte cost of the stream, so two more shapes are measured after it: an almost empty
// repository (one small commit; the difference of the medians is the fixed cost) and a large one whose commits
// each also add a binary file of blob_kb KiB (most of the bundle is then stream). `--only` skips them.
//
// Restoring checks the whole bundle before the live repository is removed; after the large shape, the cost of
// that check on its bundle is measured beside a plain read of the same file and beside the whole restore
// (which includes the check), in turn, with the page cache warm.
//
// With BACKUP_BENCH_SERVE set it only makes the headline repository and serves it, printing the fake's address
// and the input line, until standard input ends: for timing either side with outside tools.
//
//   build-release/bench/backup_bench [commits=3000] [rounds=9] [blob_kb=0] [--only] [--check-only]
//       [--large-commits=80] [--large-blob-kb=2048]
//
// `--check-only` makes only the large repository, backs it up once and measures the restore check.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/scoped_fd.h"
#include "repository-tools/internal/backup/bundle.h"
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
// with a tag every 500 commits and a branch every 1,000. With blob_kb > 0 each commit also adds a new file of
// that many KiB of bytes that do not compress (as built assets would), so the pack grows by about that much.
std::string History(int commits, int blob_kb) {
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
    if (blob_kb > 0) {
      std::string blob(static_cast<size_t>(blob_kb) * 1024, '\0');
      for (char& b : blob) {
        x = x * 1103515245 + 12345;
        b = static_cast<char>(x >> 24);
      }
      out += fmt::format("M 100644 inline assets/build-{}.bin\ndata {}\n", c, blob.size());
      out += blob;
      out += '\n';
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

struct Shape {
  std::string name;
  int commits;
  int blob_kb;
  int rounds;
};

struct Timing {
  std::vector<double> ours, git;
  size_t bundle_size = 0;
  size_t direct_size = 0;
};

std::string MakeRepository(const std::string& storage, const std::string& relative, const Shape& shape) {
  const std::string repo = storage + "/" + relative;
  MustRun({"git", "init", "-q", "--bare", "-b", "main", repo});
  MustRun({"git", "-C", repo, "fast-import", "--quiet"}, History(shape.commits, shape.blob_kb));
  MustRun({"git", "-C", repo, "repack", "-adq"});
  return repo;
}

std::string Input(const testsupport::FakeStorageServer& fake, const std::string& relative) {
  return fmt::format(
      R"({{"address":"{}","token":"bench token","storage_name":"default","relative_path":"{}"}})",
      fake.address(), relative);
}

// Runs both sides `rounds` times after one warm-up round, then checks that both made a complete bundle of the
// same references.
Timing Measure(const testsupport::TempDir& dir, const std::string& repo, const std::string& relative,
               const std::string& input, int rounds) {
  Timing t;
  const std::string direct_bundle = dir.Join("direct.bundle");
  for (int i = 0; i < rounds + 1; ++i) {
    Clock::time_point start = Clock::now();
    MustRun({TAVRIN_BACKUP_BIN, "create", "-path", dir.Join("backups")}, input);
    const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    MustRun({"git", "-C", repo, "bundle", "create", "-q", direct_bundle, "--all"});
    const double git_s = std::chrono::duration<double>(Clock::now() - start).count();
    // The first round warms the page cache for both.
    if (i == 0) continue;
    t.ours.push_back(ours_s);
    t.git.push_back(git_s);
  }
  const std::string ours_bundle = dir.Join("backups/" + relative.substr(0, relative.size() - 4) + ".bundle");
  for (const std::string& b : {ours_bundle, direct_bundle}) MustRun({"git", "-C", repo, "bundle", "verify", "-q", b});
  if (RunProgram({"git", "bundle", "list-heads", ours_bundle}).out !=
      RunProgram({"git", "bundle", "list-heads", direct_bundle}).out) {
    std::fprintf(stderr, "the bundles of %s list different references\n", relative.c_str());
    std::exit(1);
  }
  t.bundle_size = testsupport::ReadFile(ours_bundle).size();
  t.direct_size = testsupport::ReadFile(direct_bundle).size();
  return t;
}

void Print(const Shape& shape, const Timing& t) {
  std::printf("%s repository: %d commits%s; bundle %zu bytes (git's own: %zu)\n", shape.name.c_str(), shape.commits,
              shape.blob_kb > 0 ? fmt::format(" each adding {} KiB", shape.blob_kb).c_str() : "", t.bundle_size,
              t.direct_size);
  std::printf("  tavrin-backup create: median %.1f ms, best %.1f ms\n", Median(t.ours) * 1e3,
              *std::min_element(t.ours.begin(), t.ours.end()) * 1e3);
  std::printf("  git bundle create:    median %.1f ms, best %.1f ms\n", Median(t.git) * 1e3,
              *std::min_element(t.git.begin(), t.git.end()) * 1e3);
  std::printf("  ratio (ours/git): %.3f\n", Median(t.ours) / Median(t.git));
  std::fflush(stdout);
}

// Seconds `f` takes.
template <class F>
double Time(F&& f) {
  const Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The restore check on `bundle`, a plain read of it, and a restore of `relative` from it, `rounds` times each
// in turn after a warm-up round.
void MeasureCheck(const testsupport::TempDir& dir, const std::string& storage, const std::string& relative,
                  const std::string& bundle, const std::string& input, int rounds) {
  std::vector<double> check, read, restore;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < rounds + 1; ++i) {
    base::ScopedFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
    const double check_s = Time([&] {
      if (auto r = repository_tools::backup::CheckBundle(fd.Get()); !r) {
        std::fprintf(stderr, "the check refused %s: %s\n", bundle.c_str(), r.error().Text().c_str());
        std::exit(1);
      }
    });
    const double read_s = Time([&] {
      for (off_t off = 0;;) {
        const ssize_t n = ::pread(fd.Get(), buf.data(), buf.size(), off);
        if (n <= 0) break;
        off += n;
      }
    });
    const double restore_s = Time([&] { MustRun({TAVRIN_BACKUP_BIN, "restore", "-path", dir.Join("backups")}, input); });
    MustRun({"git", "-C", storage + "/" + relative, "fsck", "--connectivity-only", "--no-dangling"});
    if (i == 0) continue;
    check.push_back(check_s);
    read.push_back(read_s);
    restore.push_back(restore_s);
  }
  std::printf("restore check of the large bundle (%zu bytes):\n", testsupport::ReadFile(bundle).size());
  std::printf("  check:          median %.1f ms, best %.1f ms\n", Median(check) * 1e3,
              *std::min_element(check.begin(), check.end()) * 1e3);
  std::printf("  plain read:     median %.1f ms, best %.1f ms\n", Median(read) * 1e3,
              *std::min_element(read.begin(), read.end()) * 1e3);
  std::printf("  whole restore:  median %.1f ms, best %.1f ms\n", Median(restore) * 1e3,
              *std::min_element(restore.begin(), restore.end()) * 1e3);
  std::printf("  check / whole restore: %.3f\n", Median(check) / Median(restore));
  std::fflush(stdout);
}

int IntFlag(std::string_view arg, std::string_view name, int fallback) {
  return arg.starts_with(name) ? std::atoi(arg.substr(name.size()).data()) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // The fake storage service runs in this process and streams the bundle in large messages; as a real
  // service's allocator would, keep freed memory for the next message instead of returning it each time.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::vector<int> positional;
  bool only = false;
  bool check_only = false;
  int large_commits = 80;
  int large_blob_kb = 2048;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--only") {
      only = true;
    } else if (arg == "--check-only") {
      check_only = true;
    } else if (arg.starts_with("--large-commits=")) {
      large_commits = IntFlag(arg, "--large-commits=", large_commits);
    } else if (arg.starts_with("--large-blob-kb=")) {
      large_blob_kb = IntFlag(arg, "--large-blob-kb=", large_blob_kb);
    } else if (!arg.starts_with("--")) {
      positional.push_back(std::atoi(argv[i]));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  const int rounds = std::max(1, positional.size() > 1 ? positional[1] : 9);
  const Shape headline{"headline", positional.size() > 0 ? positional[0] : 3000,
                       positional.size() > 2 ? positional[2] : 0, rounds};
  testsupport::TempDir dir;
  const std::string storage = dir.Join("storage");
  testsupport::FakeStorageServer fake({.token = "bench token", .storage_root = storage});
  fake.RegisterRepositoryService();
  fake.ServeUnix(dir.Join("storage.sock"));
  const Shape large{"large", large_commits, large_blob_kb, std::max(1, (rounds + 1) / 3)};
  const std::string large_relative = "group/large.git";
  if (check_only) {
    MakeRepository(storage, large_relative, large);
    MustRun({TAVRIN_BACKUP_BIN, "create", "-path", dir.Join("backups")}, Input(fake, large_relative));
    MeasureCheck(dir, storage, large_relative, dir.Join("backups/group/large.bundle"), Input(fake, large_relative),
                 rounds);
    return 0;
  }

  const std::string relative = "group/project.git";
  const std::string repo = MakeRepository(storage, relative, headline);
  const std::string input = Input(fake, relative);

  if (std::getenv("BACKUP_BENCH_SERVE") != nullptr) {
    std::printf("repository: %s\nfake storage: %s\ninput: %s\n", repo.c_str(), fake.address().c_str(), input.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  const Timing main_timing = Measure(dir, repo, relative, input, rounds);
  Print(headline, main_timing);
  if (only) return 0;

  // More rounds for the small one: its times are a few tens of milliseconds and the machine may be busy.
  const Shape empty{"almost empty", 1, 0, rounds * 2 + 1};
  const std::string empty_relative = "group/empty.git";
  const Timing empty_timing =
      Measure(dir, MakeRepository(storage, empty_relative, empty), empty_relative, Input(fake, empty_relative),
              empty.rounds);
  Print(empty, empty_timing);
  const double fixed_ours = Median(empty_timing.ours);
  const double fixed_git = Median(empty_timing.git);
  std::printf("  fixed cost per run: ours %.1f ms, git %.1f ms, difference %.1f ms\n", fixed_ours * 1e3,
              fixed_git * 1e3, (fixed_ours - fixed_git) * 1e3);

  // Fewer rounds for the large one: each writes a bundle of this size twice.
  const std::string large_repo = MakeRepository(storage, large_relative, large);
  const Timing large_timing = Measure(dir, large_repo, large_relative, Input(fake, large_relative), large.rounds);
  Print(large, large_timing);
  // Past the fixed cost, how fast each side moves the bundle's bytes.
  const double mb = static_cast<double>(large_timing.bundle_size) / 1e6;
  std::printf("  past the fixed cost: ours %.0f MB/s, git %.0f MB/s\n", mb / (Median(large_timing.ours) - fixed_ours),
              mb / (Median(large_timing.git) - fixed_git));
  for (const auto& [shape, t] : {std::pair{&headline, &main_timing}, std::pair{&large, &large_timing}}) {
    std::printf("%s ratio without the fixed-cost difference: %.3f\n", shape->name.c_str(),
                (Median(t->ours) - (fixed_ours - fixed_git)) / Median(t->git));
  }
  MeasureCheck(dir, storage, large_relative, dir.Join("backups/group/large.bundle"), Input(fake, large_relative),
               large.rounds);
  return 0;
}
