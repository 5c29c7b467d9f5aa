// The "rebase" subcommand: a branch's commits replayed onto an upstream commit in memory, one new commit per
// replayed commit; no reference, index file or working tree changes.
#include "base/scope_guard.h"
#include "base/strings.h"
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {
namespace {

using AnnotatedCommit = base::CPtr<git_annotated_commit, git_annotated_commit_free>;
using Rebase = base::CPtr<git_rebase, git_rebase_free>;

// Returns the ID of the resulting tip. Two cases need no replay and return an existing commit;
// otherwise the commits since the merge base are recreated one after another, and a failure at any
// of them ends the whole rebase with an error.
base::Result<std::string> DoRebase(const RebaseCommand& r) {
  const std::pair<bool, std::string_view> checks[] = {
      {r.repository.empty(), "missing repository"},
      {r.committer.name.empty(), "missing committer name"},
      {r.committer.email.empty(), "missing committer email"},
      {r.branch_name.empty(), "missing branch name"},
      {r.upstream_revision.empty(), "missing upstream revision"}};
  for (const auto& [failed, text] : checks) {
    if (failed) return base::Fail(std::string(text));
  }
  auto repo = OpenRepository(r.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "open repository"));

  git_rebase_options opts;
  if (int rc = git_rebase_options_init(&opts, GIT_REBASE_OPTIONS_VERSION); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "get rebase options"));
  }
  // Has to be set before git_rebase_init. Without it libgit2 would check files out and keep the
  // state of the rebase in the repository's directory.
  opts.inmemory = 1;

  git_annotated_commit* raw = nullptr;
  // The full reference name keeps a tag of the same name from being chosen: "v1" is looked up as
  // "refs/heads/v1".
  const std::string branch_ref = "refs/heads/" + r.branch_name;
  if (int rc = git_annotated_commit_from_revspec(&raw, repo->get(), branch_ref.c_str()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "look up branch " + base::Quote(r.branch_name)));
  }
  AnnotatedCommit branch(raw);
  // Upstream is given as a full object ID, so a branch name or a shortened ID fails here.
  auto upstream_id = ParseOID(r.upstream_revision);
  if (!upstream_id) {
    return base::Fail(base::Wrap(upstream_id.error(), "parse upstream revision " + base::Quote(r.upstream_revision)));
  }
  // The earlier handle already belongs to `branch`, so the variable can be reused without losing
  // it.
  raw = nullptr;
  if (int rc = git_annotated_commit_lookup(&raw, repo->get(), &*upstream_id); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "look up upstream revision " + base::Quote(r.upstream_revision)));
  }
  AnnotatedCommit upstream(raw);

  git_oid base_id;
  const git_oid* branch_id = git_annotated_commit_id(branch.get());
  // Histories with no common commit have no merge base, which libgit2 reports as a failure, so
  // they end here.
  if (int rc = git_merge_base(&base_id, repo->get(), git_annotated_commit_id(upstream.get()), branch_id); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "find merge base"));
  }
  // The branch already contains upstream: in A-B-C with upstream B and branch C, the base is B and
  // C is returned unchanged.
  if (git_oid_equal(&base_id, git_annotated_commit_id(upstream.get()))) return OIDString(*branch_id);
  // The opposite case: the branch has no commits of its own, so its tip simply becomes the
  // upstream commit. With branch B and upstream C, C is returned.
  if (git_oid_equal(&base_id, branch_id)) return OIDString(*git_annotated_commit_id(upstream.get()));

  raw = nullptr;
  if (int rc = git_annotated_commit_lookup(&raw, repo->get(), &base_id); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "look up merge base"));
  }
  AnnotatedCommit merge_base(raw);

  git_rebase* raw_rebase = nullptr;
  // The commits after the merge base up to the branch tip are replayed onto upstream. If the base
  // is B, upstream is U and the branch is B-C-D, then C is recreated on U and D on the new C.
  if (int rc = git_rebase_init(&raw_rebase, repo->get(), branch.get(), merge_base.get(), upstream.get(), &opts);
      rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "initiate rebase"));
  }
  Rebase rebase(raw_rebase);

  // Made once, so the new commits share one committer and one committer time.
  auto committer = NewGitSignature(SignatureInputAt(r.committer));
  if (!committer) return base::Fail(committer.error());
  std::optional<git_oid> last;
  for (;;) {
    git_rebase_operation* op = nullptr;
    int rc = git_rebase_next(&op, rebase.get());
    // GIT_ITEROVER is itself negative, so the normal end must be tested before the general failure
    // check.
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return base::Fail(base::Wrap(LastError(rc), "rebase iterate"));
    git_commit* raw_commit = nullptr;
    if (rc = git_commit_lookup(&raw_commit, repo->get(), &op->id); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "lookup commit"));
    }
    Commit replayed(raw_commit);
    git_oid id;
    // The null author keeps each original commit's author. Conflicts surface here, not in
    // git_rebase_next, and a change that upstream already has also returns a negative code, so
    // either one fails the rebase with the original commit's ID in the message. The message text
    // belongs to `replayed`, which must stay alive for the call.
    if (rc = git_rebase_commit(&id, rebase.get(), nullptr, committer->get(), nullptr,
                               git_commit_message(replayed.get()));
        rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "commit " + base::Quote(OIDString(op->id))));
    }
    // Each new commit builds on the one before, so the last ID is the tip of the rebased branch.
    last = id;
  }
  // With no operation to replay, no new commit exists and the branch keeps its tip.
  if (!last) return OIDString(*branch_id);
  if (int rc = git_rebase_finish(rebase.get(), nullptr); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "finish rebase"));
  }
  return OIDString(*last);
}

}  // namespace

std::unique_ptr<Subcommand> NewRebaseSubcommand() {
  return std::make_unique<RecordSubcommand<RebaseCommand, DoRebase>>("rebase");
}

}  // namespace repository_tools::gitbridge::cmd
