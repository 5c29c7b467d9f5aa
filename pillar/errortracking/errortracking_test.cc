#include "pillar/errortracking/errortracking.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pillar/correlation/context.h"
#include "tests/support/http_server.h"

namespace pillar::errortracking {
namespace {

TEST(DsnTest, Parse) {
  struct Case {
    std::string_view in;
    std::string_view want_error;  // "" for success
    std::string_view want_store_url;
    std::string_view want_key, want_secret;
  };
  const Case kCases[] = {
      {"https://abc@o1.ingest.example.com/42", "", "https://o1.ingest.example.com/api/42/store/", "abc", ""},
      {"http://abc:def@127.0.0.1:9000/prefix/more/7", "", "http://127.0.0.1:9000/prefix/more/api/7/store/", "abc",
       "def"},
      {"http://abc@[::1]:9000/7/", "", "http://[::1]:9000/api/7/store/", "abc", ""},
      {"ftp://abc@h/1", "invalid DSN: unsupported scheme \"ftp\"", "", "", ""},
      {"https://h/1", "invalid DSN: missing public key", "", "", ""},
      {"https://:secret@h/1", "invalid DSN: missing public key", "", "", ""},
      {"https://abc@/1", "invalid DSN: missing host", "", "", ""},
      {"https://abc@h", "invalid DSN: missing project ID", "", "", ""},
      {"https://abc@h/", "invalid DSN: missing project ID", "", "", ""},
      {"https://abc@h/p/x1", "invalid DSN: invalid project ID \"x1\"", "", "", ""},
      {"::not a url", "invalid DSN: parse \"<invalid URL>\": missing protocol scheme", "", "", ""},
      {"https://key:secret@h:port/1", "invalid DSN: parse \"<invalid URL>\": invalid port \":port\" after host", "",
       "", ""},
      {"https://key:se%zzcret@h/1", "invalid DSN: parse \"<invalid URL>\": invalid URL escape \"%zz\"", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = Dsn::Parse(c.in);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->StoreUrl(), c.want_store_url);
    EXPECT_EQ(got->public_key, c.want_key);
    EXPECT_EQ(got->secret_key, c.want_secret);
  }
}

TEST(TrackerTest, NewTrackerFailsOnABadDsnAndIsQuietWithoutOne) {
  auto bad = NewTracker({WithSentryDSN("https://h/1")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid DSN: missing public key");
  auto none = NewTracker({WithVersion("v")});
  ASSERT_TRUE(none.has_value());
  (*none)->Capture(base::Error("nowhere"));
}

TEST(TrackerTest, EventsArriveAtTheReceiver) {
  testsupport::HttpServer server;
  const std::string dsn = "http://public:secret@127.0.0.1:" + std::to_string(server.Port()) + "/sub/9";
  {
    auto tracker = NewTracker({WithSentryDSN("ignored"), WithSentryDSN(dsn), WithVersion("varnel-ostrel/v1/abc"),
                               WithSentryEnvironment("production")});
    ASSERT_TRUE(tracker.has_value()) << tracker.error().Text();
    base::Context ctx = correlation::ContextWithCorrelation(base::Context::Background(), "01HCORRELATION");
    (*tracker)->Capture(base::Wrap(base::Error("boom"), "poll"), {WithContext(ctx)});
    ASSERT_TRUE(server.WaitForRequests(1));
    (*tracker)->Capture(base::Error("second"), {WithContext(base::Context::Background())});
    ASSERT_TRUE(server.WaitForRequests(2));
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);

  const testsupport::HttpRequest first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/sub/api/9/store/");
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string auth = first.Header("X-Sentry-Auth");
  EXPECT_TRUE(auth.starts_with("Sentry sentry_version=7, ")) << auth;
  EXPECT_NE(auth.find("sentry_key=public"), std::string::npos) << auth;
  EXPECT_NE(auth.find("sentry_secret=secret"), std::string::npos) << auth;

  auto event = nlohmann::json::parse(first.body);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "varnel-ostrel/v1/abc");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"], nlohmann::json({{"varnel.CorrelationID", "01HCORRELATION"}}));
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  EXPECT_EQ(event["exception"]["values"][0]["value"], "poll: boom");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "base::Error");

  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_TRUE(second["tags"].empty()) << second["tags"];
  EXPECT_EQ(second["exception"]["values"][0]["value"], "second");
  EXPECT_NE(second["event_id"], event["event_id"]);
}

TEST(TrackerTest, DeliveryFailuresStayInside) {
  testsupport::HttpServer failing(
      [](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) { w.SetStatus(500); });
  auto tracker = NewTracker({WithSentryDSN("http://k@127.0.0.1:" + std::to_string(failing.Port()) + "/1")});
  ASSERT_TRUE(tracker.has_value());
  for (int i = 0; i < 3; ++i) (*tracker)->Capture(base::Error("x"));
  ASSERT_TRUE(failing.WaitForRequests(3));
  // A closed port: capturing still returns at once and the tracker still shuts down.
  auto unreachable = NewTracker({WithSentryDSN("http://k@127.0.0.1:1/1")});
  ASSERT_TRUE(unreachable.has_value());
  (*unreachable)->Capture(base::Error("y"));
}

TEST(TrackerTest, CaptureFromManyThreads) {
  testsupport::HttpServer server;
  auto tracker = NewTracker({WithSentryDSN("http://k@127.0.0.1:" + std::to_string(server.Port()) + "/1")});
  ASSERT_TRUE(tracker.has_value());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::string text = "t";
        text += std::to_string(t);
        (*tracker)->Capture(base::Error(std::move(text)));
      });
    }
  }
  ASSERT_TRUE(server.WaitForRequests(4));
  std::set<std::string> values;
  for (const auto& r : server.Requests()) {
    values.insert(nlohmann::json::parse(r.body)["exception"]["values"][0]["value"].get<std::string>());
  }
  EXPECT_EQ(values, (std::set<std::string>{"t0", "t1", "t2", "t3"}));
}

}  // namespace
}  // namespace pillar::errortracking
