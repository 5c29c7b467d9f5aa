#pragma once

#include <git2.h>

#include <string>

#include "base/error.h"
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"

namespace repository_tools::gitbridge::cmd {

// The RPC status code an error itself offers: OK for none, Unknown when it offers none. A code further down
// the chain, behind a link with text of its own, is not the error's own.
base::StatusCode GrpcCode(const base::Error* err);
// `err` unchanged when it already offers a code, else `err` with `code`.
base::Error DecorateError(base::StatusCode code, base::Error err);

// The three-way merge of one conflicting file.
struct MergedFile {
  std::string path;  // empty when libgit2 could not choose one
  uint32_t mode = 0;
  std::string content;
};

// Merges the conflict's sides, read from the repository's blobs; an absent side is an empty input. A blob
// that cannot be read fails with FailedPrecondition.
base::Result<MergedFile> MergeConflict(git_repository* repo, const IndexConflict& conflict);

// The file merge of three in-memory sides with libgit2's defaults; null sides are empty inputs.
struct MergeInput {
  std::string path;
  uint32_t mode = 0;
  std::string content;
};
base::Result<MergedFile> MergeFile(const MergeInput& ancestor, const MergeInput& our, const MergeInput& their);

}  // namespace repository_tools::gitbridge::cmd
