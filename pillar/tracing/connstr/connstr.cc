/*
 * Turns a tracing connection string into a driver name and its options. The URL parser splits the
 * text first, then scheme, path and host are checked, and the query is copied last, so each
 * rejected string gives the same error and never a half-filled result.
 */
#include "pillar/tracing/connstr/connstr.h"

#include "base/url.h"

namespace pillar::tracing::connstr {

const base::Error kErrInvalidConnection("invalid connection string");

namespace {

bool IsDriverName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

base::Result<Connection> Parse(std::string_view connection_string) {
  if (connection_string.empty()) return base::Fail(kErrInvalidConnection);
  base::Result<base::Url> u = base::Url::Parse(connection_string);
  if (!u) return base::Fail(kErrInvalidConnection);
  if (u->scheme != "opentracing" || !u->path.empty() || !IsDriverName(u->host)) {
    return base::Fail(kErrInvalidConnection);
  }
  Connection c;
  c.driver_name = u->host;
  const base::Values query = u->Query();
  for (const auto& [name, values] : query.All()) c.options[name] = values.empty() ? "" : values.front();
  return c;
}

}  // namespace pillar::tracing::connstr
