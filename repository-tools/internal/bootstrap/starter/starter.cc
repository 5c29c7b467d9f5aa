/*
 * Defines the two shared errors for refusing an empty schema and an empty address.
 */
#include "repository-tools/internal/bootstrap/starter/starter.h"

namespace repository_tools::bootstrap::starter {

const base::Error kErrEmptySchema("empty schema can't be used");
const base::Error kErrEmptyAddress("empty address can't be used");

}  // namespace repository_tools::bootstrap::starter
