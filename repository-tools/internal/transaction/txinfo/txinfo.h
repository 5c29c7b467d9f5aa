#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

// The records of a reference transaction and of the cluster router (Steerman) that coordinates it, as they
// travel in the hooks payload and in call metadata.
namespace repository_tools::transaction::txinfo {

extern const base::Error kErrSteermanServerNotFound;  // "metadata for Steerman server not found"
extern const base::Error kErrTransactionNotFound;     // "transaction not found"

// The incoming metadata key of the encoded router record.
inline constexpr std::string_view kSteermanMetadataKey = "tavrin-steerman-server";

struct Transaction {
  uint64_t backchannel_id = 0;
  uint64_t id = 0;
  std::string node;
  bool primary = false;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct SteermanServer {
  uint64_t backchannel_id = 0;
  std::string listen_addr;
  std::string tls_listen_addr;
  std::string socket_path;
  std::string token;

  // The record as compact JSON in standard base64.
  base::Result<std::string> Serialize() const;
  // A context whose incoming metadata is a copy of `ctx`'s with "tavrin-steerman-server" set to the encoded
  // record (replacing a value there); `ctx`'s own metadata is not changed.
  base::Result<base::Context> Inject(const base::Context& ctx) const;
  // The first non-empty of the socket path, the TLS address and the plain address; else
  // "no address configured".
  base::Result<std::string> Address() const;

  friend bool operator==(const SteermanServer&, const SteermanServer&) = default;
};

// JSON forms: members in declaration order under their snake_case keys, "backchannel_id" left out when 0.
// Reading matches keys without regard to case, ignores unknown keys and fails on a value of the wrong type.
nlohmann::ordered_json ToJson(const Transaction& tx);
nlohmann::ordered_json ToJson(const SteermanServer& server);
base::Result<Transaction> TransactionFromJson(const nlohmann::json& j);
base::Result<SteermanServer> SteermanServerFromJson(const nlohmann::json& j);

}  // namespace repository_tools::transaction::txinfo
