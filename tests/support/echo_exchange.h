#pragma once

// One numbered request and its answer on a stream of the echo service: the exchange that most tests of the
// RPC code make before they look at what they test. Header-only: only tests that link the echo service's
// messages use it.

#include <cstdint>

#include "base/error.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/client.h"

namespace testsupport {

// Sends a request numbered `number` on `stream` and receives the next answer.
inline base::Result<echotest::EchoResponse> ExchangeNumber(pillar::rpc::ClientStream& stream, int64_t number) {
  echotest::EchoRequest req;
  req.set_number(number);
  if (auto sent = stream.Send(req); !sent) return base::Fail(base::Wrap(sent.error(), "send"));
  echotest::EchoResponse resp;
  if (auto got = stream.Recv(resp); !got) return base::Fail(base::Wrap(got.error(), "receive"));
  return resp;
}

}  // namespace testsupport
