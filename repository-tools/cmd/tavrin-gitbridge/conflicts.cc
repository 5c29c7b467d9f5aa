// The "conflicts" subcommand: every conflict that merging two commits produces, with each file's merged
// content. A failed merge is an answer, not a failure.
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/merge_file.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {
namespace {

// A side that lacks the file, for instance because it was deleted there, becomes a default entry
// instead of being left out, so a conflict keeps its three positions.
ConflictEntry EntryFromIndex(const std::optional<ConflictSide>& side) {
  if (!side) return {};
  return ConflictEntry{side->path, static_cast<int32_t>(side->mode)};
}

// Separates two kinds of failure: a request that cannot be decoded or resolved makes Run fail,
// while a merge that cannot be done is written to the output as a result with an error code, and
// Run succeeds.
class ConflictsSubcommand : public Subcommand {
 public:
  std::unique_ptr<flag::FlagSet> Flags() override {
    auto fs = std::make_unique<flag::FlagSet>("conflicts", flag::ErrorHandling::kExitOnError);
    fs->StringVar(&request_, "request", "", "gitbridge.ConflictsCommand");
    return fs;
  }

  base::Result<void> Run(const base::Context&, std::istream&, std::ostream& out) override {
    auto request = ConflictsCommandFromSerialized(request_);
    if (!request) return base::Fail(request.error());
    auto repo = OpenRepository(request->repository);
    if (!repo) return base::Fail(base::Wrap(repo.error(), "could not open repository"));
    // Takes only full hex ids, as ParseOID demands; branch names and short ids are refused.
    auto lookup = [&](const std::string& text) -> base::Result<Commit> {
      auto id = ParseOID(text);
      if (!id) return base::Fail(id.error());
      git_commit* raw = nullptr;
      if (int rc = git_commit_lookup(&raw, repo->get(), &*id); rc < 0) return base::Fail(LastError(rc));
      return Commit(raw);
    };
    auto ours = lookup(request->ours);
    if (!ours) return base::Fail(ours.error());
    auto theirs = lookup(request->theirs);
    if (!theirs) return base::Fail(theirs.error());

    git_index* raw = nullptr;
    // The merge happens in a new in-memory index, leaving the repository's own index and branches
    // alone. Conflicting files do not make this call fail: they are recorded in that index and
    // read out below.
    if (int rc = git_merge_commits(&raw, repo->get(), ours->get(), theirs->get(), nullptr); rc < 0) {
      return ConflictError(out, base::StatusCode::kFailedPrecondition,
                           "could not merge commits: " + LastError(rc).Text());
    }
    Index index(raw);
    auto conflicts = GetConflicts(index.get());
    if (!conflicts) return base::Fail(base::Wrap(conflicts.error(), "could not get conflicts"));
    ConflictsResult result;
    for (const IndexConflict& c : *conflicts) {
      auto merged = MergeConflict(repo->get(), c);
      if (!merged) {
        // The status code decides where the error goes: kUnknown marks an unexpected failure and
        // ends the run, and another code is reported as the answer. Conflicts gathered so far are
        // then dropped, because ConflictError starts from an empty result.
        const base::StatusCode code = GrpcCode(&merged.error());
        if (code == base::StatusCode::kUnknown) return base::Fail(merged.error());
        return ConflictError(out, code, merged.error().Text());
      }
      result.conflicts.push_back(Conflict{EntryFromIndex(c.ancestor), EntryFromIndex(c.our),
                                          EntryFromIndex(c.their), std::move(merged->content)});
    }
    // Two commits that merge without conflicts give an empty list and no error.
    return SerializeTo(out, result);
  }

 private:
  // Returns the outcome of the write, not of the merge, so a reported merge failure still counts
  // as success.
  static base::Result<void> ConflictError(std::ostream& out, base::StatusCode code, std::string message) {
    ConflictsResult result;
    result.error = {static_cast<uint32_t>(code), std::move(message)};
    return SerializeTo(out, result);
  }

  std::string request_;
};

}  // namespace

std::unique_ptr<Subcommand> NewConflictsSubcommand() { return std::make_unique<ConflictsSubcommand>(); }

}  // namespace repository_tools::gitbridge::cmd
