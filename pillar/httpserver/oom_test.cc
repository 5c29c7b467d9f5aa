// The HTTP server out of memory. A binary of its own: it replaces the program's allocator.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "pillar/httpserver/server.h"
#include "tests/support/failing_allocator.h"

namespace pillar::httpserver {
namespace {

using namespace std::chrono_literals;

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Fetched {
  CURLcode code = CURLE_OK;
  std::string body;
};

Fetched Get(const std::string& url) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  f.code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return f;
}

// A detached answer written from a thread of another layer (an RPC stream's), which must never see an
// exception: memory running out there fails that write and cuts that answer alone, and the server serves
// the next request.
TEST(OutOfMemoryTest, AWriteFromAnotherThreadThatFindsNoMemoryCutsOnlyItsAnswer) {
  std::jthread writer;
  std::promise<std::string> failure;
  Server server([&](ResponseWriter& w, Request& r) {
    if (r.RawPath() != "/large") {
      (void)w.Write("served");
      return;
    }
    auto end = w.Detach();
    writer = std::jthread([&w, &failure, end = std::move(end)]() mutable {
      const std::string piece(64 << 10, 'x');
      // Every allocation of 16 KiB or more fails on this thread: the writer's room for the piece among them.
      fail_allocations_from = 16 << 10;
      base::Result<ResponseWriter::Queued> r = ResponseWriter::Queued::kNow;
      try {
        r = w.WriteNoWait(piece, [](base::Result<void>) {});
      } catch (...) {
        fail_allocations_from = 0;
        failure.set_value("an exception escaped the write");
        end();
        return;
      }
      fail_allocations_from = 0;
      failure.set_value(r ? "the write succeeded" : r.error().Text());
      end();
    });
  });
  auto listener = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  auto serving = std::async(std::launch::async, [&] { return server.Serve(*listener); });
  const std::string base = "http://" + listener->Address();

  const Fetched cut = Get(base + "/large");
  EXPECT_EQ(failure.get_future().get(), "http: out of memory while writing the answer");
  EXPECT_NE(cut.code, CURLE_OK) << "a cut answer arrived whole";
  const Fetched next = Get(base + "/next");
  EXPECT_EQ(next.code, CURLE_OK) << curl_easy_strerror(next.code);
  EXPECT_EQ(next.body, "served");

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  if (!server.Shutdown(ctx)) server.Close();
  cancel();
  serving.wait();
}

}  // namespace
}  // namespace pillar::httpserver
