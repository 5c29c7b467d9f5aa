#pragma once

#include "base/error.h"

namespace repository_tools::bootstrap::starter {

extern const base::Error kErrEmptySchema;   // "empty schema can't be used"
extern const base::Error kErrEmptyAddress;  // "empty address can't be used"

}  // namespace repository_tools::bootstrap::starter
