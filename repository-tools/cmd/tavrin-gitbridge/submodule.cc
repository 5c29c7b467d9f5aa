// The "submodule" subcommand: one gitlink of a branch's head pointed at another commit, as a new commit on top
// of that head. No reference moves.
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {
namespace {

// Loads the tree of the branch's head into an in-memory index, swaps the ID of one entry, writes
// the index back as a tree and commits it. The new commit ID is only parsed, not looked up,
// because a gitlink names a commit of another repository.
base::Result<std::string> DoSubmodule(SubmoduleCommand r) {
  if (r.author_date.IsZero()) r.author_date = Time::Now();
  auto commit_id = ParseOID(r.commit_sha);
  if (!commit_id) return base::Fail(base::Wrap(commit_id.error(), "converting " + r.commit_sha + " to OID"));
  auto repo = OpenRepository(r.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "open repository"));
  git_object* raw = nullptr;
  // With the full prefix, a branch called main resolves as refs/heads/main and not as a tag of the
  // same name.
  const std::string rev = "refs/heads/" + r.branch;
  if (int rc = git_revparse_single(&raw, repo->get(), rev.c_str()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "Invalid branch"));
  }
  Object head_obj(raw);
  // The type has to be checked before the cast below, which reinterprets the same object. head is
  // therefore borrowed from head_obj and must not be freed on its own or outlive it.
  if (git_object_type(head_obj.get()) != GIT_OBJECT_COMMIT) {
    return base::Fail("peeling " + OIDString(*git_object_id(head_obj.get())) + " as a commit: object is not a commit");
  }
  git_commit* head = reinterpret_cast<git_commit*>(head_obj.get());
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, head); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "root tree from starting commit"));
  }
  Tree tree(raw_tree);
  git_index* raw_index = nullptr;
  // This index has no file behind it, so the edit touches neither a working tree nor the
  // repository's index.
  if (int rc = git_index_new(&raw_index); rc < 0) return base::Fail(base::Wrap(LastError(rc), "creating new index"));
  Index index(raw_index);
  if (int rc = git_index_read_tree(index.get(), tree.get()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "reading root tree into index"));
  }
  // The final 0 asks for stage 0, the normal unconflicted entry. The returned pointer refers to
  // the index's own memory.
  const git_index_entry* entry = git_index_get_bypath(index.get(), r.submodule.c_str(), 0);
  if (entry == nullptr) {
    return base::Fail(base::Wrap(LastError(GIT_ENOTFOUND), "Invalid submodule path"));
  }
  // Refuses a change that would produce a commit with the same tree as its parent.
  if (git_oid_equal(&entry->id, &*commit_id)) {
    return base::Fail("The submodule " + r.submodule + " is already at " + r.commit_sha);
  }
  // A directory has no index entry and has already failed above. An ordinary file does have one,
  // and this mode test stops it from being turned into a gitlink.
  if (entry->mode != GIT_FILEMODE_COMMIT) return base::Fail("Invalid submodule path");
  // The edit is made on a copy, since entry belongs to the index. Path and mode carry over and
  // only the ID changes.
  git_index_entry updated = *entry;
  updated.id = *commit_id;
  if (int rc = git_index_add(index.get(), &updated); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "add new submodule entry to index"));
  }
  git_oid tree_id;
  if (int rc = git_index_write_tree_to(&tree_id, index.get(), repo->get()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "write index to repo"));
  }
  git_tree* raw_new_tree = nullptr;
  // git_commit_create takes a tree object and not an ID, so the tree just written is looked up
  // again.
  if (int rc = git_tree_lookup(&raw_new_tree, repo->get(), &tree_id); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "looking up new submodule entry root tree"));
  }
  Tree new_tree(raw_new_tree);
  const gitbridge::Signature s = NewSignature(r.author_name, r.author_mail, r.author_date);
  auto sig = NewGitSignature({s.name, s.email, s.when.unix, s.when.offset});
  if (!sig) return base::Fail(base::Wrap(sig.error(), "Failed to create commit"));
  const git_commit* parents[1] = {head};
  git_oid id;
  if (int rc = git_commit_create(&id, repo->get(), nullptr, sig->get(), sig->get(), nullptr, r.message.c_str(),
                                 new_tree.get(), 1, parents);
      rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "Failed to create commit"));
  }
  return OIDString(id);
}

// The request arrives as the value of a flag; standard input is not read.
class SubmoduleSubcommand : public Subcommand {
 public:
  std::unique_ptr<flag::FlagSet> Flags() override {
    auto fs = std::make_unique<flag::FlagSet>("submodule", flag::ErrorHandling::kExitOnError);
    // The flag set writes into request_, so it must be parsed before Run and must not be used
    // after this object is gone.
    fs->StringVar(&request_, "request", "", "gitbridge.SubmoduleCommand");
    return fs;
  }

  base::Result<void> Run(const base::Context&, std::istream&, std::ostream& out) override {
    auto request = SubmoduleCommandFromSerialized(request_);
    if (!request) return base::Fail(base::Wrap(request.error(), "deserializing submodule command request"));
    auto id = DoSubmodule(std::move(*request));
    if (!id) return base::Fail(id.error());
    return SerializeTo(out, SubmoduleResult{*id});
  }

 private:
  std::string request_;
};

}  // namespace

std::unique_ptr<Subcommand> NewSubmoduleSubcommand() { return std::make_unique<SubmoduleSubcommand>(); }

}  // namespace repository_tools::gitbridge::cmd
