/*
 * Drives the RPC server and client end to end and checks the statuses, messages, metadata and
 * order of events that the two sides see. The `RpcTest` cases run once for each transport listed
 * at the end, while the `RpcServerTest` and `RpcClientTest` cases pick their own connection, some
 * of them against gRPC's generated stub or service. Handlers and middleware are registered before
 * the server starts, and they pass what they saw to the test thread through promises, latches and
 * vectors under a mutex. A promise can be set only once, so handlers that report through one must
 * do so for a single call.
 */
#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "echotest/echo.grpc.pb.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "tests/support/echo_exchange.h"
#include "tests/support/grpc_server.h"
#include "tests/support/transport_test.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

// Full method paths in gRPC's form, "/package.Service/Method"; the path a handler is registered
// under and the path a client calls have to match.
constexpr char kUnary[] = "/echotest.Echo/Unary";
constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr char kServerStream[] = "/echotest.Echo/ServerStream";

// Holds a string that each middleware of a test extends, so that the handler can read from it the
// order in which they ran.
const base::ContextKey<std::string> kTagKey("test.tag");

// A handler that echoes every request until the client half-closes.
base::Result<void> EchoBidi(ServerStream& stream) {
  for (;;) {
    EchoRequest req;
    if (auto r = stream.Recv(req); !r) {
      // The client's half-close arrives as an error that is `kEOF`. That is the normal end and
      // gives the status OK; any other receive error is returned and becomes the call's status.
      if (base::Is(r.error(), kEOF)) return base::Ok();
      return r;
    }
    EchoResponse resp;
    resp.set_text(req.text());
    resp.set_number(req.number());
    if (auto r = stream.Send(resp); !r) return r;
  }
}

// Registers the unary and the bidi method only. Tests that call `kServerStream` register a handler
// of their own, and other paths of the service stay unknown on purpose.
void RegisterEcho(Server& server) {
  server.HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context&, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        // The text "fail" is the switch by which a test asks for an error status instead of an
        // echo.
        if (req.text() == "fail") return std::unexpected(NewStatusError(base::StatusCode::kNotFound, "nothing here"));
        resp.set_text("echo: " + req.text());
        return base::Ok();
      });
  server.Handle(kBidi, EchoBidi);
}

using testsupport::Transport;

// The parameter is the transport, and `Conn` gives the client connection to use with it, so one
// test body covers them all.
class RpcTest : public testsupport::TransportTest {};

TEST_P(RpcTest, UnaryRoundTripAndStatus) {
  testsupport::GrpcTestServer server;
  RegisterEcho(server.server());
  server.Start();
  ClientConn conn = Conn(server);

  EchoRequest req;
  req.set_text("hi");
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), kUnary, req, resp));
  EXPECT_EQ(resp.text(), "echo: hi");

  req.set_text("fail");
  auto r = conn.Invoke(base::Context::Background(), kUnary, req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kNotFound);
  // The text is built from the code and the message, so this also pins how a status received from
  // the server is rendered.
  EXPECT_EQ(r.error().Text(), "rpc error: code = NotFound desc = nothing here");
}

TEST_P(RpcTest, BidiEchoUntilHalfClose) {
  testsupport::GrpcTestServer server;
  RegisterEcho(server.server());
  server.Start();
  ClientConn conn = Conn(server);

  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  for (int i = 0; i < 50; ++i) {
    // Each round expects its own number back, so a lost, repeated or swapped message shows at the
    // round where it happens.
    auto resp = testsupport::ExchangeNumber(*stream, i);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->number(), i);
  }
  // The half-close ends the handler's loop with `kEOF`, the handler returns OK, and the client
  // sees that OK status as `kEOF` in turn.
  ASSERT_TRUE(stream->CloseSend());
  EchoResponse resp;
  auto end = stream->Recv(resp);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kEOF)) << end.error().Text();
}

TEST_P(RpcTest, UnknownMethodsAreUnimplemented) {
  testsupport::GrpcTestServer server;
  RegisterEcho(server.server());
  server.Start();
  ClientConn conn = Conn(server);
  EchoRequest req;
  EchoResponse resp;

  // Here the service is known and the method is not, so the message names both. The second call
  // has an unknown service, and its message names only that.
  auto r = conn.Invoke(base::Context::Background(), "/echotest.Echo/Missing", req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kUnimplemented);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unimplemented desc = unknown method Missing for service echotest.Echo");

  r = conn.Invoke(base::Context::Background(), "/other.Service/M", req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unimplemented desc = unknown service other.Service");
}

// Middleware runs first to last and finish hooks run last to first. Each of the three middleware
// adds its letter to the context value, so the handler reads "abc"; the handler's `kAborted`,
// which is code 10, then reaches the hooks in the order c, b, a.
TEST_P(RpcTest, MiddlewareRunsInOrderAndFinishHooksUnwind) {
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  };
  ServerOptions options;
  for (std::string name : {"a", "b", "c"}) {
    // Both the middleware and its hook copy `name`, because the loop variable is gone by the time
    // a call runs them. What they capture by reference is declared before the server and outlives
    // it.
    options.middleware.push_back([&, name](ServerStream& stream) -> base::Result<void> {
      record("start " + name);
      // The first middleware finds no value in the context, so the string starts empty there: ""
      // becomes "a", then "ab", then "abc".
      const std::string* tag = stream.Context().Value(kTagKey);
      stream.SetContext(base::WithValue(stream.Context(), kTagKey, (tag ? *tag : std::string()) + name));
      stream.AddFinishHook([&, name](const grpc::Status& st) { record("finish " + name + " " + std::to_string(st.error_code())); });
      return base::Ok();
    });
  }
  testsupport::GrpcTestServer server(std::move(options));
  std::promise<std::string> seen_tag;
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    record("handler");
    seen_tag.set_value(*stream.Context().Value(kTagKey));
    return std::unexpected(NewStatusError(base::StatusCode::kAborted, "done"));
  });
  server.Start();
  ClientConn conn = Conn(server);

  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kAborted);
  EXPECT_EQ(seen_tag.get_future().get(), "abc");
  // The events are compared without any further wait, so the test also requires that the hooks
  // have run before the client can see the call's end.
  std::lock_guard l(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b", "start c", "handler", "finish c 10",
                                              "finish b 10", "finish a 10"}));
}

// The second of three middleware refuses the call. The third one and the handler share a counter
// that has to stay at zero, while the finish hook that the first had already added still runs and
// gets the status of the refusal.
TEST_P(RpcTest, RefusingMiddlewareKeepsTheHandlerFromRunning) {
  std::atomic<int> handler_runs = 0;
  std::promise<grpc::Status> outer_saw;
  ServerOptions options;
  options.middleware.push_back([&](ServerStream& stream) -> base::Result<void> {
    stream.AddFinishHook([&](const grpc::Status& st) { outer_saw.set_value(st); });
    return base::Ok();
  });
  options.middleware.push_back([](ServerStream&) -> base::Result<void> {
    return std::unexpected(base::StatusError(base::StatusCode::kResourceExhausted, "slow down"));
  });
  options.middleware.push_back([&](ServerStream&) -> base::Result<void> {
    ++handler_runs;
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  server.server().Handle(kBidi, [&](ServerStream&) -> base::Result<void> {
    ++handler_runs;
    return base::Ok();
  });
  server.Start();
  ClientConn conn = Conn(server);

  // The refusal does not fail the opening of the stream: the client learns of it as the call's
  // status, at its first receive.
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kResourceExhausted);
  EXPECT_EQ(r.error().Text(), "rpc error: code = ResourceExhausted desc = slow down");
  grpc::Status st = outer_saw.get_future().get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(handler_runs.load(), 0);
}

// The hook looks at a received message before `Recv` hands it to the handler. "good" passes and is
// echoed; "bad" makes that one receive fail, `EchoBidi` returns the error, and so the hook's
// status becomes the status of the call.
TEST_P(RpcTest, RecvHookFailsThatReceiveOnly) {
  ServerOptions options;
  options.middleware.push_back([](ServerStream& stream) -> base::Result<void> {
    stream.AddRecvHook([](const google::protobuf::Message& msg) -> base::Result<void> {
      // The hook gets the base message type. The cast holds because the only method of this server
      // receives `EchoRequest`.
      if (static_cast<const EchoRequest&>(msg).text() == "bad") {
        return std::unexpected(base::StatusError(base::StatusCode::kInvalidArgument, "bad request"));
      }
      return base::Ok();
    });
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  server.server().Handle(kBidi, EchoBidi);
  server.Start();
  ClientConn conn = Conn(server);

  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  EchoRequest req;
  req.set_text("good");
  ASSERT_TRUE(stream->Send(req));
  EchoResponse resp;
  ASSERT_TRUE(stream->Recv(resp));
  EXPECT_EQ(resp.text(), "good");
  req.set_text("bad");
  ASSERT_TRUE(stream->Send(req));
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kInvalidArgument);
  EXPECT_EQ(r.error().Text(), "rpc error: code = InvalidArgument desc = bad request");
}

// Cancelling the client's context has two effects to check: the client's own receive ends with the
// context's error, and the handler blocked in `Recv` wakes with `kCanceled`.
TEST_P(RpcTest, ClientCancelWakesABlockedServerRecv) {
  std::promise<base::Result<void>> server_recv;
  std::latch handler_waiting(1);
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    handler_waiting.count_down();
    EchoRequest req;
    auto r = stream.Recv(req);
    server_recv.set_value(r);
    return r;
  });
  server.Start();
  ClientConn conn = Conn(server);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = conn.NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  // The cancel must not overtake the call. A call cancelled before it reached the server might
  // never get a handler, and `server_recv` would then never be set.
  handler_waiting.wait();
  // Cancels from another thread, so the receive below may be blocked already or may start after
  // the cancel; the outcome has to be the same.
  std::jthread canceller([&] { cancel(); });
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Canceled desc = context canceled");

  auto fut = server_recv.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto sr = fut.get();
  ASSERT_FALSE(sr);
  EXPECT_EQ(sr.error().Code(), base::StatusCode::kCanceled);
}

// Two calls share one handler. The first has a deadline an hour away, and the handler must see a
// deadline more than 30 minutes from now and at most one minute past the client's. The second has
// 200 ms and must end with the context's deadline error.
TEST_P(RpcTest, ClientDeadlineReachesTheServer) {
  testsupport::GrpcTestServer server;
  std::atomic<bool> first{true};
  std::promise<std::optional<base::SteadyTime>> first_deadline;
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    // Either call may enter here, but the promise takes one value only: `exchange` lets the first
    // caller through and turns later ones away.
    if (first.exchange(false)) first_deadline.set_value(stream.Context().Deadline());
    EchoRequest req;
    return stream.Recv(req);
  });
  server.Start();
  ClientConn conn = Conn(server);

  // A deadline far enough off that the call surely gets to the handler first.
  auto [far, cancel_far] = base::WithTimeout(base::Context::Background(), 1h);
  auto waiting = conn.NewStream(far, kBidi);
  ASSERT_TRUE(waiting);
  std::optional<base::SteadyTime> seen = first_deadline.get_future().get();
  ASSERT_TRUE(seen.has_value());
  EXPECT_GT(*seen, std::chrono::steady_clock::now() + 30min);
  // The wire carries the time left in a coarse unit, rounded up.
  EXPECT_LE(*seen, *far.Deadline() + 1min);
  // The handler of the first call is still blocked in its receive; the cancel ends that call, so
  // that the handler can return.
  cancel_far();

  // A deadline that passes while the call waits ends it with the context's error, whether the call reached
  // the server by then or not.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto stream = conn.NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  cancel();
}

// A middleware may replace the call's context with a child that something else can end. Here the
// end of `aux` cancels the child, which must wake the handler's receive although the client
// neither cancelled nor sent anything. The handler still chooses the status afterwards, and the
// client gets its `kUnavailable`.
TEST_P(RpcTest, ReplacedContextEndingWakesBlockedOperations) {
  auto [aux, end_aux] = base::WithCancel(base::Context::Background());
  ServerOptions options;
  options.middleware.push_back([aux = aux](ServerStream& stream) -> base::Result<void> {
    auto [child, cancel] = base::WithCancel(stream.Context());
    auto reg = std::make_shared<base::DoneRegistration>(aux.OnDone(cancel));
    stream.SetContext(child);
    // The hook has an empty body and exists to own `reg`: its capture keeps the registration while
    // the call runs, where a plain local would be gone as soon as the middleware returns.
    stream.AddFinishHook([reg](const grpc::Status&) {});
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  std::latch waiting(1);
  std::promise<base::Result<void>> recv_result;
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    waiting.count_down();
    EchoRequest req;
    auto r = stream.Recv(req);
    recv_result.set_value(r);
    return std::unexpected(NewStatusError(base::StatusCode::kUnavailable, "shutting down"));
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  // The handler has started by now, so the end of `aux` meets a call in progress rather than one
  // still on its way.
  waiting.wait();
  end_aux();
  auto fut = recv_result.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The receive fails with the context's own error, not with the status that the handler returns
  // after it.
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EchoResponse resp;
  auto cr = stream->Recv(resp);
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().Code(), base::StatusCode::kUnavailable);
}

// The servers' shutdown context given as `joined_ctx` ends every call's context, middleware's included, with
// its own cause; calls with and without a deadline keep their metadata and deadline, and a call that arrives
// after it ended starts with an ended context.
TEST_P(RpcTest, JoinedContextEndsEveryCallsContextWithItsCause) {
  auto [aux, end_aux] = base::WithCancel(base::Context::Background());
  const base::Error shutdown("servers stopping");
  std::mutex mu;
  std::vector<base::DoneRegistration> middleware_watches;
  std::atomic<int> middleware_saw_end = 0;
  ServerOptions options;
  options.joined_ctx = aux;
  options.middleware.push_back([&](ServerStream& stream) -> base::Result<void> {
    // Calls run on several threads and share the vector, hence the lock. The registrations are
    // stored so that they outlive the middleware that made them.
    std::lock_guard l(mu);
    middleware_watches.push_back(stream.Context().OnDone([&] { ++middleware_saw_end; }));
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  std::latch both_waiting(2);
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    const Metadata* in = IncomingMetadata(stream.Context());
    // Reading element 0 below depends on this check, since `Get` gives an empty list for an absent
    // key.
    if (in == nullptr || in->Get("x-call").empty()) return std::unexpected(NewStatusError(base::StatusCode::kInternal, "no metadata"));
    const std::string which = in->Get("x-call")[0];
    if (which == "with-deadline" && !stream.Context().Deadline()) {
      return std::unexpected(NewStatusError(base::StatusCode::kInternal, "deadline lost"));
    }
    // The latch is made for two, and counting it down below zero is undefined, so the late call
    // must leave it alone.
    if (which != "late") both_waiting.count_down();
    EchoRequest req;
    auto r = stream.Recv(req);
    if (r) return std::unexpected(NewStatusError(base::StatusCode::kInternal, "a message arrived"));
    // The cause is the error the context was ended with. Sending it back as the status message
    // lets the client side compare it with the error given to `end_aux`: the call "plain" ends
    // with "plain: servers stopping".
    auto cause = stream.Context().Cause();
    return std::unexpected(
        NewStatusError(base::StatusCode::kUnavailable, which + ": " + (cause ? cause->Text() : "not ended")));
  });
  server.Start();
  ClientConn conn = Conn(server);

  auto open = [&](const base::Context& parent, std::string which) {
    Metadata md;
    md.Append("x-call", which);
    return conn.NewStream(WithOutgoingMetadata(parent, md), kBidi);
  };
  auto [far, cancel_far] = base::WithTimeout(base::Context::Background(), 1h);
  auto plain = open(base::Context::Background(), "plain");
  auto with_deadline = open(far, "with-deadline");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(with_deadline);
  // With both handlers entered, the end below meets two running calls; the call "late" then covers
  // a start after the end.
  both_waiting.wait();
  end_aux(shutdown);

  EchoResponse resp;
  for (auto [stream, which] : {std::pair{&*plain, "plain"}, std::pair{&*with_deadline, "with-deadline"}}) {
    auto r = stream->Recv(resp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), base::StatusCode::kUnavailable) << r.error().Text();
    EXPECT_EQ(r.error().Text(), std::string("rpc error: code = Unavailable desc = ") + which + ": servers stopping");
  }
  auto late = open(base::Context::Background(), "late");
  ASSERT_TRUE(late);
  auto r = late->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unavailable desc = late: servers stopping");
  // Three calls give three callbacks. The one for "late" was registered on a context that had
  // already ended, and it counts as well.
  EXPECT_EQ(middleware_saw_end.load(), 3);
  cancel_far();
  std::lock_guard l(mu);
  middleware_watches.clear();
}

// An asynchronous handler may return with its call still open. This one moves the stream into
// `parked`, and a `Finish` from another thread ends the call later, even though a receive has not
// completed.
TEST_P(RpcTest, AsyncHandlerFinishesFromAnotherThreadWhileAReadIsPending) {
  testsupport::GrpcTestServer server;
  std::mutex mu;
  std::vector<ServerStream> parked;
  std::latch parked_one(1);
  server.server().HandleAsync(kBidi, [&](ServerStream stream) {
    // Leave a read pending, as a parked tunnel does.
    auto req = std::make_shared<EchoRequest>();
    // The callback captures `req` so that the message the receive would fill lives as long as the
    // receive is pending, well after the handler has returned.
    stream.RecvAsync(req.get(), [req](base::Result<void>) {});
    std::lock_guard l(mu);
    parked.push_back(std::move(stream));
    parked_one.count_down();
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  // The latch is counted down after the stream was stored, so `front()` in the finisher finds an
  // element.
  parked_one.wait();
  std::jthread finisher([&] {
    std::lock_guard l(mu);
    parked.front().Finish(grpc::Status(grpc::StatusCode::CANCELLED, "context done"));
  });
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Canceled desc = context done");
}

// `Peer` has to give the same answer during a call and after its end. The first call asks at once
// and finishes; the second asks from the callback of a receive that the client's cancel has ended,
// and the two answers are compared.
TEST_P(RpcTest, PeerIsKnownAfterTheCallEnded) {
  testsupport::GrpcTestServer server;
  std::mutex mu;
  std::vector<std::string> peers;
  std::optional<ServerStream> parked;
  std::promise<std::string> late_peer;
  std::promise<void> second_parked;
  server.server().HandleAsync(kBidi, [&](ServerStream stream) {
    {
      std::lock_guard l(mu);
      // The list doubles as the mark of the first call: only that call finds it empty, since it
      // adds its peer under the same lock.
      if (peers.empty()) {
        // The first call asks while it runs.
        peers.push_back(stream.Peer());
        stream.Finish(grpc::Status::OK);
        return;
      }
    }
    // The second asks only once its receive has been ended by the end of the call (maybe at once, here).
    auto req = std::make_shared<EchoRequest>();
    // Stored before the receive starts, because the callback reads `parked` and may run inside
    // `RecvAsync` itself.
    parked.emplace(std::move(stream));
    parked->RecvAsync(req.get(), [&, req](base::Result<void>) { late_peer.set_value(parked->Peer()); });
    second_parked.set_value();
  });
  server.Start();
  ClientConn conn = Conn(server);
  {
    auto first = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(first);
    EchoResponse resp;
    // The failed receive tells that the first call has finished, so its peer is in the list before
    // the second call can reach the handler.
    ASSERT_FALSE(first->Recv(resp));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto second = conn.NewStream(ctx, kBidi);
    ASSERT_TRUE(second);
    // Ended only once the server holds it: a call canceled before it arrives never reaches the handler.
    ASSERT_EQ(second_parked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    cancel();
  }
  std::string late = late_peer.get_future().get();
  std::lock_guard l(mu);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_FALSE(peers[0].empty());
  EXPECT_EQ(late, peers[0]);
  // The cancel ended the receive but did not take the stream from its holder, who still has to
  // finish it.
  parked->Finish(grpc::Status::OK);
}

// Metadata goes both ways: the client's `x-sent` values come back in the header as `x-seen`, and
// the trailer comes with the status. "X-Sent" and "x-sent" fold into one key, so the handler reads
// "a" and "b", in the order they were appended.
TEST_P(RpcTest, HeaderTrailerAndMetadataTravel) {
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [](ServerStream& stream) -> base::Result<void> {
    const Metadata* in = IncomingMetadata(stream.Context());
    Metadata header;
    header.Set("x-seen", in != nullptr ? in->Get("x-sent") : std::vector<std::string>{});
    if (auto r = stream.SendHeader(header); !r) return r;
    Metadata trailer;
    trailer.Append("x-trailer", "t1");
    trailer.Append("x-trailer", "t2");
    stream.SetTrailer(trailer);
    return base::Ok();
  });
  server.Start();
  ClientConn conn = Conn(server);
  Metadata out;
  out.Append("X-Sent", "a");
  out.Append("x-sent", "b");
  base::Context ctx = WithOutgoingMetadata(base::Context::Background(), out);
  auto stream = conn.NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  // The handler sends no message, so this shows that a header arrives on its own.
  auto header = stream->Header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Get("x-seen"), (std::vector<std::string>{"a", "b"}));
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kEOF));
  // Read after the receive has reported the end, since the trailer travels with the status.
  EXPECT_EQ(stream->Trailer().Get("x-trailer"), (std::vector<std::string>{"t1", "t2"}));
}


// Metadata gRPC cannot send (an illegal key, a control character in a text value) would make it refuse the
// whole operation: a header with it is refused, such trailer entries are left out, and a client's call with
// it is refused before it starts. Nothing of it ends the server, which serves the next call.
TEST_P(RpcTest, MetadataGrpcCannotSendIsRefusedAndTheServerGoesOn) {
  // A space, a byte outside ASCII and a newline: each is enough to make its key illegal.
  const std::string bad_keys[] = {"bad key", "x-\xff", "x-bad\n"};
  // The carriage return and newline are not allowed in a text value. The word "line" is what the
  // check of the refusals looks for later.
  const std::string bad_value = "line\r\nx-injected: 1";
  testsupport::GrpcTestServer server;
  RegisterEcho(server.server());
  std::vector<std::string> refusals;
  std::mutex mu;
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    Metadata good;
    good.Append("x-good", "yes");
    // The explicit length of 3 keeps the leading NUL, at which a string made from the bare literal
    // would end. The "-bin" suffix is what makes these bytes sendable.
    good.Append("x-bytes-bin", std::string("\x00\r\n", 3));
    for (const std::string& key : bad_keys) {
      Metadata bad = good;
      bad.Append(key, "v");
      auto r = stream.SetHeader(bad);
      std::lock_guard lock(mu);
      refusals.push_back(r ? "accepted" : r.error().Text());
    }
    Metadata bad_text;
    bad_text.Append("x-text", bad_value);
    // Either way of giving a header has to check it, the one that only sets it and the one that
    // sends it at once.
    for (bool send_now : {false, true}) {
      auto r = send_now ? stream.SendHeader(bad_text) : stream.SetHeader(bad_text);
      std::lock_guard lock(mu);
      refusals.push_back(r ? "accepted" : r.error().Text());
    }
    if (auto r = stream.SendHeader(good); !r) return r;
    Metadata trailer = good;
    trailer.Append("bad key", "v");
    trailer.Append("x-text", bad_value);
    trailer.Append("x-trailer", "kept");
    stream.SetTrailer(trailer);
    return base::Ok();
  });
  server.Start();
  ClientConn conn = Conn(server);

  // The second round shows that the refusals of the first did not stop the server from taking
  // another call.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto stream = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream);
    auto header = stream->Header();
    ASSERT_TRUE(header) << header.error().Text();
    // One "yes", although three refused headers held the same entry: a refused `SetHeader` leaves
    // nothing behind in the header that is sent.
    EXPECT_EQ(header->Get("x-good"), std::vector<std::string>{"yes"});
    EXPECT_EQ(header->Get("x-bytes-bin"), std::vector<std::string>{std::string("\x00\r\n", 3)});
    EXPECT_TRUE(header->Get("x-text").empty());
    EchoResponse resp;
    auto r = stream->Recv(resp);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kEOF)) << r.error().Text();
    Metadata trailer = stream->Trailer();
    EXPECT_EQ(trailer.Get("x-trailer"), std::vector<std::string>{"kept"});
    EXPECT_EQ(trailer.Get("x-good"), std::vector<std::string>{"yes"});
    EXPECT_TRUE(trailer.Get("x-text").empty());
    EXPECT_TRUE(trailer.Get("bad key").empty());
  }
  {
    std::lock_guard lock(mu);
    // Five refusals a round, three for the illegal keys and two for the bad text, make ten over
    // two rounds.
    ASSERT_EQ(refusals.size(), 10u);
    for (const std::string& text : refusals) {
      EXPECT_TRUE(text.starts_with("rpc error: code = Internal desc = header: metadata ")) << text;
      // What a value holds is never repeated.
      EXPECT_EQ(text.find("line"), std::string::npos) << text;
    }
  }

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"bad key", "v"}, {"x-text", bad_value}}) {
    SCOPED_TRACE(key);
    Metadata out;
    out.Append(key, value);
    base::Context ctx = WithOutgoingMetadata(base::Context::Background(), out);
    // The stream already fails when it is opened, not at its first receive; the unary call below
    // has to fail with the same code.
    auto stream = conn.NewStream(ctx, kBidi);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().Code(), base::StatusCode::kInternal) << stream.error().Text();
    EchoRequest req;
    EchoResponse resp;
    auto r = conn.Invoke(ctx, kUnary, req, resp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), base::StatusCode::kInternal) << r.error().Text();
  }
  EchoRequest req;
  req.set_text("still here");
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), kUnary, req, resp));
  EXPECT_EQ(resp.text(), "echo: still here");
}

// Client middleware runs in list order and extends the outgoing metadata, to which the credentials
// add theirs. A second call is refused by the last middleware: the server never sees it, yet the
// finish hooks added before the refusal still run.
TEST_P(RpcTest, ClientMiddlewareOrderRefusalAndCredentials) {
  testsupport::GrpcTestServer server;
  std::atomic<int> calls = 0;
  std::promise<std::vector<std::string>> seen_md;
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [&](const base::Context& ctx, const EchoRequest& req, EchoResponse&) -> base::Result<void> {
        ++calls;
        const Metadata* md = IncomingMetadata(ctx);
        std::vector<std::string> got;
        // The keys are read in a fixed order, so the result depends on the order of the values
        // within a key and not on how the keys were ordered on the wire.
        for (const char* key : {"x-order", "x-creds"}) {
          for (const auto& v : md->Get(key)) got.push_back(std::string(key) + "=" + v);
        }
        if (req.text() == "first") seen_md.set_value(got);
        return base::Ok();
      });
  server.Start();

  class StaticCreds : public CallCredentials {
   public:
    base::Result<Metadata> GetRequestMetadata(const base::Context&, std::string_view method) const override {
      Metadata md;
      // Returns the method it was asked about, so the server's answer shows what credentials are
      // given: the full path, "/echotest.Echo/Unary".
      md.Append("x-creds", std::string(method));
      return md;
    }
    bool RequireTransportSecurity() const override { return false; }
  };
  std::vector<std::string> finished;
  std::mutex mu;
  ClientOptions options;
  for (std::string name : {"outer", "inner"}) {
    options.middleware.push_back([&, name](ClientCall& call) -> base::Result<void> {
      // Each middleware appends to what the context already holds. Setting the metadata afresh
      // would drop what the one before it added, and the caller's own entries with it.
      call.SetContext(AppendToOutgoingMetadata(call.Context(), "x-order", name));
      call.AddFinishHook([&, name](const grpc::Status& st) {
        std::lock_guard l(mu);
        finished.push_back(name + " " + std::to_string(st.error_code()));
      });
      return base::Ok();
    });
  }
  options.middleware.push_back([](ClientCall& call) -> base::Result<void> {
    const Metadata* md = OutgoingMetadata(call.Context());
    if (md != nullptr && !md->Get("x-refuse").empty()) {
      return std::unexpected(NewStatusError(base::StatusCode::kResourceExhausted, "refused by the client"));
    }
    return base::Ok();
  });
  options.credentials = {std::make_shared<StaticCreds>()};
  ClientConn conn = Conn(server, std::move(options));

  EchoRequest req;
  req.set_text("first");
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), kUnary, req, resp));
  EXPECT_EQ(seen_md.get_future().get(),
            (std::vector<std::string>{"x-order=outer", "x-order=inner", "x-creds=/echotest.Echo/Unary"}));

  Metadata refuse;
  refuse.Append("x-refuse", "1");
  auto r = conn.Invoke(WithOutgoingMetadata(base::Context::Background(), refuse), kUnary, req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = ResourceExhausted desc = refused by the client");
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard l(mu);
  // Code 0 is the OK of the first call and 8 the RESOURCE_EXHAUSTED of the refused one. Within
  // each call the hook that was added last runs first.
  EXPECT_EQ(finished, (std::vector<std::string>{"inner 0", "outer 0", "inner 8", "outer 8"}));
}

// Counts calls in flight the way the metrics gauges do.
class InFlight : public StatsHandler {
 public:
  void CallStarted(Side, std::string_view) override { ++started_; }
  void CallFinished(Side, std::string_view, const grpc::Status& st) override {
    std::lock_guard l(mu_);
    codes_.push_back(st.error_code());
    ++finished_;
  }
  int started() const { return started_; }
  int finished() const { return finished_; }
  // Gives a copy made under the lock, which the caller can then sort and compare without holding
  // it.
  std::vector<grpc::StatusCode> codes() {
    std::lock_guard l(mu_);
    return codes_;
  }

 private:
  // Calls may report from several threads at once. The counts are atomics that can be read without
  // the lock; `mu_` guards `codes_`.
  std::atomic<int> started_ = 0;
  std::atomic<int> finished_ = 0;
  std::mutex mu_;
  std::vector<grpc::StatusCode> codes_;
};

// Four calls end in different ways: a unary success, an unknown method, a refusal by middleware
// and a stream that is half-closed. Both sides have to count each start and each finish once, also
// for the calls that never got to a handler.
TEST_P(RpcTest, StatsSeeEveryCallStartAndFinishOnce) {
  InFlight server_stats, client_stats;
  ServerOptions options;
  options.stats = {&server_stats};
  options.middleware.push_back([](ServerStream& stream) -> base::Result<void> {
    if (IncomingMetadata(stream.Context())->Get("x-refuse").empty()) return base::Ok();
    return std::unexpected(base::StatusError(base::StatusCode::kPermissionDenied, "no"));
  });
  testsupport::GrpcTestServer server(std::move(options));
  RegisterEcho(server.server());
  server.Start();
  ClientOptions client_options;
  client_options.stats = {&client_stats};
  ClientConn conn = Conn(server, std::move(client_options));

  EchoRequest req;
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), kUnary, req, resp));
  EXPECT_FALSE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Nope", req, resp));
  Metadata refuse;
  refuse.Append("x-refuse", "1");
  EXPECT_FALSE(conn.Invoke(WithOutgoingMetadata(base::Context::Background(), refuse), kUnary, req, resp));
  {
    auto stream = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->CloseSend());
    EXPECT_TRUE(base::Is(stream->Recv(resp).error(), kEOF));
  }
  // The server reports a call's end as it finishes it; the client has seen all four ends by now, and the
  // server's reports are in by the time it stops.
  server.Stop();
  EXPECT_EQ(server_stats.started(), 4);
  EXPECT_EQ(server_stats.finished(), 4);
  EXPECT_EQ(client_stats.started(), 4);
  EXPECT_EQ(client_stats.finished(), 4);
  auto codes = server_stats.codes();
  // Sorted because the server's reports may come in another order than the calls were made. By
  // number the codes are 0, 0, 7 and 12.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<grpc::StatusCode>{grpc::StatusCode::OK, grpc::StatusCode::OK,
                                                  grpc::StatusCode::PERMISSION_DENIED,
                                                  grpc::StatusCode::UNIMPLEMENTED}));
}

// The handler sends 200 numbered messages of 1000 characters and returns an error straight after
// the last. The client must get all of them, in order, and the status only then.
TEST_P(RpcTest, EveryQueuedMessageArrivesBeforeTheEnd) {
  testsupport::GrpcTestServer server;
  constexpr int kMessages = 200;
  server.server().Handle(kServerStream, [](ServerStream& stream) -> base::Result<void> {
    EchoRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    for (int i = 0; i < kMessages; ++i) {
      EchoResponse resp;
      resp.set_number(i);
      resp.set_text(std::string(1000, 'y'));
      if (auto r = stream.Send(resp); !r) return r;
    }
    // Returning at once: the writes still queued go out before the status.
    return std::unexpected(NewStatusError(base::StatusCode::kAborted, "after the last message"));
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto stream = conn.NewStream(base::Context::Background(), kServerStream);
  ASSERT_TRUE(stream);
  // The handler receives one request before it sends anything, so an empty message is enough to
  // set it going.
  ASSERT_TRUE(stream->Send(EchoRequest()));
  ASSERT_TRUE(stream->CloseSend());
  EchoResponse resp;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(stream->Recv(resp)) << i;
    ASSERT_EQ(resp.number(), i);
  }
  auto end = stream->Recv(resp);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "rpc error: code = Aborted desc = after the last message");
}

// A client that does not read leaves the handler stuck in `Send` once there is no more room for
// its messages. The end of `aux` cancels the call's context, which must fail that send with
// `kCanceled`; otherwise the handler would stay blocked and hold its thread.
TEST_P(RpcTest, ASendHeldByAClientThatDoesNotReadEndsWithTheContext) {
  auto [aux, end_aux] = base::WithCancel(base::Context::Background());
  ServerOptions options;
  options.middleware.push_back([aux = aux](ServerStream& stream) -> base::Result<void> {
    auto [child, cancel] = base::WithCancel(stream.Context());
    auto reg = std::make_shared<base::DoneRegistration>(aux.OnDone(cancel));
    stream.SetContext(child);
    // This hook, too, only holds `reg`, so that the link from `aux` to the call's context lasts as
    // long as the call.
    stream.AddFinishHook([reg](const grpc::Status&) {});
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  std::promise<base::Result<void>> send_end;
  server.server().Handle(kServerStream, [&](ServerStream& stream) -> base::Result<void> {
    EchoResponse resp;
    // Messages of 64 KiB use up the room for unread data after fewer sends than small ones would.
    resp.set_text(std::string(64 * 1024, 'z'));
    // The client reads nothing: flow control holds the writes and the queue fills.
    for (;;) {
      if (auto r = stream.Send(resp); !r) {
        send_end.set_value(r);
        return r;
      }
    }
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto stream = conn.NewStream(base::Context::Background(), kServerStream);
  ASSERT_TRUE(stream);
  // Whether the handler is blocked in a send by now or gets there later, ending its context ends the send.
  end_aux();
  auto fut = send_end.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Text();
}

// Sixteen threads share one connection; each keeps a stream of its own open and makes unary calls
// in between. The number `t * 1000 + i` is unique over 20 rounds (thread 3 uses 3000 to 3019), so
// an answer that went to the wrong stream is noticed. A thread that meets a failure returns early
// and is missing from `ok`.
TEST_P(RpcTest, ConcurrentCallsFromManyThreads) {
  testsupport::GrpcTestServer server;
  RegisterEcho(server.server());
  server.Start();
  ClientConn conn = Conn(server);
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::atomic<int> ok = 0;
  // Holds the threads until all have been started, so that their calls overlap instead of running
  // one after another.
  std::latch go(1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.wait();
        auto stream = conn.NewStream(base::Context::Background(), kBidi);
        if (!stream) return;
        for (int i = 0; i < kRounds; ++i) {
          EchoRequest req;
          req.set_number(t * 1000 + i);
          EchoResponse resp;
          if (!stream->Send(req) || !stream->Recv(resp) || resp.number() != t * 1000 + i) return;
          EchoRequest unary;
          unary.set_text(std::to_string(t));
          if (!conn.Invoke(base::Context::Background(), kUnary, unary, resp) || resp.text() != "echo: " + unary.text()) {
            return;
          }
        }
        if (!stream->CloseSend()) return;
        EchoResponse resp;
        if (base::Is(stream->Recv(resp).error(), kEOF)) ++ok;
      });
    }
    go.count_down();
  }
  // The threads were joined at the end of the block above, so the count is final.
  EXPECT_EQ(ok.load(), kThreads);
}

// The handler gets the stream by value and lets it go without calling `Finish`. The call has to
// end with `kInternal` then, as the client would otherwise wait for a status that nobody sends.
TEST_P(RpcTest, AnAsyncHandlerThatDropsItsStreamEndsTheCallWithInternal) {
  testsupport::GrpcTestServer server;
  server.server().HandleAsync(kBidi, [](ServerStream) {});
  server.Start();
  auto stream = Conn(server).NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  EchoResponse resp;
  EXPECT_EQ(stream->Recv(resp).error().Code(), base::StatusCode::kInternal);
}

// The stop begins while both handlers wait for `release`. It must still be waiting after 100 ms,
// both calls must deliver their answers, and only then may it return, with `Serve` having ended
// without an error.
TEST(RpcServerTest, GracefulStopWaitsForTheCallsInProgress) {
  // A streaming call runs on a worker, a unary one on the thread that received it: the stop waits for both.
  testsupport::GrpcTestServer server;
  std::latch in_handler(2);
  std::promise<void> release;
  // Shared because two handlers wait on it; a plain future can be waited on and read by one owner
  // only.
  auto released = release.get_future().share();
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    in_handler.count_down();
    released.wait();
    EchoResponse resp;
    resp.set_text("finished during the stop");
    return stream.Send(resp);
  });
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [&](const base::Context&, const EchoRequest&, EchoResponse& resp) -> base::Result<void> {
        in_handler.count_down();
        released.wait();
        resp.set_text("answered during the stop");
        return base::Ok();
      });
  server.Start();
  ClientConn conn = server.TcpConn();
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  // `Invoke` blocks until the answer is there, so this call needs a thread of its own while the
  // test goes on.
  auto unary = std::async(std::launch::async, [&]() -> base::Result<std::string> {
    EchoResponse resp;
    if (auto r = conn.Invoke(base::Context::Background(), kUnary, EchoRequest(), resp); !r) {
      return std::unexpected(r.error());
    }
    return resp.text();
  });
  // Both calls are inside their handlers from here on; a stop that began earlier might find one of
  // them not yet in progress.
  in_handler.wait();
  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  // The timeout is the wanted result: the stop has not returned while the calls are held.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EchoResponse resp;
  ASSERT_TRUE(stream->Recv(resp));
  EXPECT_EQ(resp.text(), "finished during the stop");
  auto answer = unary.get();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "answered during the stop");
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(server.serve_result());
}

TEST(RpcServerTest, DestroyingTheServerWhileItServesWaitsForServeToReturn) {
  auto server = std::make_unique<Server>(ServerOptions{});
  RegisterEcho(*server);
  // The serving thread goes through this plain pointer, because reading `server` there would race
  // with the `reset` below.
  Server* raw = server.get();
  std::promise<base::Result<void>> served;
  std::jthread serving([&] { served.set_value(raw->Serve(PortListener{.address = "127.0.0.1:0"})); });
  // The port can be asked for only after the start: port 0 in the address leaves the choice to the
  // system.
  ASSERT_TRUE(server->WaitStarted(base::Context::Background()));
  ClientConn conn = Dial("127.0.0.1:" + std::to_string(server->BoundPort()), {}, {});
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), kUnary, EchoRequest(), resp));
  // Serving is still blocked in `Serve`; the destructor stops it and must not free what `Serve` still uses.
  server.reset();
  // Being stopped by the destructor counts as a normal end, so `Serve` reports success.
  EXPECT_TRUE(served.get_future().get());
}

// An in-process connection can be made before its server runs. A call on it waits and goes through
// once the server has started, as long as its context does not end first.
TEST(RpcServerTest, InProcessCallsMadeBeforeTheServerStartsWaitForIt) {
  Server server({});
  RegisterEcho(server);
  ClientConn conn = InProcessConn(server, {});
  auto call = std::async(std::launch::async, [&] {
    EchoRequest req;
    req.set_text("early");
    EchoResponse resp;
    auto r = conn.Invoke(base::Context::Background(), kUnary, req, resp);
    return r ? resp.text() : r.error().Text();
  });
  // Shows that the call is waiting and has not failed already; without this the success below
  // could come from a call that started late.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(call.get(), "echo: early");

  // A call whose context ends first gives up with the context's error.
  Server never({});
  ClientConn to_never = InProcessConn(never, {});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  EchoResponse resp;
  auto r = to_never.Invoke(ctx, kUnary, EchoRequest(), resp);
  ASSERT_FALSE(r);
  // The deadline passed before there was a server to call, and the code is `kUnavailable`, unlike
  // a call on a running server, which ends with DeadlineExceeded.
  EXPECT_EQ(r.error().Code(), base::StatusCode::kUnavailable);
}

// The stub and the channel here are gRPC's own, so the server is checked against a client that
// shares none of this library's client code.
TEST(RpcServerTest, ServesTheStockGeneratedClient) {
  testsupport::GrpcTestServer server;
  RegisterEcho(server.server());
  server.Start();
  auto stub = echotest::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  EchoRequest req;
  req.set_text("stock");
  EchoResponse resp;
  ASSERT_TRUE(stub->Unary(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.text(), "echo: stock");

  grpc::ClientContext bidi_ctx;
  auto stream = stub->Bidi(&bidi_ctx);
  req.set_number(42);
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.number(), 42);
  // This is the stock client's half-close: `EchoBidi` sees it as `kEOF` and returns OK, which
  // `Finish` then reports.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// Requests a stock client compresses (per channel and per call) still reach the handlers whole.
TEST(RpcServerTest, ReadsCompressedRequests) {
  testsupport::GrpcTestServer server;
  RegisterEcho(server.server());
  server.Start();
  grpc::ChannelArguments args;
  // Set on the channel, so it holds for calls that choose nothing themselves, such as the unary
  // one below.
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  auto stub = echotest::Echo::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()),
                                                                grpc::InsecureChannelCredentials(), args));
  // Long and repetitive, so that it is sent compressed.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "compress me " + std::to_string(i % 7) + " ";
  EchoRequest req;
  req.set_text(text);
  EchoResponse resp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub->Unary(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.text(), "echo: " + text);

  grpc::ClientContext bidi_ctx;
  // The choice made for one call takes the place of the channel's, so deflate is covered as well
  // as gzip.
  bidi_ctx.set_compression_algorithm(GRPC_COMPRESS_DEFLATE);
  auto stream = stub->Bidi(&bidi_ctx);
  req.set_number(7);
  // `req` still holds the long text from the unary call, so this message is worth compressing too.
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.text(), text);
  EXPECT_EQ(resp.number(), 7);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// The address to serve on has the prefix "unix:", while `on_listening` is told the bare path of
// the socket.
TEST(RpcServerTest, ServesOnAUnixSocketAndTellsTheBoundAddress) {
  // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array. A new
  // directory for each run keeps the socket's path from being taken already.
  char dir_template[] = "/tmp/rpc_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/grpc.sock";
  Server server({});
  RegisterEcho(server);
  std::promise<std::string> bound;
  auto served = std::async(std::launch::async, [&] {
    return server.Serve(PortListener{.address = "unix:" + path,
                                     .on_listening = [&](const std::string& addr) { bound.set_value(addr); }});
  });
  // This wait also orders the test: once the address is known the server is listening and can be
  // dialled.
  EXPECT_EQ(bound.get_future().get(), path);
  ClientConn conn = Dial("unix:" + path, {}, {});
  EchoRequest req;
  req.set_text("unix");
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), kUnary, req, resp));
  EXPECT_EQ(resp.text(), "echo: unix");
  // `Serve` blocks its thread until the server is stopped, so `served.get()` has to come after
  // this.
  server.GracefulStop();
  EXPECT_TRUE(served.get());
  // `rmdir` removes only an empty directory, so a socket file that is still there has to go first.
  std::remove(path.c_str());
  rmdir(dir_template);
}

// The first server holds the port, so the second one's `Serve` has to return an error that names
// the address instead of blocking.
TEST(RpcServerTest, ServingOnAPortInUseFails) {
  testsupport::GrpcTestServer first;
  RegisterEcho(first.server());
  first.Start();
  Server second({});
  RegisterEcho(second);
  auto r = second.Serve(PortListener{.address = "127.0.0.1:" + std::to_string(first.port())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen on 127.0.0.1:" + std::to_string(first.port()) + ": cannot bind the address");
}

// Checks the client against a service generated by gRPC. `Unary` appends the value of `x-sent` to
// the text, which proves that the metadata arrived. `Bidi` answers with the numbers until the
// half-close and then ends with an error, which the client must see only after all five answers.
TEST(RpcClientTest, CallsAStockGeneratedServer) {
  class Stock final : public echotest::Echo::Service {
    grpc::Status Unary(grpc::ServerContext* ctx, const EchoRequest* req, EchoResponse* resp) override {
      auto it = ctx->client_metadata().find("x-sent");
      std::string text = req->text();
      // The value is a view into gRPC's own memory with no NUL promised at its end, so it is
      // appended by its length.
      if (it != ctx->client_metadata().end()) text.append(" ").append(it->second.data(), it->second.size());
      resp->set_text(text);
      ctx->AddTrailingMetadata("x-trailer", "t");
      return grpc::Status::OK;
    }
    grpc::Status Bidi(grpc::ServerContext*, grpc::ServerReaderWriter<EchoResponse, EchoRequest>* s) override {
      EchoRequest req;
      while (s->Read(&req)) {
        EchoResponse resp;
        resp.set_number(req.number());
        s->Write(resp);
      }
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "stock end");
    }
  } service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose; `port` holds the chosen number once `BuildAndStart` has
  // returned, and 0 if the bind failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto stock = builder.BuildAndStart();
  ASSERT_NE(stock, nullptr);
  ClientConn conn = Dial("127.0.0.1:" + std::to_string(port), {}, {});

  Metadata md;
  md.Append("x-sent", "meta");
  EchoRequest req;
  req.set_text("ours");
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(WithOutgoingMetadata(base::Context::Background(), md), kUnary, req, resp));
  EXPECT_EQ(resp.text(), "ours meta");

  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  for (int i = 0; i < 5; ++i) {
    // All five requests go out before the first receive, so the answers have to be kept in order
    // until the client reads them.
    req.set_number(i);
    ASSERT_TRUE(stream->Send(req));
  }
  ASSERT_TRUE(stream->CloseSend());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(stream->Recv(resp));
    EXPECT_EQ(resp.number(), i);
  }
  auto end = stream->Recv(resp);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "rpc error: code = OutOfRange desc = stock end");
  stock->Shutdown();
}

// Each `RpcTest` case becomes three tests, one for each transport, and `TransportName` supplies
// the suffix that tells them apart. A new transport added to the list is covered by all of these
// cases.
INSTANTIATE_TEST_SUITE_P(All, RpcTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess, Transport::kInProcessInline),
                         testsupport::TransportName);

}  // namespace
}  // namespace pillar::rpc
