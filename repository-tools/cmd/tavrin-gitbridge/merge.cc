// The "merge" subcommand: a merge commit of two commits, optionally with conflict markers committed.
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/merge_file.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {
namespace {

// Replaces every conflict of the index by the merged file with its conflict markers.
base::Result<void> ResolveConflicts(git_repository* repo, git_index* index) {
  // The conflicts are copies, which lets the loop add and remove index entries while it walks
  // them.
  auto conflicts = GetConflicts(index);
  if (!conflicts) return base::Fail(conflicts.error());
  for (const IndexConflict& c : *conflicts) {
    auto merged = MergeConflict(repo, c);
    if (!merged) return base::Fail(merged.error());
    git_oid blob;
    if (int rc = git_blob_create_from_buffer(&blob, repo, merged->content.data(), merged->content.size()); rc < 0) {
      return base::Fail(LastError(rc));
    }
    // A git_index_entry holds its path as a bare pointer, so `merged` has to stay alive until the
    // entry has been added.
    const git_index_entry entry = MakeEntry(merged->path, merged->mode, blob);
    // This adds the merged file as an ordinary stage 0 entry. The conflict's ancestor, our and
    // their entries sit at stages 1 to 3 and stay until the removal below.
    if (int rc = git_index_add(index, &entry); rc < 0) return base::Fail(LastError(rc));
    if (int rc = git_index_conflict_remove(index, merged->path.c_str()); rc < 0) return base::Fail(LastError(rc));
  }
  // Removal goes by the merged path alone, so a side recorded under another path would still be in
  // the index. An index with conflicts cannot be written as a tree, so this stops here with a
  // clear message.
  if (git_index_has_conflicts(index)) return base::Fail("index still has conflicts");
  return base::Ok();
}

// Takes the request by value because a zero author date is replaced by the current time. The merge
// runs on an in-memory index; blobs, tree and commit go to the object database, and the new
// commit's ID is the result.
base::Result<std::string> DoMerge(MergeCommand request) {
  if (request.author_date.IsZero()) request.author_date = Time::Now();
  auto repo = OpenRepository(request.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "could not open repository"));
  auto ours = LookupCommit(repo->get(), request.ours);
  if (!ours) return base::Fail(base::Wrap(ours.error(), "ours commit lookup"));
  auto theirs = LookupCommit(repo->get(), request.theirs);
  if (!theirs) return base::Fail(base::Wrap(theirs.error(), "theirs commit lookup"));

  git_merge_options opts;
  if (int rc = git_merge_options_init(&opts, GIT_MERGE_OPTIONS_VERSION); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not create merge options"));
  }
  // When two commits have several merge bases, libgit2 first merges the bases with each other,
  // which can recurse. This bounds the depth at 20 levels.
  opts.recursion_limit = 20;
  git_index* raw = nullptr;
  if (int rc = git_merge_commits(&raw, repo->get(), ours->get(), theirs->get(), &opts); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not merge commits"));
  }
  Index index(raw);
  // Conflicts are not an error of git_merge_commits: it returns 0 and records them in the index,
  // so they have to be asked for separately.
  if (git_index_has_conflicts(index.get())) {
    if (!request.allow_conflicts) return base::Fail("could not auto-merge due to conflicts");
    if (auto ok = ResolveConflicts(repo->get(), index.get()); !ok) {
      return base::Fail(base::Wrap(ok.error(), "could not resolve conflicts"));
    }
  }
  git_oid tree;
  // The merge index belongs to no repository, so the call that names the target repository is
  // needed to store the tree.
  if (int rc = git_index_write_tree_to(&tree, index.get(), repo->get()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not write tree"));
  }
  const gitbridge::Signature s = NewSignature(request.author_name, request.author_mail, request.author_date);
  auto sig = NewGitSignature({s.name, s.email, s.when.unix, s.when.offset});
  if (!sig) return base::Fail(base::Wrap(sig.error(), "could not create merge commit"));
  // The order is kept in the commit: ours becomes parent 1 and theirs parent 2, which is what a
  // later mainline number for this merge refers to.
  const git_oid* parents[2] = {git_commit_id(ours->get()), git_commit_id(theirs->get())};
  git_oid id;
  // The null reference name means no branch moves: the caller gets an ID and has to point a
  // reference at it. The same signature serves as author and committer.
  if (int rc = git_commit_create_from_ids(&id, repo->get(), nullptr, sig->get(), sig->get(), nullptr,
                                          request.message.c_str(), &tree, 2, parents);
      rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not create merge commit"));
  }
  return OIDString(id);
}

class MergeSubcommand : public Subcommand {
 public:
  std::unique_ptr<flag::FlagSet> Flags() override {
    auto fs = std::make_unique<flag::FlagSet>("merge", flag::ErrorHandling::kExitOnError);
    // The flag set keeps a pointer to `request_`, so this object must outlive it, and the flags
    // must be parsed before Run reads the field.
    fs->StringVar(&request_, "request", "", "gitbridge.MergeCommand");
    return fs;
  }

  base::Result<void> Run(const base::Context&, std::istream&, std::ostream& out) override {
    auto request = MergeCommandFromSerialized(request_);
    if (!request) return base::Fail(request.error());
    auto id = DoMerge(std::move(*request));
    if (!id) return base::Fail(id.error());
    return SerializeTo(out, MergeResult{*id});
  }

 private:
  std::string request_;
};

}  // namespace

std::unique_ptr<Subcommand> NewMergeSubcommand() { return std::make_unique<MergeSubcommand>(); }

}  // namespace repository_tools::gitbridge::cmd
