/*
 * Merges the sides of one index conflict into a single file and settles which status code an error
 * carries. MergeConflict loads each present side's blob into memory and hands the three inputs to
 * MergeFile, which runs libgit2's file merge and copies the result out. A blob that cannot be
 * loaded passes through DecorateError, which relies on GrpcCode to see whether a code is already
 * there.
 */
#include "repository-tools/cmd/tavrin-gitbridge/merge_file.h"

namespace repository_tools::gitbridge::cmd {

base::StatusCode GrpcCode(const base::Error* err) {
  if (err == nullptr) return base::StatusCode::kOk;
  // Links without text of their own are looked through. The first link with text but no code ends
  // the walk as Unknown, even if its cause has a code.
  for (const base::Error* e = err; e != nullptr; e = e->Cause()) {
    if (auto code = e->OwnCode()) return *code;
    if (!e->Own().empty()) break;
  }
  return base::StatusCode::kUnknown;
}

base::Error DecorateError(base::StatusCode code, base::Error err) {
  if (GrpcCode(&err) != base::StatusCode::kUnknown) return err;
  return err.WithCode(code);
}

base::Result<MergedFile> MergeFile(const MergeInput& ancestor, const MergeInput& our, const MergeInput& their) {
  auto input = [](const MergeInput& in) {
    // The libgit2 struct borrows the content and path pointers, so each MergeInput must outlive
    // the git_merge_file call.
    git_merge_file_input out;
    git_merge_file_input_init(&out, GIT_MERGE_FILE_INPUT_VERSION);
    out.ptr = in.content.data();
    out.size = in.content.size();
    out.path = in.path.c_str();
    out.mode = in.mode;
    return out;
  };
  const git_merge_file_input a = input(ancestor), o = input(our), t = input(their);
  git_merge_file_result result{};
  if (int rc = git_merge_file(&result, &a, &o, &t, nullptr); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), "could not compute conflicts"));
  }
  // Path and content are copied before the result is freed. Using the length keeps NUL bytes in
  // the content.
  MergedFile out{result.path != nullptr ? result.path : "", result.mode, std::string(result.ptr, result.len)};
  git_merge_file_result_free(&result);
  return out;
}

base::Result<MergedFile> MergeConflict(git_repository* repo, const IndexConflict& conflict) {
  MergeInput inputs[3];
  const std::optional<ConflictSide>* sides[3] = {&conflict.ancestor, &conflict.our, &conflict.their};
  for (int i = 0; i < 3; ++i) {
    // An absent side keeps its default input: empty path, mode 0 and no content.
    if (!*sides[i]) continue;
    const ConflictSide& side = **sides[i];
    git_object* raw = nullptr;
    // Asking for a blob makes an ID of another type, such as a submodule's commit, fail here too.
    if (int rc = git_object_lookup(&raw, repo, &side.id, GIT_OBJECT_BLOB); rc < 0) {
      return base::Fail(DecorateError(base::StatusCode::kFailedPrecondition,
                                      base::Wrap(LastError(rc), "could not get conflicting blob")));
    }
    Object blob(raw);
    auto* b = reinterpret_cast<git_blob*>(blob.get());
    inputs[i] = MergeInput{side.path, side.mode,
                           std::string(static_cast<const char*>(git_blob_rawcontent(b)),
                                       static_cast<size_t>(git_blob_rawsize(b)))};
  }
  return MergeFile(inputs[0], inputs[1], inputs[2]);
}

}  // namespace repository_tools::gitbridge::cmd
