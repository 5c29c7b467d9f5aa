/*
 * Keeps call metadata under lower-case keys and carries it in contexts. Lookups and changes by key
 * go through `LowerKey`, so entries that differ only in case share one list; `Merge` can skip
 * that, as the other object's keys are lowered already. Incoming and outgoing metadata have
 * separate context keys, and setting either makes a new context from the parent.
 */
#include "pillar/rpc/metadata.h"

#include <grpc/grpc.h>
#include <grpc/slice.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "pillar/rpc/status.h"

namespace pillar::rpc {

namespace {

const base::ContextKey<Metadata> kIncomingKey("pillar.rpc.incoming_metadata");
const base::ContextKey<Metadata> kOutgoingKey("pillar.rpc.outgoing_metadata");

// `Get` returns a reference, so an absent key needs a list that outlives the call. This one is
// never destroyed and so stays valid during process exit.
const std::vector<std::string>& NoValues() {
  static const auto& empty = *new std::vector<std::string>();
  return empty;
}

}  // namespace

std::string LowerKey(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsReservedKey(std::string_view key) {
  // The test for empty comes first because `front()` on an empty view is undefined.
  if (key.empty() || key.front() == ':') return true;
  std::string k = LowerKey(key);
  return k.starts_with("grpc-") || k == "content-type" || k == "user-agent" || k == "te";
}

bool CanSend(std::string_view key, std::string_view value) {
  const grpc_slice k = grpc_slice_from_static_buffer(key.data(), key.size());
  if (grpc_header_key_is_legal(k) == 0) return false;
  if (grpc_is_binary_header(k) != 0) return true;
  return grpc_header_nonbin_value_is_legal(grpc_slice_from_static_buffer(value.data(), value.size())) != 0;
}

base::Result<void> CheckSendable(const Metadata& md, std::string_view what) {
  for (const auto& [k, values] : md) {
    if (IsReservedKey(k)) continue;
    for (const auto& v : values) {
      if (!CanSend(k, v)) {
        // The value is not shown: it may be anything, a credential included.
        return std::unexpected(NewStatusError(base::StatusCode::kInternal,
                                              fmt::format("{}: metadata {:?} cannot be sent", what, k)));
      }
    }
  }
  return base::Ok();
}

Metadata::Metadata(Map entries) {
  for (auto& [k, v] : entries) {
    // Appends instead of assigning, since two source keys may fold into one: "X-A" and "x-a" meet
    // here, with the values of "X-A" first because upper case sorts first in the source map.
    auto& values = entries_[LowerKey(k)];
    values.insert(values.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  }
}

const std::vector<std::string>& Metadata::Get(std::string_view key) const {
  auto it = entries_.find(LowerKey(key));
  return it == entries_.end() ? NoValues() : it->second;
}

void Metadata::Set(std::string_view key, std::vector<std::string> values) {
  entries_[LowerKey(key)] = std::move(values);
}

void Metadata::Append(std::string_view key, std::string value) {
  entries_[LowerKey(key)].push_back(std::move(value));
}

void Metadata::Delete(std::string_view key) { entries_.erase(LowerKey(key)); }

void Metadata::Merge(const Metadata& other) {
  for (const auto& [k, v] : other.entries_) {
    auto& values = entries_[k];
    values.insert(values.end(), v.begin(), v.end());
  }
}

const Metadata* IncomingMetadata(const base::Context& ctx) { return ctx.Value(kIncomingKey); }

base::Context WithIncomingMetadata(const base::Context& parent, Metadata md) {
  return base::WithValue(parent, kIncomingKey, std::move(md));
}

const Metadata* OutgoingMetadata(const base::Context& ctx) { return ctx.Value(kOutgoingKey); }

base::Context WithOutgoingMetadata(const base::Context& parent, Metadata md) {
  return base::WithValue(parent, kOutgoingKey, std::move(md));
}

base::Context AppendToOutgoingMetadata(const base::Context& parent, std::string_view key, std::string value) {
  Metadata md;
  // Works on a copy: the parent context keeps its own metadata. When the parent has none, the new
  // entry stands alone.
  if (const Metadata* old = OutgoingMetadata(parent)) md = *old;
  md.Append(key, std::move(value));
  return WithOutgoingMetadata(parent, std::move(md));
}

}  // namespace pillar::rpc
