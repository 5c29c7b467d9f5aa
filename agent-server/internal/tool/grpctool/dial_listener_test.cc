/*
 * Exercises the in-process listener from both sides, with dials and accepts on separate threads
 * because each blocks until the other arrives. The tests go from closing, before and during a
 * wait, to a dial that times out, then to many pairs at once, and end with real gRPC calls over
 * the sockets. Where a connection is returned, bytes are sent through it to prove that the two
 * ends belong together.
 */
#include "agent-server/internal/tool/grpctool/dial_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"

namespace agent_server::tool::grpctool {
namespace {

using namespace std::chrono_literals;

// Whether `a` and `b` are the two ends of one connection: a byte written on one arrives on the other.
bool Connected(int a, int b) {
  char out = 'x';
  if (write(a, &out, 1) != 1) return false;
  pollfd p{.fd = b, .events = POLLIN};
  // The ends are non-blocking, so a read before the byte arrives would fail at once. The poll
  // waits for it, for at most ten seconds.
  if (poll(&p, 1, 10000) != 1) return false;
  char in = 0;
  return read(b, &in, 1) == 1 && in == 'x';
}

TEST(DialListenerTest, AddrIsPipe) {
  auto l = NewDialListener();
  EXPECT_EQ(l->Addr().Network(), "pipe");
  EXPECT_EQ(l->Addr().String(), "pipe");
}

TEST(DialListenerTest, AfterCloseBothSidesFailAtOnceAndCloseTwiceIsFine) {
  DialListener l;
  l.Close();
  l.Close();
  auto d = l.DialContext(base::Context::Background(), "pipe");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "listener closed, cannot dial");
  auto a = l.Accept();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "listener closed, cannot accept");
}

TEST(DialListenerTest, CloseWakesAWaitingAcceptAndAWaitingDial) {
  // Two listeners are used because an accept and a dial on the same one would meet and both
  // succeed.
  DialListener accept_side;
  DialListener dial_side;
  auto accepted = std::async(std::launch::async, [&] { return accept_side.Accept(); });
  auto dialled = std::async(std::launch::async, [&] { return dial_side.DialContext(base::Context::Background(), ""); });
  // Neither can finish before its listener is closed: nobody is on the other side.
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout);
  // The threads may not have begun waiting yet. That does not matter: a call that starts after the
  // close fails with the same text.
  accept_side.Close();
  dial_side.Close();
  auto a = accepted.get();
  auto d = dialled.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(d);
  EXPECT_EQ(a.error().Text(), "listener closed, cannot accept");
  EXPECT_EQ(d.error().Text(), "listener closed, cannot dial");
}

TEST(DialListenerTest, DialWhoseContextEndsLeavesNothingBehind) {
  DialListener l;
  // Nobody accepts, so the dial can end only through its 20 ms deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto d = l.DialContext(ctx, "");
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::kDeadlineExceeded));
  cancel();

  // The next accept gets the next dial, not the abandoned one.
  auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
  // Had the timed-out offer stayed queued, the single accept would have taken it as the oldest,
  // and this dial, whose context never ends, would hang.
  auto client = l.DialContext(base::Context::Background(), "");
  ASSERT_TRUE(client);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  EXPECT_TRUE(Connected(client->Get(), server->Get()));
  EXPECT_TRUE(Connected(server->Get(), client->Get()));
}

TEST(DialListenerTest, ManyConcurrentDialsAndAcceptsPairUp) {
  constexpr int kN = 32;
  DialListener l;
  std::vector<std::future<base::Result<base::ScopedFd>>> accepts, dials;
  // The counts must match, since each accept serves one dial: with one accept fewer, a dial would
  // wait forever. Threads start in no fixed order, so the accept and the dial of the same index
  // need not be partners.
  for (int i = 0; i < kN; ++i) {
    accepts.push_back(std::async(std::launch::async, [&] { return l.Accept(); }));
    dials.push_back(std::async(std::launch::async, [&] { return l.DialContext(base::Context::Background(), ""); }));
  }
  // All descriptors are kept until the end of the test, so that no connection is closed before its
  // byte is checked.
  std::vector<base::ScopedFd> servers, clients;
  for (int i = 0; i < kN; ++i) {
    auto a = accepts[i].get();
    auto d = dials[i].get();
    ASSERT_TRUE(a);
    ASSERT_TRUE(d);
    servers.push_back(std::move(*a));
    clients.push_back(std::move(*d));
  }
  // Every dialled end has exactly one accepted peer: each client's own byte arrives at exactly one server.
  for (int i = 0; i < kN; ++i) {
    // The byte is the client's index, 0 to 31, which lets the reader name the sender without
    // knowing the pairing.
    char b = static_cast<char>(i);
    ASSERT_EQ(write(clients[i].Get(), &b, 1), 1);
  }
  std::vector<int> seen(kN, 0);
  for (auto& s : servers) {
    pollfd p{.fd = s.Get(), .events = POLLIN};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char b = -1;
    ASSERT_EQ(read(s.Get(), &b, 1), 1);
    ASSERT_GE(b, 0);
    ASSERT_LT(b, kN);
    ++seen[b];
  }
  // One byte is read per server, 32 in all, so a client seen twice would leave another at 0 and
  // fail the comparison.
  EXPECT_EQ(seen, std::vector<int>(kN, 1));
  l.Close();
}

TEST(DialListenerTest, ServesGrpcCalls) {
  DialListener l;
  pillar::rpc::Server server({});
  server.HandleUnary<echotest::EchoRequest, echotest::EchoResponse>(
      "/echotest.Echo/Unary",
      [](const base::Context&, const echotest::EchoRequest& req, echotest::EchoResponse& resp) -> base::Result<void> {
        resp.set_text("over a pipe: " + req.text());
        return base::Ok();
      });
  auto served = std::async(std::launch::async, [&] { return server.Serve(&l); });

  for (int i = 0; i < 3; ++i) {
    // Each pass dials a new connection and moves its descriptor into the client, so the server has
    // to accept three times.
    auto fd = l.DialContext(base::Context::Background(), "pipe");
    ASSERT_TRUE(fd);
    pillar::rpc::ClientConn conn = pillar::rpc::NewClientConnFromFd(std::move(*fd), {});
    echotest::EchoRequest req;
    req.set_text(std::to_string(i));
    echotest::EchoResponse resp;
    ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", req, resp));
    EXPECT_EQ(resp.text(), "over a pipe: " + std::to_string(i));
  }
  // The stop comes first, because getting the result waits for the serving thread to return.
  server.GracefulStop();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace agent_server::tool::grpctool
