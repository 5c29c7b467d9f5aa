#pragma once

#include "base/error.h"

namespace repository_tools::backup {

// Checks that the file open on `fd` is a whole git bundle, reading it once from its start with positioned
// reads (the descriptor's offset does not move): a "# v2 git bundle" or "# v3 git bundle" header with known
// capabilities, prerequisite and reference lines of whole object IDs and at least one reference, the blank
// line, then a pack whose signature, version and object count parse and whose trailing checksum matches the
// pack's bytes up to the file's end. Truncation and corruption anywhere in the pack show as a checksum that
// does not match. The error says what is wrong.
base::Result<void> CheckBundle(int fd);

}  // namespace repository_tools::backup
