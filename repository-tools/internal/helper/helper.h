#pragma once

#include <regex>

#include "base/error.h"

// Values the storage service's helper package makes at start.
namespace repository_tools::helper {

// "empty metadata".
extern const base::Error kErrEmptyMetadata;

// A URL's credentials, matched without regard to case, in three groups: the scheme with "://", the user
// information up to and including "@", and the host (a name, or an address in square brackets).
const std::regex& HostPattern();

}  // namespace repository_tools::helper
