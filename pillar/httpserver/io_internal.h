#pragma once

// The process's shared network I/O threads of the HTTP server. Asio and Boost.Beast stay inside this
// directory's sources: server.h, what users include, speaks only our own types.

#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace pillar::httpserver {

// The process's I/O contexts, a few (however many connections there are), each run by one thread of its own,
// started on first use and kept for the life of the process. Returns the first; fails only when not one
// could be started, and a later call tries again. Completion handlers run on these threads and must never
// block: work that blocks belongs on a pool of its own.
base::Result<boost::asio::io_context*> IoContext();

// The context for a new connection: each in turn, so that connections spread over the threads. `fallback`
// before any was started.
boost::asio::io_context& NextIoContext(boost::asio::io_context& fallback);

// How many threads run `IoContext()` now (0 before its first use).
size_t IoThreadCount();

}  // namespace pillar::httpserver
