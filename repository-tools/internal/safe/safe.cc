/*
 * Defines the error value for a safe file already finished.
 */
#include "repository-tools/internal/safe/safe.h"

namespace repository_tools::safe {

const base::Error kErrAlreadyDone("safe file was already committed or closed");

}  // namespace repository_tools::safe
