#pragma once

// The process's shared network I/O threads of the HTTP server. Asio and Boost.Beast stay inside this
// directory's sources: server.h, what users include, speaks only our own types.

#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace pillar::httpserver {

// The I/O context run by a small fixed set of threads (a few, however many connections there are),
// started on first use and kept for the life of the process. Fails only when not one thread could be
// made; a later call tries again. Completion handlers run on these threads and must never block: work that
// blocks belongs on a pool of its own.
base::Result<boost::asio::io_context*> IoContext();

// How many threads run `IoContext()` now (0 before its first use).
size_t IoThreadCount();

}  // namespace pillar::httpserver
