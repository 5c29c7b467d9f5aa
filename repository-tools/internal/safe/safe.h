#pragma once

#include "base/error.h"

namespace repository_tools::safe {

// "safe file was already committed or closed".
extern const base::Error kErrAlreadyDone;

}  // namespace repository_tools::safe
