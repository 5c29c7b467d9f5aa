// The "cherry-pick" and "revert" subcommands: one commit's change, forwards or backwards, on top of a given
// commit, as a new commit whose only parent is that commit.
#include <limits>

#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {
namespace {

// libgit2 takes the parent number as an unsigned 32-bit value: a larger one must not wrap to another parent.
base::Result<unsigned int> Mainline(uint64_t mainline) {
  // Without this check 4294967297 would be cast to 1 and silently select the first parent. Zero
  // passes and means that no parent was chosen, as is right for a commit that is not a merge.
  if (mainline > std::numeric_limits<unsigned int>::max()) {
    return base::Fail("mainline " + std::to_string(mainline) + " is out of range");
  }
  return static_cast<unsigned int>(mainline);
}

// Steps 5 to 8 shared by both: refuse conflicts and empty results, then commit onto ours.
base::Result<std::string> CommitIndex(git_repository* repo, git_index* index, git_commit* ours,
                                      const git_signature* author, const git_signature* committer,
                                      const std::string& message, std::string_view write_prefix,
                                      std::string_view create_prefix) {
  // Tested before the tree is written, because libgit2 refuses to write a conflicted index and the
  // caller would get that general failure instead of HasConflictsError.
  if (git_index_has_conflicts(index)) return base::Fail(HasConflictsError());
  git_oid tree;
  if (int rc = git_index_write_tree_to(&tree, index, repo); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), std::string(write_prefix)));
  }
  // Equal tree IDs mean equal content. If ours already contains the change, applying it again
  // gives ours' own tree, and EmptyError is returned instead of a commit that changes nothing.
  if (git_oid_equal(&tree, git_commit_tree_id(ours))) return base::Fail(EmptyError());
  const git_oid* parents[1] = {git_commit_id(ours)};
  git_oid id;
  // No reference name is given, so ours' branch stays where it is and the new commit is reachable
  // just by the returned ID.
  if (int rc = git_commit_create_from_ids(&id, repo, nullptr, author, committer, nullptr, message.c_str(), &tree, 1,
                                          parents);
      rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), std::string(create_prefix)));
  }
  return OIDString(id);
}

// Builds the new commit from the picked commit's author and the request's committer and message.
// Unlike Revert, it requires a date: a zero committer date is an error here, not "now".
base::Result<std::string> CherryPick(const CherryPickCommand& r) {
  // The table is tested from the top and the first failure is reported, so a request lacking both
  // message and ours yields "missing message". This happens before the repository is opened.
  const std::pair<bool, std::string_view> checks[] = {
      {r.repository.empty(), "missing repository"},   {r.committer_name.empty(), "missing committer name"},
      {r.committer_mail.empty(), "missing committer mail"}, {r.committer_date.IsZero(), "missing committer date"},
      {r.message.empty(), "missing message"},         {r.ours.empty(), "missing ours"},
      {r.commit.empty(), "missing commit"}};
  for (const auto& [failed, text] : checks) {
    if (failed) return base::Fail(std::string(text));
  }
  auto mainline = Mainline(r.mainline);
  if (!mainline) return base::Fail(mainline.error());
  auto repo = OpenRepository(r.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "could not open repository"));
  auto ours = LookupCommit(repo->get(), r.ours);
  if (!ours) return base::Fail(base::Wrap(ours.error(), "ours commit lookup"));
  auto pick = LookupCommit(repo->get(), r.commit);
  if (!pick) return base::Fail(base::Wrap(pick.error(), "commit lookup"));

  git_cherrypick_options opts;
  if (int rc = git_cherrypick_options_init(&opts, GIT_CHERRYPICK_OPTIONS_VERSION); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not get default cherry-pick options"));
  }
  opts.mainline = *mainline;
  git_index* raw = nullptr;
  // Does a three-way merge in memory: the picked commit's parent is the ancestor, ours is one side
  // and the picked commit the other. libgit2 wants a mainline from 1 up for a merge commit and 0
  // for others, and fails if the two do not fit. Swapping the two commits would apply the change
  // to the wrong one.
  if (int rc = git_cherrypick_commit(&raw, repo->get(), pick->get(), ours->get(), *mainline, &opts.merge_opts);
      rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not cherry-pick commit"));
  }
  // Takes ownership at once, so the early return for a bad signature below still frees the index.
  Index index(raw);
  const gitbridge::Signature s = NewSignature(r.committer_name, r.committer_mail, r.committer_date);
  auto committer = NewGitSignature({s.name, s.email, s.when.unix, s.when.offset});
  if (!committer) return base::Fail(base::Wrap(committer.error(), "could not create cherry-pick commit"));
  // The author signature is borrowed from the picked commit, so `pick` must live until CommitIndex
  // returns. It keeps the original author and author date, while the committer is the one from the
  // request.
  return CommitIndex(repo->get(), index.get(), ours->get(), git_commit_author(pick->get()), committer->get(),
                     r.message, "could not write tree", "could not create cherry-pick commit");
}

// Takes the command by value so that a zero author date can be filled in. The other required
// fields are checked first, in table order, before the repository is opened.
base::Result<std::string> Revert(RevertCommand r) {
  const std::pair<bool, std::string_view> checks[] = {
      {r.repository.empty(), "missing repository"}, {r.author_name.empty(), "missing author name"},
      {r.author_mail.empty(), "missing author mail"}, {r.message.empty(), "missing message"},
      {r.ours.empty(), "missing ours"},             {r.revert.empty(), "missing revert"}};
  for (const auto& [failed, text] : checks) {
    if (failed) return base::Fail(std::string(text));
  }
  // Converted before the repository is opened, so a number out of range fails without touching it.
  auto mainline = Mainline(r.mainline);
  if (!mainline) return base::Fail(mainline.error());
  // A zero date would become a year-1 date that git refuses: it means "now".
  if (r.author_date.IsZero()) r.author_date = Time::Now();
  auto repo = OpenRepository(r.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "open repository"));
  auto ours = LookupCommit(repo->get(), r.ours);
  if (!ours) return base::Fail(base::Wrap(ours.error(), "ours commit lookup"));
  auto revert = LookupCommit(repo->get(), r.revert);
  if (!revert) return base::Fail(base::Wrap(revert.error(), "revert commit lookup"));
  git_index* raw = nullptr;
  // The reverse of a cherry-pick: the reverted commit is the ancestor and its parent is the side
  // merged into ours, so lines the commit added are taken out and lines it removed come back. The
  // mainline rule is the same: a parent number for a merge commit, 0 otherwise. Null options mean
  // libgit2's defaults.
  if (int rc = git_revert_commit(&raw, repo->get(), revert->get(), ours->get(), *mainline, nullptr); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "revert"));
  }
  Index index(raw);
  const gitbridge::Signature s = NewSignature(r.author_name, r.author_mail, r.author_date);
  auto sig = NewGitSignature({s.name, s.email, s.when.unix, s.when.offset});
  if (!sig) return base::Fail(base::Wrap(sig.error(), "create revert commit"));
  // One signature serves as author and committer, since a revert is a new change by whoever asks
  // for it. If ours no longer holds the reverted change, CommitIndex returns EmptyError.
  return CommitIndex(repo->get(), index.get(), ours->get(), sig->get(), sig->get(), r.message, "write tree",
                     "create revert commit");
}

}  // namespace

std::unique_ptr<Subcommand> NewCherryPickSubcommand() {
  return std::make_unique<RecordSubcommand<CherryPickCommand, CherryPick>>("cherry-pick");
}

std::unique_ptr<Subcommand> NewRevertSubcommand() {
  return std::make_unique<RecordSubcommand<RevertCommand, Revert>>("revert");
}

}  // namespace repository_tools::gitbridge::cmd
