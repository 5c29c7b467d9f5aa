#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/grpc_server.h"

namespace testsupport {

// A parameterised test that runs over each transport: `Conn` connects to the test's server over the run's.
class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  pillar::rpc::ClientConn Conn(GrpcTestServer& server, pillar::rpc::ClientOptions options = {}) {
    return server.Conn(GetParam(), std::move(options));
  }
};

// The name of a run of a `TransportTest`: "Tcp" or "InProcess".
inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTcp ? "Tcp" : "InProcess";
}

}  // namespace testsupport
