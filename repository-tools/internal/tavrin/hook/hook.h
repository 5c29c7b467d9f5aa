#pragma once

#include <string>

namespace repository_tools::tavrin::hook {

// The zero object ID twice, each followed by a space: how a reference deletion that ignores the old value
// begins in the reference-transaction hook's input.
const std::string& ForceDeletionPrefix();

}  // namespace repository_tools::tavrin::hook
