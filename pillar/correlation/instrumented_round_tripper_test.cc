#include "pillar/correlation/instrumented_round_tripper.h"

#include <gtest/gtest.h>

#include "pillar/correlation/context.h"
#include "pillar/httpclient/curl_transport.h"
#include "tests/support/http_server.h"

namespace pillar::correlation {
namespace {

TEST(InstrumentedRoundTripperTest, HeadersOverARealRequest) {
  struct Case {
    std::string_view name;
    std::string correlation_id;
    std::vector<InstrumentedRoundTripperOption> options;
    std::vector<std::pair<std::string, std::string>> preset;  // headers the caller set
    std::vector<std::string> want_request_id;
    std::vector<std::string> want_client_name;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {}, {}, {}, {}},
      {"id_only", "01HXYZ", {}, {}, {"01HXYZ"}, {}},
      {"name_only", "", {WithClientName("varnel-ostrel")}, {}, {}, {"varnel-ostrel"}},
      {"both", "abc", {WithClientName("tool")}, {}, {"abc"}, {"tool"}},
      {"last_option_wins", "", {WithClientName("a"), WithClientName("b")}, {}, {}, {"b"}},
      {"replaces",
       "new",
       {WithClientName("me")},
       {{"X-Request-ID", "old1"}, {"X-Request-ID", "old2"}, {"X-Varnel-Client-Name", "other"}},
       {"new"},
       {"me"}},
      {"keeps_when_absent", "", {}, {{"X-Request-ID", "callers"}}, {"callers"}, {}},
  };
  testsupport::HttpServer server;
  auto curl = httpclient::NewCurlTransport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = NewInstrumentedRoundTripper(curl, c.options);
    base::Context ctx = base::Context::Background();
    if (!c.correlation_id.empty()) ctx = ContextWithCorrelation(ctx, c.correlation_id);
    httpclient::Request req;
    req.url = *base::Url::Parse(server.Url() + "/x");
    for (const auto& [k, v] : c.preset) req.header.Add(k, v);
    size_t before = server.Requests().size();
    auto res = rt->RoundTrip(ctx, std::move(req));
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    res->body->Close();
    ASSERT_EQ(server.Requests().size(), before + 1);
    const testsupport::HttpRequest got = server.Requests().back();
    EXPECT_EQ(got.HeaderValues("X-Request-ID"), c.want_request_id);
    EXPECT_EQ(got.HeaderValues("X-Varnel-Client-Name"), c.want_client_name);
  }
}

}  // namespace
}  // namespace pillar::correlation
