#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "echotest/echo.grpc.pb.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "tests/support/grpc_server.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kUnary[] = "/echotest.Echo/Unary";
constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr char kServerStream[] = "/echotest.Echo/ServerStream";

const base::ContextKey<std::string> kTagKey("test.tag");

// A handler that echoes every request until the client half-closes.
base::Result<void> EchoBidi(ServerStream& stream) {
  for (;;) {
    EchoRequest req;
    if (auto r = stream.Recv(req); !r) {
      if (base::Is(r.error(), kEOF)) return base::Ok();
      return r;
    }
    EchoResponse resp;
    resp.set_text(req.text());
    resp.set_number(req.number());
    if (auto r = stream.Send(resp); !r) return r;
  }
}

void RegisterEcho(Server& server) {
  server.HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context&, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        if (req.text() == "fail") return std::unexpected(NewStatusError(base::StatusCode::kNotFound, "nothing here"));
        resp.set_text("echo: " + req.text());
        return base::Ok();
      });
  server.Handle(kBidi, EchoBidi);
}

enum class Transport { kTcp, kInProcess };

class RpcTest : public ::testing::TestWithParam<Transport> {
 protected:
  ClientConn Conn(testsupport::GrpcTestServer& server, ClientOptions options = {}) {
    return GetParam() == Transport::kTcp ? server.TcpConn(std::move(options))
                                         : server.InProcessConn(std::move(options));
  }
};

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
    EchoRequest req;
    req.set_number(i);
    ASSERT_TRUE(stream->Send(req));
    EchoResponse resp;
    ASSERT_TRUE(stream->Recv(resp));
    EXPECT_EQ(resp.number(), i);
  }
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

  auto r = conn.Invoke(base::Context::Background(), "/echotest.Echo/Missing", req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kUnimplemented);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unimplemented desc = unknown method Missing for service echotest.Echo");

  r = conn.Invoke(base::Context::Background(), "/other.Service/M", req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unimplemented desc = unknown service other.Service");
}

TEST_P(RpcTest, MiddlewareRunsInOrderAndFinishHooksUnwind) {
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  };
  ServerOptions options;
  for (std::string name : {"a", "b", "c"}) {
    options.middleware.push_back([&, name](ServerStream& stream) -> base::Result<void> {
      record("start " + name);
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
  std::lock_guard l(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b", "start c", "handler", "finish c 10",
                                              "finish b 10", "finish a 10"}));
}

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

TEST_P(RpcTest, RecvHookFailsThatReceiveOnly) {
  ServerOptions options;
  options.middleware.push_back([](ServerStream& stream) -> base::Result<void> {
    stream.AddRecvHook([](const google::protobuf::Message& msg) -> base::Result<void> {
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
  handler_waiting.wait();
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

TEST_P(RpcTest, ClientDeadlineReachesTheServer) {
  testsupport::GrpcTestServer server;
  std::promise<bool> had_deadline;
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    had_deadline.set_value(stream.Context().Deadline().has_value());
    EchoRequest req;
    return stream.Recv(req);
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto stream = conn.NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(had_deadline.get_future().get());
  cancel();
}

TEST_P(RpcTest, ReplacedContextEndingWakesBlockedOperations) {
  auto [aux, end_aux] = base::WithCancel(base::Context::Background());
  ServerOptions options;
  options.middleware.push_back([aux = aux](ServerStream& stream) -> base::Result<void> {
    auto [child, cancel] = base::WithCancel(stream.Context());
    auto reg = std::make_shared<base::DoneRegistration>(aux.OnDone(cancel));
    stream.SetContext(child);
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
  waiting.wait();
  end_aux();
  auto fut = recv_result.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EchoResponse resp;
  auto cr = stream->Recv(resp);
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().Code(), base::StatusCode::kUnavailable);
}

TEST_P(RpcTest, AsyncHandlerFinishesFromAnotherThreadWhileAReadIsPending) {
  testsupport::GrpcTestServer server;
  std::mutex mu;
  std::vector<ServerStream> parked;
  std::latch parked_one(1);
  server.server().HandleAsync(kBidi, [&](ServerStream stream) {
    // Leave a read pending, as a parked tunnel does.
    auto req = std::make_shared<EchoRequest>();
    stream.RecvAsync(req.get(), [req](base::Result<void>) {});
    std::lock_guard l(mu);
    parked.push_back(std::move(stream));
    parked_one.count_down();
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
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
  auto header = stream->Header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Get("x-seen"), (std::vector<std::string>{"a", "b"}));
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kEOF));
  EXPECT_EQ(stream->Trailer().Get("x-trailer"), (std::vector<std::string>{"t1", "t2"}));
}

INSTANTIATE_TEST_SUITE_P(All, RpcTest, ::testing::Values(Transport::kTcp, Transport::kInProcess),
                         [](const auto& info) { return info.param == Transport::kTcp ? "Tcp" : "InProcess"; });

}  // namespace
}  // namespace pillar::rpc
