#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"

namespace agent_server::tool::logz {

using pillar::log::Field;
using pillar::log::Level;
using pillar::log::Logger;

// The level a configured name stands for. Names match without regard to case; "" is info. Fails with
// "log level: unrecognized level: \"x\"" for a name that is no level, and with "unsupported log level: x"
// for dpanic, panic and fatal.
base::Result<Level> LevelFromString(std::string_view text);

// The process logger: JSON lines on standard error, entries below `level` dropped. Entries never
// interleave, whichever thread writes them.
Logger LoggerWithLevel(Level level);

// "correlation_id" with the context's correlation ID, or a field that adds nothing when it has none.
Field CorrelationIdFromContext(const base::Context& ctx);

// `text` with the user part of a URL replaced by the user name "[FILTERED]" (rendered "%5BFILTERED%5D")
// without password and the values of sensitive query parameters replaced by "[FILTERED]". A text that does
// not parse as a URL gives "<invalid URL>": its credentials cannot be found to be removed.
std::string MaskURL(std::string_view text);

// Named fields: one key per concept, whatever package logs it.
Field AgentId(int64_t id);
Field ProjectId(std::string id);
Field CommitId(std::string id);
Field ConnectionId(int64_t id);
Field CorrelationId(std::string id);
Field GrpcService(std::string service);
Field GrpcMethod(std::string method);
Field IsWebSocket(bool is_websocket);
Field OstrelUrl(std::string url);
Field ModuleName(std::string name);
Field NetNetwork(std::string network);
Field NetAddress(std::string address);
Field NumberOfFilesVisited(uint32_t n);
Field NumberOfFilesSent(uint32_t n);
// The key's bytes, written as standard base64.
Field RedisKey(std::string_view key);
Field RemovedHashKeys(int64_t n);
// Masked with `MaskURL` first.
Field SentryDSN(std::string_view dsn);
Field SentryEnv(std::string env);
Field TokenLimit(uint64_t limit);
Field U64Count(uint64_t count);
Field UrlPath(std::string path);
Field UrlPathPrefix(std::string prefix);

// "net_network" and "net_address" of a listener address: anything with `Network()` and `String()`.
template <class Addr>
Field NetNetworkFromAddr(const Addr& addr) {
  return NetNetwork(std::string(addr.Network()));
}
template <class Addr>
Field NetAddressFromAddr(const Addr& addr) {
  return NetAddress(std::string(addr.String()));
}

}  // namespace agent_server::tool::logz
