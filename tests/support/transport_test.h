#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/grpc_server.h"

namespace testsupport {

// A parameterised test that runs over each transport: `Conn` connects to the test's server over the run's.
class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { SetInlineServersForTest(GetParam() == Transport::kInProcessInline); }
  void TearDown() override { SetInlineServersForTest(false); }

  pillar::rpc::ClientConn Conn(GrpcTestServer& server, pillar::rpc::ClientOptions options = {}) {
    return server.Conn(GetParam(), std::move(options));
  }
};

// The name of a run of a `TransportTest`: "Tcp", "InProcess" or "InProcessInline".
inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::kTcp:
      return "Tcp";
    case Transport::kInProcess:
      return "InProcess";
    case Transport::kInProcessInline:
      return "InProcessInline";
  }
  return "";
}

}  // namespace testsupport
