/*
 * Sends one HTTP request through the given transport and gathers the answer in memory, returning
 * any status as an answer for the caller to judge, and a bad URL, a transport or read failure or
 * an oversized body as an error.
 */
#include <array>

#include "pillar/profiler/http_call_internal.h"

namespace pillar::profiler {

base::Result<HttpAnswer> HttpCall(const base::Context& ctx, httpclient::RoundTripperInterface& transport,
                                  std::string method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string body) {
  constexpr size_t kMaxAnswerBytes = 1 << 20;
  base::Result<base::Url> parsed = base::Url::Parse(url);
  if (!parsed) return base::Fail(parsed.error());
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(*parsed);
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  if (!body.empty() || req.method != "GET") {
    // Taken before `body` is moved away below. A POST with an empty body still announces length 0.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = httpclient::StringBody(std::move(body));
  }
  base::Result<httpclient::Response> res = transport.RoundTrip(ctx, std::move(req));
  if (!res) return base::Fail(res.error());
  HttpAnswer answer{.status = res->status_code};
  std::array<char, 16384> buf;
  for (;;) {
    base::Result<size_t> n = res->body->Read(ctx, buf);
    if (!n) return base::Fail(base::Wrap(n.error(), "read the answer"));
    if (*n == 0) return answer;
    // Checked before appending, so the body never passes the limit; exactly 1048576 bytes are
    // still accepted.
    if (answer.body.size() + *n > kMaxAnswerBytes) return base::Fail("the answer is larger than 1 MiB");
    answer.body.append(buf.data(), *n);
  }
}

}  // namespace pillar::profiler
