#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pillar::rpc {

// Call metadata: each key (lower case) with its values in order. Keys ending in "-bin" hold raw bytes.
// A value type; thread-compatible.
class Metadata {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Metadata() = default;
  explicit Metadata(Map entries);

  // The values of `key` (matched in lower case); empty when absent.
  const std::vector<std::string>& Get(std::string_view key) const;
  // Replaces the values of `key`.
  void Set(std::string_view key, std::vector<std::string> values);
  // Appends one value to `key`.
  void Append(std::string_view key, std::string value);
  void Delete(std::string_view key);
  // Adds every value of `other` after the values already held.
  void Merge(const Metadata& other);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const Map& entries() const { return entries_; }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  Map entries_;
};

// The lower-case form of a metadata key.
std::string LowerKey(std::string_view key);

// Whether the framework reserves `key` for itself, so that it is never sent as call metadata
// (pseudo-headers, "grpc-" keys, "content-type", "user-agent", "te").
bool IsReservedKey(std::string_view key);

// Whether gRPC can send the entry: a legal key and, unless the key ends in "-bin" (whose values are any
// bytes), a value of printable ASCII. gRPC refuses a whole operation over one such entry.
bool CanSend(std::string_view key, std::string_view value);

// An error (status Internal) naming the key of the first entry of `md` that gRPC cannot send, `what` saying
// whose metadata it is; reserved keys are left out, as they are never sent.
base::Result<void> CheckSendable(const Metadata& md, std::string_view what);

// The metadata an incoming call arrived with, as a server's middleware and handlers see it in the call's
// context; null outside a call.
const Metadata* IncomingMetadata(const base::Context& ctx);
// A context whose incoming metadata is `md` (replacing what the parent holds).
base::Context WithIncomingMetadata(const base::Context& parent, Metadata md);

// The metadata an outgoing call made with this context sends; null when none was set.
const Metadata* OutgoingMetadata(const base::Context& ctx);
// A context whose outgoing metadata is `md` (replacing what the parent holds).
base::Context WithOutgoingMetadata(const base::Context& parent, Metadata md);
// A context whose outgoing metadata is the parent's with `key` = `value` appended.
base::Context AppendToOutgoingMetadata(const base::Context& parent, std::string_view key, std::string value);

}  // namespace pillar::rpc
