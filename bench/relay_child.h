#pragma once

// Our raw-frame relay in a benchmark's child process (`ServerChild`), as ostrel relays.

#include <string>
#include <utility>
#include <vector>

#include "pillar/rpc/codec.h"

namespace benchsupport {

// Relays every call of `method` to `back` ("host:port") with `RelayRawFrames`, each outgoing call beside its
// incoming one; `server_codec` decodes the incoming calls, `int_args` are gRPC arguments of both sides.
// Reports its port to the parent, serves until stopped and leaves.
[[noreturn]] void RunRawRelay(int port_fd, int stop_fd, const std::string& back, const std::string& method,
                              const pillar::rpc::Codec& server_codec,
                              const std::vector<std::pair<std::string, int>>& int_args = {});

}  // namespace benchsupport
