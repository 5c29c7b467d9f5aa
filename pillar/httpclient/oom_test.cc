// The HTTP client out of memory. A binary of its own: it replaces the program's allocator.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/scope_guard.h"
#include "pillar/httpclient/curl_transport.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/http_server.h"

namespace pillar::httpclient {
namespace {

using namespace std::chrono_literals;

// An answer that a transfer driven on its caller's thread has no memory to take in: the reader is told why
// and the transfer ends, nothing is thrown through libcurl, and the transport serves the next request.
TEST(OutOfMemoryTest, AnAnswerWithoutMemoryToTakeItInFailsItsReaderAlone) {
  const std::string answer(4 * 1024 * 1024, 'a');
  // The answer's first byte comes with its head; the rest only once the client has the head, so that the
  // turn that brought the head took in no more than that byte, however the threads are scheduled.
  std::atomic<bool> go{false};
  std::atomic<size_t> written{0};
  testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    if (r.target == "/small") {
      w.Write("small");
      return;
    }
    if (!w.Write(std::string_view(answer).substr(0, 1))) return;
    while (!go.load()) std::this_thread::sleep_for(1ms);
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 1; at < answer.size(); at += kPiece) {
      const std::string_view piece = std::string_view(answer).substr(at, kPiece);
      if (!w.Write(piece)) return;
      written.fetch_add(piece.size());
    }
  });
  // A test that ends early lets the handler go on too, so that the server can stop.
  base::ScopeGuard release([&go] { go.store(true); });
  auto transport = NewCurlTransport(CurlTransportOptions{.transfer_on_caller = true});
  auto url = base::Url::Parse(server.Url() + "/large");
  ASSERT_TRUE(url.has_value());
  auto res = transport->RoundTrip(base::Context::Background(), Request{.url = *url});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  go.store(true);
  // The connection's buffers fill while nothing reads, so that the next turn brings more than one piece.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       written.load() < 128 * 1024 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  std::array<char, 1024> buf;
  base::Result<size_t> n = size_t{1};
  size_t got = 0;
  {
    // This thread takes the answer in: from here on it has no memory for a block of 20 KiB or more.
    fail_allocations_from = 20 * 1024;
    while (n && *n > 0) {
      n = res->body->Read(base::Context::Background(), buf);
      if (n) got += *n;
    }
    fail_allocations_from = 0;
  }
  ASSERT_FALSE(n.has_value()) << got << " bytes read";
  EXPECT_NE(n.error().Text().find("out of memory"), std::string::npos) << n.error().Text();
  EXPECT_LT(got, answer.size());
  res->body->Close();

  auto small_url = base::Url::Parse(server.Url() + "/small");
  ASSERT_TRUE(small_url.has_value());
  auto again = transport->RoundTrip(base::Context::Background(), Request{.url = *small_url});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto body = ReadAll(base::Context::Background(), *again->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "small");
}

}  // namespace
}  // namespace pillar::httpclient
