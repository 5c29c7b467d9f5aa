// The "apply" subcommand: a series of patches turned into a chain of commits on a parent commit. A patch that
// does not apply cleanly is merged three ways against the tree it was made from, which git rebuilds from the
// blob IDs the patch names.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/gitbridge/records.h"

extern char** environ;

namespace repository_tools::gitbridge::cmd {
namespace {

using Diff = base::CPtr<git_diff, git_diff_free>;

// The patches that follow the parameters on the same input, one record each.
class PatchIterator {
 public:
  explicit PatchIterator(Decoder& decoder) : decoder_(decoder) {}

  bool Next() {
    gitbridge::Value v;
    base::Result<bool> more = decoder_.Next(v);
    if (!more) {
      error_ = base::Wrap(more.error(), "decode patch");
      return false;
    }
    if (!*more) return false;
    // A fresh record each time: nothing carries over from the patch before.
    value_ = Patch{};
    if (base::Result<void> ok = FromBinaryValue(v, value_); !ok) {
      error_ = base::Wrap(ok.error(), "decode patch");
      return false;
    }
    return true;
  }
  const Patch& Value() const { return value_; }
  const std::optional<base::Error>& Err() const { return error_; }

 private:
  Decoder& decoder_;
  Patch value_;
  std::optional<base::Error> error_;
};

// Runs git with the patch on its standard input and its standard output dropped; its standard error is kept
// for the failure.
base::Result<void> RunGit(const std::string& git, const std::vector<std::string>& args, const std::string& dir,
                          const std::string& input) {
  const std::string in_path = dir + "/patch";
  const std::string err_path = dir + "/stderr";
  {
    int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail("git: open " + in_path + ": " + base::ErrnoText(errno));
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return base::Fail("git: write " + in_path + ": " + base::ErrnoText(errno));
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), git);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = git.find('/') == std::string::npos
                     ? posix_spawnp(&pid, git.c_str(), &actions, nullptr, argv.data(), environ)
                     : posix_spawn(&pid, git.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail("git: fork/exec " + git + ": " + base::ErrnoText(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  const std::string exit_text = WIFSIGNALED(status) ? "signal: " + std::string(::strsignal(WTERMSIG(status)))
                                                    : "exit status " + std::to_string(WEXITSTATUS(status));
  base::Result<std::string> stderr_text = base::ReadFile(err_path);
  return base::Fail(base::Wrap(base::Error(exit_text + ", stderr: " + base::Quote(stderr_text.value_or(""))), "git"));
}

constexpr std::string_view kTempPrefix = "tavrin-gitbridge";
// A directory younger than this may belong to a run that has made it but not yet locked it.
constexpr auto kStaleAfter = std::chrono::minutes(1);

// Removes what runs that were killed left in `tmp`: every run holds a lock on its temporary directory while
// it lives, so a directory of ours that no process holds belongs to no live run.
void SweepStaleDirectories(const std::string& tmp) {
  DIR* d = ::opendir(tmp.c_str());
  if (d == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    const std::string path = tmp + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified < kStaleAfter) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    ::close(fd);
  }
  ::closedir(d);
}

// The tree the patch was made against, built by git from the blob IDs the patch names, in a temporary
// directory that is removed on every way out, and by a later run when this one is killed.
base::Result<Tree> BuildFakeAncestor(git_repository* repo, const std::string& git, const std::string& diff) {
  const char* env_tmp = std::getenv("TMPDIR");
  const std::string tmp = env_tmp != nullptr && *env_tmp != '\0' ? env_tmp : "/tmp";
  SweepStaleDirectories(tmp);
  std::string dir = tmp + "/" + std::string(kTempPrefix) + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return base::Fail("create temporary directory: mkdtemp " + dir + ": " + base::ErrnoText(errno));
  }
  // Released only when this process ends, however it ends.
  const int lock = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  base::ScopeGuard remove([&dir, lock] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (lock >= 0) ::close(lock);
  });
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    return base::Fail("create temporary directory: lock " + dir + ": " + base::ErrnoText(errno));
  }
  const std::string index_path = dir + "/patch-merge-index";
  if (base::Result<void> ran = RunGit(git, {"--git-dir", git_repository_path(repo), "apply", "--build-fake-ancestor",
                                            index_path},
                                      dir, diff);
      !ran) {
    return base::Fail(ran.error());
  }
  git_index* raw_index = nullptr;
  if (int rc = git_index_open(&raw_index, index_path.c_str()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "open fake ancestor index"));
  }
  Index index(raw_index);
  git_oid tree_id;
  if (int rc = git_index_write_tree_to(&tree_id, index.get(), repo); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "write fake ancestor tree"));
  }
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) return base::Fail(LastError(rc));
  return Tree(raw_tree);
}

base::Result<Index> ThreeWayMerge(git_repository* repo, const std::string& git, git_tree* ours, git_diff* diff,
                                  const std::string& diff_text) {
  auto ancestor = BuildFakeAncestor(repo, git, diff_text);
  if (!ancestor) return base::Fail(base::Wrap(ancestor.error(), "build fake ancestor"));
  git_index* raw = nullptr;
  if (int rc = git_apply_to_tree(&raw, repo, ancestor->get(), diff, nullptr); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "patch fake ancestor"));
  }
  Index patched(raw);
  git_oid patched_id;
  if (int rc = git_index_write_tree_to(&patched_id, patched.get(), repo); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "write patched fake ancestor"));
  }
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &patched_id); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "lookup patched tree"));
  }
  Tree theirs(raw_tree);
  raw = nullptr;
  if (int rc = git_merge_trees(&raw, repo, ancestor->get(), ours, theirs.get(), nullptr); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "merge trees"));
  }
  Index merged(raw);
  if (git_index_has_conflicts(merged.get())) return base::Fail(kErrMergeConflict);
  return merged;
}

// Refuses a patch whose new paths would replace what the parent's tree holds at or above them, or that the
// index refuses, before anything is applied: libgit2 would replace the clashing entries silently.
base::Result<void> ValidatePatchedPaths(git_repository* repo, git_tree* tree, git_diff* diff) {
  auto index = NewRepositoryIndex(repo);
  if (!index) return base::Fail(index.error());
  if (int rc = git_index_read_tree(index->get(), tree); rc < 0) return base::Fail(LastError(rc));
  // The index refuses entries whose object the repository lacks, and the patch's blobs are not written yet:
  // the checked entries stand in with the empty blob.
  git_oid stand_in;
  if (int rc = git_blob_create_from_buffer(&stand_in, repo, "", 0); rc < 0) return base::Fail(LastError(rc));
  const size_t n = git_diff_num_deltas(diff);
  // What the patch removes is gone before what it adds arrives.
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if ((d->status == GIT_DELTA_DELETED || d->status == GIT_DELTA_RENAMED) && d->old_file.path != nullptr) {
      (void)git_index_remove_bypath(index->get(), d->old_file.path);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if (d->status != GIT_DELTA_ADDED && d->status != GIT_DELTA_RENAMED && d->status != GIT_DELTA_COPIED) continue;
    const std::string path = d->new_file.path != nullptr ? d->new_file.path : "";
    if (auto ok = ValidatePathSyntax(path); !ok) return ok;
    if (auto ok = ValidateNoClash(index->get(), path); !ok) return ok;
    const git_index_entry entry = MakeEntry(path, GIT_FILEMODE_BLOB, stand_in);
    if (int rc = git_index_add(index->get(), &entry); rc < 0) {
      base::Error err = LastError(rc);
      if (Git2Class(err) == GIT_ERROR_INDEX) err = IndexError(err.Text());
      return base::Fail(err);
    }
  }
  return base::Ok();
}

base::Result<git_oid> ApplyPatch(git_repository* repo, const std::string& git, const git_signature* committer,
                                 const git_oid& parent_id, const Patch& patch) {
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, repo, &parent_id); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "lookup commit"));
  }
  Commit parent(raw_commit);
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, parent.get()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "lookup tree"));
  }
  Tree tree(raw_tree);
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_from_buffer(&raw_diff, patch.diff.data(), patch.diff.size()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "diff from buffer"));
  }
  Diff diff(raw_diff);
  if (auto ok = ValidatePatchedPaths(repo, tree.get(), diff.get()); !ok) {
    return base::Fail(base::Wrap(ok.error(), "apply to tree"));
  }
  git_index* raw_index = nullptr;
  std::optional<Index> index;
  if (int rc = git_apply_to_tree(&raw_index, repo, tree.get(), diff.get(), nullptr); rc == GIT_EAPPLYFAIL) {
    auto merged = ThreeWayMerge(repo, git, tree.get(), diff.get(), patch.diff);
    if (!merged) return base::Fail(base::Wrap(merged.error(), "three way merge"));
    index.emplace(std::move(*merged));
  } else if (rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "apply to tree"));
  } else {
    index.emplace(raw_index);
  }
  git_oid tree_id;
  if (int rc = git_index_write_tree_to(&tree_id, index->get(), repo); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "write patched tree"));
  }
  auto author = NewGitSignature(SignatureInputAt(patch.author));
  if (!author) return base::Fail(base::Wrap(author.error(), "create commit"));
  const git_oid* parents[1] = {&parent_id};
  git_oid id;
  if (int rc = git_commit_create_from_ids(&id, repo, nullptr, author->get(), committer, nullptr, patch.message.c_str(),
                                          &tree_id, 1, parents);
      rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "create commit"));
  }
  return id;
}

base::Result<std::string> DoApply(const ApplyParams& params, PatchIterator& patches, const std::string& git) {
  auto repo = OpenRepository(params.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "open repository"));
  if (auto ok = ProtectPaths(repo->get()); !ok) return base::Fail(base::Wrap(ok.error(), "open repository"));
  auto parent = ParseOID(params.parent_commit);
  if (!parent) return base::Fail(base::Wrap(parent.error(), "parse parent commit oid"));
  auto committer = NewGitSignature(SignatureInputAt(params.committer));
  if (!committer) return base::Fail(committer.error());
  git_oid current = *parent;
  for (int i = 1; patches.Next(); ++i) {
    auto id = ApplyPatch(repo->get(), git, committer->get(), current, patches.Value());
    if (!id) return base::Fail(base::Wrap(id.error(), "apply patch [" + std::to_string(i) + "]"));
    current = *id;
  }
  if (patches.Err()) return base::Fail(base::Wrap(*patches.Err(), "reading patches"));
  return OIDString(current);
}

class ApplySubcommand : public Subcommand {
 public:
  std::unique_ptr<flag::FlagSet> Flags() override {
    auto fs = std::make_unique<flag::FlagSet>("apply", flag::ErrorHandling::kExitOnError);
    fs->StringVar(&git_binary_path_, "git-binary-path", "", "Path to the Git binary.");
    return fs;
  }

  base::Result<void> Run(const base::Context&, std::istream& in, std::ostream& out) override {
    Decoder dec(in);
    auto params = ReadRecord<ApplyParams>(dec);
    if (!params) return base::Fail(base::Wrap(params.error(), "decode params"));
    PatchIterator patches(dec);
    base::Result<std::string> id = DoApply(*params, patches, git_binary_path_);
    Result result;
    if (id) {
      result.commit_id = *id;
    } else {
      result.error = SerializableError(id.error());
    }
    Encoder enc(out);
    return WriteRecord(enc, result);
  }

 private:
  std::string git_binary_path_;
};

}  // namespace

std::unique_ptr<Subcommand> NewApplySubcommand() { return std::make_unique<ApplySubcommand>(); }

}  // namespace repository_tools::gitbridge::cmd
