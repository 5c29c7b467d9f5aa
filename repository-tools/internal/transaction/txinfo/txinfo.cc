/*
 * Turns the two records into JSON and back and puts the router record into a context's incoming
 * metadata. Inject stores what Serialize gives, which is ToJson's object dumped without spaces and
 * encoded in base64. The reading functions take parsed JSON, so whoever has the encoded text must
 * decode and parse it first.
 */
#include "repository-tools/internal/transaction/txinfo/txinfo.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "pillar/rpc/metadata.h"
#include "repository-tools/internal/jsonfield/jsonfield.h"

namespace repository_tools::transaction::txinfo {

const base::Error kErrSteermanServerNotFound("metadata for Steerman server not found");
const base::Error kErrTransactionNotFound("transaction not found");

nlohmann::ordered_json ToJson(const Transaction& tx) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Reading leaves an absent ID at its default 0, so dropping a zero loses nothing.
  if (tx.backchannel_id != 0) j["backchannel_id"] = tx.backchannel_id;
  j["id"] = tx.id;
  j["node"] = tx.node;
  j["primary"] = tx.primary;
  return j;
}

nlohmann::ordered_json ToJson(const SteermanServer& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (s.backchannel_id != 0) j["backchannel_id"] = s.backchannel_id;
  j["listen_addr"] = s.listen_addr;
  j["tls_listen_addr"] = s.tls_listen_addr;
  j["socket_path"] = s.socket_path;
  j["token"] = s.token;
  return j;
}

base::Result<Transaction> TransactionFromJson(const nlohmann::json& j) {
  jsonfield::Reader r(j, "Transaction");
  Transaction tx;
  r.Uint("backchannel_id", tx.backchannel_id);
  r.Uint("id", tx.id);
  r.String("node", tx.node);
  r.Bool("primary", tx.primary);
  // The reads above return nothing that is checked; a failure in one of them surfaces here, so a
  // partly filled record does not get out.
  if (auto err = r.Error()) return base::Fail(*err);
  return tx;
}

base::Result<SteermanServer> SteermanServerFromJson(const nlohmann::json& j) {
  jsonfield::Reader r(j, "SteermanServer");
  SteermanServer s;
  r.Uint("backchannel_id", s.backchannel_id);
  r.String("listen_addr", s.listen_addr);
  r.String("tls_listen_addr", s.tls_listen_addr);
  r.String("socket_path", s.socket_path);
  r.String("token", s.token);
  if (auto err = r.Error()) return base::Fail(*err);
  return s;
}

base::Result<std::string> SteermanServer::Serialize() const {
  // Bytes that are not valid UTF-8 become the replacement character; dump's default handler would
  // throw instead.
  return base::Base64Encode(ToJson(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<base::Context> SteermanServer::Inject(const base::Context& ctx) const {
  base::Result<std::string> encoded = Serialize();
  if (!encoded) return base::Fail(encoded.error());
  pillar::rpc::Metadata md;
  // Without incoming metadata in `ctx` the record goes into an empty set.
  if (const pillar::rpc::Metadata* in = pillar::rpc::IncomingMetadata(ctx)) md = *in;
  md.Set(kSteermanMetadataKey, {*encoded});
  return pillar::rpc::WithIncomingMetadata(ctx, std::move(md));
}

base::Result<std::string> SteermanServer::Address() const {
  for (const std::string* a : {&socket_path, &tls_listen_addr, &listen_addr}) {
    if (!a->empty()) return *a;
  }
  return base::Fail("no address configured");
}

}  // namespace repository_tools::transaction::txinfo
