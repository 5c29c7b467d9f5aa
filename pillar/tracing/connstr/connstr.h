#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pillar::tracing::connstr {

// "invalid connection string".
extern const base::Error kErrInvalidConnection;

struct Connection {
  // The host of the URL: which tracer driver to use.
  std::string driver_name;
  // Each query parameter's first value ("" for a name given without one).
  std::map<std::string, std::string> options;
};

// Reads a tracing connection string, "opentracing://<driver>?<option>=<value>&...". Fails with
// `kErrInvalidConnection` for an empty string, one that does not parse as a URL, another scheme, an empty
// host, a path, or a host that is not lower-case letters, digits and underscores.
base::Result<Connection> Parse(std::string_view connection_string);

}  // namespace pillar::tracing::connstr
