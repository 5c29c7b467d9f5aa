#include "pillar/grpccorrelation/grpccorrelation.h"

#include <gtest/gtest.h>

#include "echotest/echo.pb.h"
#include "pillar/correlation/context.h"
#include "pillar/rpc/metadata.h"
#include "tests/support/grpc_server.h"

namespace pillar::grpccorrelation {
namespace {

using echotest::EchoRequest;
using echotest::EchoResponse;

// What the handler saw: the correlation ID, the client name and the raw incoming values.
struct Seen {
  std::string id;
  std::string client_name;
  std::vector<std::string> wire_ids;
  std::vector<std::string> wire_names;
};

Seen Decode(const EchoResponse& resp) {
  Seen s;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : resp.text()) {
    if (c == '|') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  s.id = parts.at(0);
  s.client_name = parts.at(1);
  for (int i = 0; i < resp.number(); ++i) s.wire_ids.push_back(parts.at(2 + static_cast<size_t>(i)));
  for (size_t i = 2 + static_cast<size_t>(resp.number()); i < parts.size(); ++i) {
    if (!parts[i].empty()) s.wire_names.push_back(parts[i]);
  }
  return s;
}

void Encode(const base::Context& ctx, EchoResponse& resp) {
  std::string text = correlation::ExtractFromContext(ctx) + "|" + correlation::ExtractClientNameFromContext(ctx);
  const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
  std::vector<std::string> ids = md ? md->Get("x-varnel-correlation-id") : std::vector<std::string>{};
  std::vector<std::string> names = md ? md->Get("x-varnel-client-name") : std::vector<std::string>{};
  for (const auto& id : ids) text += "|" + id;
  text += "|";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? "|" : "") + names[i];
  resp.set_text(text);
  resp.set_number(static_cast<int64_t>(ids.size()));
}

class CorrelationOverGrpcTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<ServerCorrelationInterceptorOption> opts;
    if (!GetParam()) opts.push_back(WithoutPropagation());
    server_ = std::make_unique<testsupport::GrpcTestServer>(
        rpc::ServerOptions{.middleware = {UnaryServerCorrelationInterceptor(opts)}});
    server_->server().HandleUnary<EchoRequest, EchoResponse>(
        "/echotest.Echo/Unary", [](const base::Context& ctx, const EchoRequest&, EchoResponse& resp) {
          Encode(ctx, resp);
          return base::Ok();
        });
    server_->server().Handle("/echotest.Echo/Bidi", [](rpc::ServerStream& stream) -> base::Result<void> {
      EchoRequest req;
      if (auto r = stream.Recv(req); !r) return r;
      EchoResponse resp;
      Encode(stream.Context(), resp);
      return stream.Send(resp);
    });
    server_->Start();
  }

  std::unique_ptr<testsupport::GrpcTestServer> server_;
};

TEST_P(CorrelationOverGrpcTest, Unary) {
  const bool propagate = GetParam();
  struct Case {
    std::string_view name;
    std::string id;                                          // in the client's context
    std::string client_name;                                 // of the client middleware
    std::vector<std::pair<std::string, std::string>> extra;  // outgoing metadata set by the caller
    std::string want_id;                                     // "" for a new one
    std::string want_client_name;
    std::vector<std::string> want_wire_ids;
  };
  const std::vector<Case> cases = {
      {"id_and_name", "abc", "varnel-ostrel", {}, propagate ? "abc" : "", "varnel-ostrel", {"abc"}},
      {"nothing", "", "", {}, "", "", {}},
      {"name_only", "", "tool", {}, "", "tool", {}},
      {"empty_incoming_id", "", "", {{"x-varnel-correlation-id", ""}}, "", "", {""}},
      {"appended_twice",
       "abc",
       "",
       {{"X-Varnel-Correlation-ID", "first"}},
       propagate ? "first" : "",
       "",
       {"first", "abc"}},
      {"empty_client_name_adopted", "", "", {{"x-varnel-client-name", ""}}, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ClientCorrelationInterceptorOption> opts;
    if (!c.client_name.empty()) opts.push_back(WithClientName(c.client_name));
    rpc::ClientConn conn =
        server_->TcpConn(rpc::ClientOptions{.middleware = {UnaryClientCorrelationInterceptor(opts)}});
    base::Context ctx = base::Context::Background();
    if (!c.id.empty()) ctx = correlation::ContextWithCorrelation(ctx, c.id);
    for (const auto& [k, v] : c.extra) ctx = rpc::AppendToOutgoingMetadata(ctx, k, v);
    EchoRequest req;
    EchoResponse resp;
    auto r = conn.Invoke(ctx, "/echotest.Echo/Unary", req, resp);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    Seen seen = Decode(resp);
    if (c.want_id.empty()) {
      EXPECT_EQ(seen.id.size(), 26u) << seen.id;
      EXPECT_NE(seen.id, c.id);
    } else {
      EXPECT_EQ(seen.id, c.want_id);
    }
    EXPECT_EQ(seen.client_name, c.want_client_name);
    EXPECT_EQ(seen.wire_ids, c.want_wire_ids);
  }
}

TEST_P(CorrelationOverGrpcTest, Stream) {
  rpc::ClientConn conn = server_->TcpConn(
      rpc::ClientOptions{.middleware = {StreamClientCorrelationInterceptor({WithClientName("varnel-ostrel")})}});
  auto stream =
      conn.NewStream(correlation::ContextWithCorrelation(base::Context::Background(), "sid"), "/echotest.Echo/Bidi");
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  ASSERT_TRUE(stream->Send(EchoRequest()).has_value());
  EchoResponse resp;
  ASSERT_TRUE(stream->Recv(resp).has_value());
  Seen seen = Decode(resp);
  if (GetParam()) {
    EXPECT_EQ(seen.id, "sid");
  } else {
    EXPECT_NE(seen.id, "sid");
    EXPECT_EQ(seen.id.size(), 26u);
  }
  EXPECT_EQ(seen.client_name, "varnel-ostrel");
}

INSTANTIATE_TEST_SUITE_P(All, CorrelationOverGrpcTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Propagate" : "WithoutPropagation"; });

TEST(ExtractFromContextTest, NoIncomingMetadata) {
  base::Context ctx = ExtractFromContext(base::Context::Background(), true);
  EXPECT_EQ(correlation::ExtractFromContext(ctx).size(), 26u);
  EXPECT_EQ(correlation::ExtractClientNameFromContext(ctx), "");
}

TEST(AppendToOutgoingContextTest, NothingToAdd) {
  base::Context ctx = AppendToOutgoingContext(base::Context::Background(), "");
  EXPECT_EQ(rpc::OutgoingMetadata(ctx), nullptr);
}

}  // namespace
}  // namespace pillar::grpccorrelation
