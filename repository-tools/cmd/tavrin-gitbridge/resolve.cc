// The "resolve" subcommand: merges two commits again, applies the user's resolution of each conflicting
// file, and writes the merge commit.
#include <map>
#include <utility>

#include "base/strings.h"
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/merge_file.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"
#include "repository-tools/internal/git/conflict/parser.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {
namespace {

// The ancestor's path names the file in messages; a file added on both sides has no ancestor and
// goes by our path. c.our is then dereferenced unchecked, which holds because DoResolve rejects a
// conflict without our side before it calls this.
std::string ConflictPath(const IndexConflict& c) { return c.ancestor ? c.ancestor->path : c.our->path; }

// An absent side is a success that holds no entry, so callers can tell "this side does not exist"
// from a failed read of the object database.
base::Result<std::optional<git::conflict::Entry>> ReadEntry(git_odb* odb, const std::optional<ConflictSide>& side) {
  if (!side) return std::optional<git::conflict::Entry>();
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, odb, &side->id); rc < 0) return base::Fail(LastError(rc));
  OdbObject obj(raw);
  // The contents are copied by pointer and size, so NUL bytes inside a blob are kept and the entry
  // does not depend on obj after the return.
  return git::conflict::Entry{side->path, side->mode,
                              std::string(static_cast<const char*>(git_odb_object_data(obj.get())),
                                          git_odb_object_size(obj.get()))};
}

MergeInput Input(const std::optional<git::conflict::Entry>& e) {
  if (!e) return {};
  return MergeInput{e->path, e->mode, e->contents};
}

// Repeats the merge in an in-memory index, replaces each conflicting entry with a blob built from
// its resolution, and commits only when no conflict is left. Blobs are written as the loop goes,
// so a failure on a later file leaves unreferenced objects behind but no commit. The request is
// taken by value because a zero date is filled in on it.
base::Result<std::string> DoResolve(ResolveCommand request) {
  MergeCommand& m = request.merge_command;
  if (m.author_date.IsZero()) m.author_date = Time::Now();
  auto repo = OpenRepository(m.repository);
  if (!repo) return base::Fail(base::Wrap(repo.error(), "could not open repository"));
  auto ours = LookupCommit(repo->get(), m.ours);
  if (!ours) return base::Fail(base::Wrap(ours.error(), "ours commit lookup"));
  auto theirs = LookupCommit(repo->get(), m.theirs);
  if (!theirs) return base::Fail(base::Wrap(theirs.error(), "theirs commit lookup"));
  git_index* raw_index = nullptr;
  // Conflicting files do not make this call fail: they are recorded in the returned index, which
  // is separate from the repository's own index file. The null options select libgit2's default
  // merge behaviour.
  if (int rc = git_merge_commits(&raw_index, repo->get(), ours->get(), theirs->get(), nullptr); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not merge commits"));
  }
  Index index(raw_index);

  // The conflicts are collected into a list of their own before the loop below starts to remove
  // them from the index.
  auto conflicts = GetConflicts(index.get());
  if (!conflicts) return base::Fail(conflicts.error());
  // Keyed by (their path, our path); a later conflict with the same key replaces an earlier one.
  std::map<std::pair<std::string, std::string>, IndexConflict> table;
  for (IndexConflict& c : *conflicts) {
    // A file that one side deleted has no entry for that side. Such a conflict fails the whole
    // request, even when no resolution names the file.
    if (!c.our || !c.their || c.our->path.empty() || c.their->path.empty()) {
      return base::Fail("conflict side missing");
    }
    // std::move is only a cast here, so both key strings are copied from c before the assignment
    // empties it.
    table[{c.their->path, c.our->path}] = std::move(c);
  }

  git_odb* raw_odb = nullptr;
  if (int rc = git_repository_odb(&raw_odb, repo->get()); rc < 0) return base::Fail(LastError(rc));
  Odb odb(raw_odb);

  for (const Resolution& r : request.resolutions) {
    // The old path is matched with their side and the new path with ours. If our side renamed
    // a.txt to b.txt, the resolution must carry old_path a.txt and new_path b.txt.
    auto found = table.find({r.old_path, r.new_path});
    // A resolution that matches no conflict ends the request instead of being skipped.
    if (found == table.end()) {
      return base::Fail("NoMethodError: undefined method `resolve_lines' for nil:NilClass");
    }
    const IndexConflict& c = found->second;
    const std::string path = ConflictPath(c);
    auto ancestor = ReadEntry(odb.get(), c.ancestor);
    if (!ancestor) return base::Fail(base::Wrap(ancestor.error(), "read conflict entries"));
    auto our = ReadEntry(odb.get(), c.our);
    if (!our) return base::Fail(base::Wrap(our.error(), "read conflict entries"));
    auto their = ReadEntry(odb.get(), c.their);
    if (!their) return base::Fail(base::Wrap(their.error(), "read conflict entries"));

    auto merged = MergeFile(Input(*ancestor), Input(*our), Input(*their));
    if (!merged) return base::Fail(base::Wrap(merged.error(), "merge file result for " + base::Quote(r.new_path)));
    // Content identical to the fresh merge result means that nothing was resolved. Empty content
    // skips this comparison and goes on to Resolve with the rest of the resolution.
    if (!r.content.empty() && r.content == merged->content) {
      return base::Fail("Resolved content has no changes for file " + r.new_path);
    }
    // The double dereference goes through the Result and then the optional; both hold a value
    // because the table admits only conflicts with our and their sides. The ancestor stays
    // optional, since a file added on both sides has none.
    auto file = git::conflict::Parse(merged->content, *ancestor, **our, **their);
    if (!file) return base::Fail(base::Wrap(file.error(), "parse conflict for " + base::Quote(path)));
    auto resolved = file->Resolve(r);
    if (!resolved) return base::Fail(resolved.error());

    git_oid blob;
    if (int rc = git_odb_write(&blob, odb.get(), resolved->data(), resolved->size(), GIT_OBJECT_BLOB); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "write object for " + base::Quote(path)));
    }
    // The resolved file keeps our path and our mode, so a rename or mode change made only on their
    // side does not reach the entry.
    const git_index_entry entry = MakeEntry(c.our->path, c.our->mode, blob);
    if (int rc = git_index_add(index.get(), &entry); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "add index for " + base::Quote(path)));
    }
    // Adding the entry does not by itself settle the conflict. This drops the conflict stages of
    // the path; without it the check after the loop would still count the file as unresolved.
    if (int rc = git_index_conflict_remove(index.get(), c.our->path.c_str()); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "remove conflict from index for " + base::Quote(path)));
    }
  }

  // Whatever conflicts remain had no resolution. All their paths are gathered first, so that one
  // error lists every file still to be resolved, as in "a.txt, b.txt".
  if (git_index_has_conflicts(index.get())) {
    git_index_conflict_iterator* raw_it = nullptr;
    if (int rc = git_index_conflict_iterator_new(&raw_it, index.get()); rc < 0) {
      return base::Fail(base::Wrap(LastError(rc), "iterating unresolved conflicts"));
    }
    ConflictIterator it(raw_it);
    std::string paths;
    for (;;) {
      const git_index_entry *a = nullptr, *o = nullptr, *t = nullptr;
      const int rc = git_index_conflict_next(&a, &o, &t, it.get());
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) return base::Fail(base::Wrap(LastError(rc), "next unresolved conflict"));
      if (!paths.empty()) paths += ", ";
      paths += a != nullptr ? a->path : (o != nullptr ? o->path : "");
    }
    return base::Fail("Missing resolutions for the following files: " + paths);
  }

  git_oid tree;
  // The merged index belongs to no repository, so the target must be named. The conflict check has
  // to come first, because libgit2 does not write a tree from an index with conflicts.
  if (int rc = git_index_write_tree_to(&tree, index.get(), repo->get()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "write tree to repo"));
  }
  const gitbridge::Signature s = NewSignature(m.author_name, m.author_mail, m.author_date);
  auto sig = NewGitSignature({s.name, s.email, s.when.unix, s.when.offset});
  if (!sig) return base::Fail(base::Wrap(sig.error(), "could not create resolve conflict commit"));
  // The order matters: ours is the first parent, so first-parent history follows our side.
  const git_oid* parents[2] = {git_commit_id(ours->get()), git_commit_id(theirs->get())};
  git_oid id;
  // The null reference name means no branch moves; the caller gets only the ID. One signature
  // serves as both author and committer.
  if (int rc = git_commit_create_from_ids(&id, repo->get(), nullptr, sig->get(), sig->get(), nullptr,
                                          m.message.c_str(), &tree, 2, parents);
      rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not create resolve conflict commit"));
  }
  return OIDString(id);
}

class ResolveSubcommand : public Subcommand {
 public:
  std::unique_ptr<flag::FlagSet> Flags() override {
    return std::make_unique<flag::FlagSet>("resolve", flag::ErrorHandling::kExitOnError);
  }

  // Unlike RecordSubcommand, a failed operation is returned as the error of Run and not written as
  // a record, so output is produced only on success.
  base::Result<void> Run(const base::Context&, std::istream& in, std::ostream& out) override {
    Decoder dec(in);
    auto request = ReadRecord<ResolveCommand>(dec);
    if (!request) return base::Fail(request.error());
    auto id = DoResolve(std::move(*request));
    if (!id) return base::Fail(id.error());
    Encoder enc(out);
    return WriteRecord(enc, ResolveResult{MergeResult{*id}});
  }
};

}  // namespace

std::unique_ptr<Subcommand> NewResolveSubcommand() { return std::make_unique<ResolveSubcommand>(); }

}  // namespace repository_tools::gitbridge::cmd
