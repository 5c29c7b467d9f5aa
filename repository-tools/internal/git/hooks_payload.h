#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "repository-tools/internal/metadata/featureflag/featureflag.h"
#include "repository-tools/internal/transaction/txinfo/txinfo.h"
#include "shared.pb.h"

namespace repository_tools::git {

// The environment variable that carries the encoded payload.
inline constexpr std::string_view kHooksPayloadEnv = "TAVRIN_HOOKS_PAYLOAD";
// The git program to use when the payload names none.
inline constexpr std::string_view kGitBinPathEnv = "TAVRIN_GIT_BIN_PATH";

// A bit mask of git hooks.
using Hook = unsigned;
inline constexpr Hook kReferenceTransactionHook = 1;
inline constexpr Hook kUpdateHook = 2;
inline constexpr Hook kPreReceiveHook = 4;
inline constexpr Hook kPostReceiveHook = 8;
inline constexpr Hook kPackObjectsHook = 16;
inline constexpr Hook kReceivePackHooks = 15;
inline constexpr Hook kAllHooks = 31;

// The user who pushed.
struct ReceiveHooksPayload {
  std::string username;
  std::string userid;
  std::string protocol;
  friend bool operator==(const ReceiveHooksPayload&, const ReceiveHooksPayload&) = default;
};

// How the storage service tells a git hook to reach it and what to do. A plain value.
struct HooksPayload {
  // 0 in the encoded form means every hook.
  Hook requested_hooks = 0;
  featureflag::Raw feature_flags;
  ::tavrin::Repository repo;
  std::string bin_dir;
  std::string git_path;
  std::string internal_socket;
  // For the v2 token credentials on the internal socket; empty for none.
  std::string internal_socket_token;
  std::optional<transaction::txinfo::Transaction> transaction;
  std::optional<transaction::txinfo::SteermanServer> steerman;
  std::optional<ReceiveHooksPayload> receive_hooks_payload;

  // Whether the payload requests any of `hook`'s bits.
  bool IsHookRequested(Hook hook) const { return (requested_hooks & hook) != 0; }
  // "TAVRIN_HOOKS_PAYLOAD=" and the standard base64 of the payload's JSON form, whose "repository" member
  // holds the repository in the protocol's JSON mapping as a string.
  base::Result<std::string> Env() const;
};

// Decodes the payload from "NAME=value" entries: the first TAVRIN_HOOKS_PAYLOAD entry counts (entries without
// "=" are skipped). Fails with `kErrPayloadNotFound`, the base64, JSON and repository decoders' failures, or
// `kErrSteermanServerNotFound` for a transaction without router. An empty git path is taken from
// TAVRIN_GIT_BIN_PATH of the same entries; requested hooks of 0 become `kAllHooks`.
base::Result<HooksPayload> HooksPayloadFromEnv(const std::vector<std::string>& env);

// The value of the first entry named `key`, or nothing when there is none.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key);

}  // namespace repository_tools::git
