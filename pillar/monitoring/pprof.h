#pragma once

#include <chrono>

#include "pillar/httpserver/server.h"

// The process's profiling routes under "/debug/pprof/", in the formats the pprof tool reads: CPU profiles
// from gperftools' profiler and heap profiles from tcmalloc's sampler. Profiles that exist only for other
// runtimes answer 404 ("Unknown profile"), the execution trace 501.
namespace pillar::monitoring::pprof {


// "/debug/pprof/" and every path below it that no other route serves: the index, or the named profile.
void Index(httpserver::ResponseWriter& w, httpserver::Request& r);
// The command line, its arguments separated by NUL bytes.
void Cmdline(httpserver::ResponseWriter& w, httpserver::Request& r);
// A CPU profile over "?seconds=N" (default 30); one at a time. `write_timeout` is the server's: a longer
// profile could not be delivered, so it is refused with 400.
void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, std::chrono::nanoseconds write_timeout);
// Symbol names of the program addresses given ("0x4a2b10+0x4a2c00") in the query or a POST body.
void Symbol(httpserver::ResponseWriter& w, httpserver::Request& r);
// Execution traces: not available.
void Trace(httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace pillar::monitoring::pprof
