#include "agent-server/internal/tool/logz/logz.h"

#include <memory>
#include <utility>

#include "base/strings.h"
#include "pillar/correlation/context.h"
#include "pillar/log/json_encoder.h"
#include "pillar/log/sinks.h"
#include "pillar/mask/mask.h"

namespace agent_server::tool::logz {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Result<Level> LevelFromString(std::string_view text) {
  const std::string name = Lower(text);
  if (name == "debug") return Level::kDebug;
  if (name == "info" || name.empty()) return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "dpanic" || name == "panic" || name == "fatal") return base::Fail("unsupported log level: " + name);
  return base::Fail(base::Wrap(base::Error("unrecognized level: " + base::Quote(text)), "log level"));
}

Logger LoggerWithLevel(Level level) {
  static const auto& encoder =
      *new std::shared_ptr<const pillar::log::Encoder>(std::make_shared<pillar::log::JsonEncoder>());
  return Logger(level, encoder, pillar::log::FdSink::Stderr());
}

Field CorrelationIdFromContext(const base::Context& ctx) {
  std::string id = pillar::correlation::ExtractFromContext(ctx);
  if (id.empty()) return Field::Skip();
  return CorrelationId(std::move(id));
}

std::string MaskURL(std::string_view text) { return pillar::mask::URLAndUser(text); }

Field AgentId(int64_t id) { return Field::Int64("agent_id", id); }
Field ProjectId(std::string id) { return Field::String("project_id", std::move(id)); }
Field CommitId(std::string id) { return Field::String("commit_id", std::move(id)); }
Field ConnectionId(int64_t id) { return Field::Int64("connection_id", id); }
Field CorrelationId(std::string id) { return Field::String("correlation_id", std::move(id)); }
Field GrpcService(std::string service) { return Field::String("grpc_service", std::move(service)); }
Field GrpcMethod(std::string method) { return Field::String("grpc_method", std::move(method)); }
Field IsWebSocket(bool is_websocket) { return Field::Bool("is_websocket", is_websocket); }
Field OstrelUrl(std::string url) { return Field::String("ostrel_url", std::move(url)); }
Field ModuleName(std::string name) { return Field::String("mod_name", std::move(name)); }
Field NetNetwork(std::string network) { return Field::String("net_network", std::move(network)); }
Field NetAddress(std::string address) { return Field::String("net_address", std::move(address)); }
Field NumberOfFilesVisited(uint32_t n) { return Field::Uint64("files_visited", n); }
Field NumberOfFilesSent(uint32_t n) { return Field::Uint64("files_sent", n); }
Field RedisKey(std::string_view key) { return Field::Bytes("redis_key", key); }
Field RemovedHashKeys(int64_t n) { return Field::Int64("removed_hash_keys", n); }
Field SentryDSN(std::string_view dsn) { return Field::String("sentry_dsn", MaskURL(dsn)); }
Field SentryEnv(std::string env) { return Field::String("sentry_env", std::move(env)); }
Field TokenLimit(uint64_t limit) { return Field::Uint64("token_limit", limit); }
Field U64Count(uint64_t count) { return Field::Uint64("count", count); }
Field UrlPath(std::string path) { return Field::String("url_path", std::move(path)); }
Field UrlPathPrefix(std::string prefix) { return Field::String("url_path_prefix", std::move(prefix)); }

}  // namespace agent_server::tool::logz
