/*
 * Builds on first use one shared string, git::kZeroOID twice with a space after each, and never
 * frees it.
 */
#include "repository-tools/internal/tavrin/hook/hook.h"

#include "repository-tools/internal/git/git.h"

namespace repository_tools::tavrin::hook {

const std::string& ForceDeletionPrefix() {
  static const auto& prefix = *new std::string(std::string(git::kZeroOID) + " " + std::string(git::kZeroOID) + " ");
  return prefix;
}

}  // namespace repository_tools::tavrin::hook
