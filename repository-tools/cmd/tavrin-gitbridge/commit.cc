// The "commit" subcommand: a new commit from a parent (or none) and an ordered list of file actions.
#include <cstring>

#include "base/path.h"
#include "base/strings.h"
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {
namespace {

// An action that names a mode can choose only between these two. UpdateFile and MoveFile instead
// keep the mode already in the index, so a symlink stays a symlink.
constexpr uint32_t kModeFile = GIT_FILEMODE_BLOB;
constexpr uint32_t kModeExecutable = GIT_FILEMODE_BLOB_EXECUTABLE;

// Absence is told apart from other failures: GIT_ENOTFOUND becomes the file-not-found error, while
// another negative code keeps libgit2's own message.
base::Result<void> ValidateFileExists(git_index* index, const std::string& path) {
  const int rc = git_index_find(nullptr, index, path.c_str());
  if (rc == GIT_ENOTFOUND) return base::Fail(FileNotFoundError(path));
  if (rc < 0) return base::Fail(LastError(rc));
  return base::Ok();
}

base::Result<void> ValidateFileDoesNotExist(git_index* index, const std::string& path) {
  const int rc = git_index_find(nullptr, index, path.c_str());
  if (rc == 0) return base::Fail(FileExistsError(path));
  if (rc != GIT_ENOTFOUND) return base::Fail(LastError(rc));
  return base::Ok();
}

// An index stores files only, so a directory exists exactly when some entry's path begins with its
// name and a slash. The added slash matters: "docs/" matches "docs/a.md" but not "docs2/a.md".
base::Result<void> ValidateDirectoryDoesNotExist(git_index* index, const std::string& path) {
  const int rc = git_index_find_prefix(nullptr, index, (path + "/").c_str());
  if (rc == 0) return base::Fail(DirectoryExistsError(path));
  if (rc != GIT_ENOTFOUND) return base::Fail(LastError(rc));
  return base::Ok();
}

// The stage-0 entry at `path`, copied out of the index.
struct Existing {
  uint32_t mode;
  git_oid id;
};
base::Result<Existing> GetEntry(git_index* index, const std::string& path) {
  const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0);
  // libgit2's only failure here is the path's absence at stage 0.
  if (e == nullptr) return base::Fail(FileNotFoundError(path));
  // Mode and id are copied because the entry belongs to the index, and callers go on to change
  // that index before they are done with the values.
  return Existing{e->mode, e->id};
}

// Puts the entry at stage 0, replacing one already there with the same path. UpdateFile and
// ChangeFileMode rely on that replacement; the actions that create a path must therefore rule out
// an existing file first.
base::Result<void> Add(git_index* index, const std::string& path, uint32_t mode, const git_oid& id) {
  const git_index_entry entry = MakeEntry(path, mode, id);
  if (int rc = git_index_add(index, &entry); rc < 0) return base::Fail(LastError(rc));
  return base::Ok();
}

base::Result<void> Remove(git_index* index, const std::string& path) {
  if (int rc = git_index_remove_bypath(index, path.c_str()); rc < 0) return base::Fail(LastError(rc));
  return base::Ok();
}

// The checks of a path that an action adds and that no other check covers.
base::Result<void> ValidateNewPath(git_index* index, const std::string& path) {
  // Syntax comes first because the clash check splits the path at its slashes and passes it on as
  // a C string.
  if (auto ok = ValidatePathSyntax(path); !ok) return ok;
  return ValidateNoClash(index, path);
}

// Runs one action against the in-memory index, so an action sees the effect of those before it: a
// file created by the first can be moved by the second. A failure can leave the index partly
// changed, which is harmless only because DoCommit then returns without writing a tree.
base::Result<void> Apply(const Action& action, git_repository* repo, git_index* index) {
  return std::visit(
      [&](const auto& a) -> base::Result<void> {
        using T = std::decay_t<decltype(a)>;
        // Git trees cannot record an empty directory, so the directory is made real by an empty
        // placeholder file: creating "docs" adds "docs/.gitkeep".
        if constexpr (std::is_same_v<T, CreateDirectory>) {
          if (auto ok = ValidateFileDoesNotExist(index, a.path); !ok) return ok;
          if (auto ok = ValidateDirectoryDoesNotExist(index, a.path); !ok) return ok;
          const std::string keep = base::JoinPath({a.path, ".gitkeep"});
          // Walks the parents of the placeholder as well: for "a/b" it makes sure that neither "a"
          // nor "a/b" is a file.
          if (auto ok = ValidateNewPath(index, keep); !ok) return ok;
          git_oid blob;
          // The blob has to be in the object database before an entry refers to it. Writing the
          // same empty content again gives the same id, so repeated directory actions share one
          // blob.
          if (int rc = git_blob_create_from_buffer(&blob, repo, "", 0); rc < 0) {
            return base::Fail(base::Wrap(LastError(rc), "create blob from buffer"));
          }
          return Add(index, keep, kModeFile, blob);
        } else if constexpr (std::is_same_v<T, CreateFile>) {
          if (auto ok = ValidatePathSyntax(a.path); !ok) return ok;
          // ValidateNoClash looks above and below the path but not at the path itself, so without
          // this check Add would silently overwrite an existing file.
          if (auto ok = ValidateFileDoesNotExist(index, a.path); !ok) return ok;
          if (auto ok = ValidateNoClash(index, a.path); !ok) return ok;
          auto id = ParseOID(a.oid);
          if (!id) return base::Fail(id.error());
          return Add(index, a.path, a.executable_mode ? kModeExecutable : kModeFile, *id);
        } else if constexpr (std::is_same_v<T, UpdateFile>) {
          if (auto ok = ValidatePathSyntax(a.path); !ok) return ok;
          // The update carries only new content; the mode comes from the existing entry, so an
          // executable stays executable. A missing file is an error here, not a creation.
          auto existing = GetEntry(index, a.path);
          if (!existing) return base::Fail(existing.error());
          auto id = ParseOID(a.oid);
          if (!id) return base::Fail(id.error());
          return Add(index, a.path, existing->mode, *id);
        } else if constexpr (std::is_same_v<T, MoveFile>) {
          if (auto ok = ValidatePathSyntax(a.path); !ok) return ok;
          auto existing = GetEntry(index, a.path);
          if (!existing) return base::Fail(existing.error());
          if (auto ok = ValidatePathSyntax(a.new_path); !ok) return ok;
          // The source is still in the index at this point, so moving a file onto its own path is
          // refused as an existing file.
          if (auto ok = ValidateFileDoesNotExist(index, a.new_path); !ok) return ok;
          // The source counts here too: moving "a" to "a/b" fails because "a" is a file, and
          // moving "a/b" to "a" fails because "a/" still has an entry.
          if (auto ok = ValidateNoClash(index, a.new_path); !ok) return ok;
          // An empty oid means a pure move that keeps the old blob; otherwise the move also
          // replaces the content.
          git_oid id = existing->id;
          if (!a.oid.empty()) {
            auto parsed = ParseOID(a.oid);
            if (!parsed) return base::Fail(parsed.error());
            id = *parsed;
          }
          if (auto ok = Add(index, a.new_path, existing->mode, id); !ok) return ok;
          // The two paths are known to differ by now, so this cannot remove the entry that was
          // just added.
          return Remove(index, a.path);
        } else if constexpr (std::is_same_v<T, DeleteFile>) {
          if (auto ok = ValidatePathSyntax(a.path); !ok) return ok;
          // Looked up first so that a missing path is reported as file not found, since
          // git_index_remove_bypath does not treat absence as a failure.
          if (auto ok = ValidateFileExists(index, a.path); !ok) return ok;
          return Remove(index, a.path);
        } else {
          // Makes the last branch exhaustive: a new alternative in Action fails to compile here
          // until it gets a branch of its own.
          static_assert(std::is_same_v<T, ChangeFileMode>);
          if (auto ok = ValidatePathSyntax(a.path); !ok) return ok;
          auto existing = GetEntry(index, a.path);
          if (!existing) return base::Fail(existing.error());
          return Add(index, a.path, a.executable_mode ? kModeExecutable : kModeFile, existing->id);
        }
      },
      action);
}


// Loads the parent's tree into an in-memory index, applies the actions in order, writes the result
// as a tree and wraps it in a commit. Returns the new commit's id in hex. Objects written before a
// failure stay in the repository, unreferenced.
base::Result<std::string> DoCommit(const CommitParams& params) {
  auto repo = OpenRepository(params.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "open repository"));
  // Must come before the first action, because libgit2 consults these settings when a path is
  // added to the index.
  if (auto ok = ProtectPaths(repo->get()); !ok) return base::Fail(base::Wrap(ok.error(), "open repository"));
  auto index = NewRepositoryIndex(repo->get());
  if (!index) return base::Fail(base::Wrap(index.error(), "new index"));

  std::optional<git_oid> parent;
  // With no parent the index stays empty and the result is a root commit, so actions that need an
  // existing file can only refer to files created earlier in the same list.
  if (!params.parent.empty()) {
    auto id = ParseOID(params.parent);
    if (!id) return base::Fail(base::Wrap(id.error(), "parse base commit oid"));
    git_commit* raw_commit = nullptr;
    if (int rc = git_commit_lookup(&raw_commit, repo->get(), &*id); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "lookup commit"));
    }
    Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "lookup tree"));
    }
    Tree tree(raw_tree);
    // Fills the index with the tree's files, all at stage 0, which is the stage that GetEntry
    // reads.
    if (int rc = git_index_read_tree(index->get(), tree.get()); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "read tree"));
    }
    parent = *id;
  }

  for (const Action& action : params.actions) {
    if (auto ok = Apply(action, repo->get(), index->get()); !ok) {
      base::Error err = ok.error();
      // Errors raised by libgit2's index code become IndexError with their text kept. This is done
      // before wrapping because Git2Class reads only the error's own payload.
      if (Git2Class(err) == GIT_ERROR_INDEX) err = IndexError(err.Text());
      return base::Fail(base::Wrap(err, "apply action " + std::string(ActionTypeName(action))));
    }
  }

  git_oid tree_id;
  if (int rc = git_index_write_tree_to(&tree_id, index->get(), repo->get()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "write tree"));
  }
  // Sorts failures by who can mend them: invalid-argument errors pass through unchanged, libgit2's
  // "invalid" class, such as an empty author name, is turned into one, and the rest are wrapped
  // with context.
  auto commit_error = [](const base::Error& err) {
    if (RegisteredKind(err) == RegisteredError::Kind::kInvalidArgument) return err;
    if (Git2Class(err) == GIT_ERROR_INVALID) return InvalidArgumentError(err.Text());
    return base::Wrap(err, "create commit");
  };
  auto author = NewGitSignature(SignatureInputAt(params.author));
  if (!author) return base::Fail(commit_error(author.error()));
  auto committer = NewGitSignature(SignatureInputAt(params.committer));
  if (!committer) return base::Fail(commit_error(committer.error()));
  // Points into the optional above, which must outlive the create call. The null element is not
  // read, since the parent count is then 0.
  const git_oid* parents[1] = {parent ? &*parent : nullptr};
  git_oid commit_id;
  // The first null is the reference to update: no branch moves, and making the commit reachable is
  // left to the caller. The second leaves the message encoding at its default, UTF-8.
  if (int rc = git_commit_create_from_ids(&commit_id, repo->get(), nullptr, author->get(), committer->get(), nullptr,
                                          params.message.c_str(), &tree_id, parent ? 1 : 0, parents);
      rc < 0) {
    return base::Fail(commit_error(LastError(rc)));
  }
  return OIDString(commit_id);
}

}  // namespace

// The offset is replaced together with the time. Author and committer are converted by separate
// calls, so two zero times may end up a second apart.
SignatureInput SignatureInputAt(const gitbridge::Signature& s) {
  // A zero time would become a year-1 date that git refuses: it means "now", as in the merge subcommands.
  gitbridge::Time when = s.when.IsZero() ? gitbridge::Time::Now() : s.when;
  return SignatureInput{s.name, s.email, when.unix, when.offset};
}

std::unique_ptr<Subcommand> NewCommitSubcommand() {
  return std::make_unique<RecordSubcommand<CommitParams, DoCommit>>("commit");
}

}  // namespace repository_tools::gitbridge::cmd
