/*
 * Runs a git clone negotiation over HTTP and records its timings and packet counts. The GET parses
 * the reference advertisement and collects the object ids of branches and tags, and the POST asks
 * for exactly those, so the order of the two is fixed. Both requests go through one sender that
 * follows redirects, and both bodies are read through an adapter with gunzip put on top when the
 * answer is gzip-encoded. Results pile up in the object's own fields and are not reset, which is
 * why an object serves one run.
 */
#include "repository-tools/internal/git/stats/clone.h"

#include <array>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/url.h"
#include "pillar/httpclient/curl_transport.h"
#include "repository-tools/internal/git/pktline/pktline.h"
#include "repository-tools/internal/git/stats/gzip.h"

namespace repository_tools::git::stats {
namespace {

namespace http = pillar::httpclient;

constexpr std::string_view kUserAgent = "tavrin-debug";

// A response body as a plain reader, bounded by the request's context.
class BodyAdapter : public base::Reader {
 public:
  // Keeps references only, so the context and the response body must outlive the adapter.
  BodyAdapter(const base::Context& ctx, http::BodyReader& body) : ctx_(ctx), body_(body) {}
  base::IoResult Read(std::span<char> buf) override {
    // A count of 0 from the body means its end, so an empty buffer is answered here, before a read
    // of nothing could be taken for end of input.
    if (buf.empty()) return {};
    base::Result<size_t> n = body_.Read(ctx_, buf);
    if (!n) return {.err = n.error()};
    if (*n == 0) return {.err = base::kEof};
    return {.n = *n};
  }

 private:
  const base::Context& ctx_;
  http::BodyReader& body_;
};

// At most `limit` bytes of `src`; past them, reads fail.
class LimitedReader : public base::Reader {
 public:
  LimitedReader(base::Reader& src, int64_t limit) : src_(src), limit_(limit) {}
  base::IoResult Read(std::span<char> buf) override {
    // The read comes first and the total is checked after it, so a body of exactly `limit_` bytes
    // passes. The read that crosses the limit reports no bytes, and the total stays above the
    // limit, so later reads fail too.
    base::IoResult r = src_.Read(buf);
    read_ += static_cast<int64_t>(r.n);
    if (read_ > limit_) {
      exceeded_ = true;
      return {.err = base::Error("reference advertisement larger than " + std::to_string(limit_) + " bytes")};
    }
    return r;
  }
  // Lets the caller tell a crossed limit from a parse error without comparing error texts.
  bool Exceeded() const { return exceeded_; }

 private:
  base::Reader& src_;
  const int64_t limit_;
  int64_t read_ = 0;
  bool exceeded_ = false;
};

// Reads what is left of `body` and drops it, so that the connection can serve the next request.
void DrainAndClose(const base::Context& ctx, http::BodyReader& body) {
  std::array<char, 32 * 1024> sink;
  for (;;) {
    base::Result<size_t> n = body.Read(ctx, sink);
    // A read error ends the loop like the end of the body does; it is not reported, because the
    // content is being thrown away.
    if (!n || *n == 0) break;
  }
  body.Close();
}

// `location` of a redirect answer to `from`, as an absolute URL.
base::Result<base::Url> ResolveLocation(const base::Url& from, const std::string& location) {
  base::Result<base::Url> parsed = base::Url::Parse(location);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "redirect"));
  if (!parsed->scheme.empty()) return parsed;
  std::string abs;
  if (location.starts_with("//")) {
    abs = from.scheme + ":" + location;
  } else if (location.starts_with("/")) {
    abs = from.scheme + "://" + from.host + location;
  } else {
    // A relative path replaces what follows the last slash: from "/repo.git/info/refs", "other"
    // leads to "/repo.git/info/other".
    const size_t slash = from.path.rfind('/');
    abs = from.scheme + "://" + from.host + (slash == std::string::npos ? "/" : from.path.substr(0, slash + 1)) +
          location;
  }
  base::Result<base::Url> resolved = base::Url::Parse(abs);
  if (!resolved) return base::Fail(base::Wrap(resolved.error(), "redirect"));
  return resolved;
}

// Other 3xx statuses, such as 304, are not followed and go back to the caller as ordinary
// responses.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<std::string_view> BandToHuman(unsigned char band) {
  switch (band) {
    case 1:
      return "pack";
    case 2:
      return "progress";
    case 3:
      return "error";
  }
  return base::Fail("invalid band index: " + std::to_string(band));
}

const BandInfo& Post::Band(std::string_view band) const {
  // One shared zero entry, so that a reference can be returned for a band that is not in the map,
  // without inserting it.
  static const BandInfo kNone;
  auto it = multiband.find(band);
  return it == multiband.end() ? kNone : it->second;
}

Clone::Clone(std::string url, std::string user, std::string password,
             std::shared_ptr<http::RoundTripperInterface> client)
    : URL(std::move(url)), User(std::move(user)), Password(std::move(password)), client_(std::move(client)) {
  if (!client_) client_ = http::NewCurlTransport();
}

base::Result<void> Clone::Perform(const base::Context& ctx) {
  // A cancelled or expired context often shows up as some transport error; putting the context's
  // own error first gives callers the real cause. A failed GET returns here, before a POST could
  // be built from missing wants.
  if (base::Result<void> r = DoGet(ctx); !r) return base::Fail(ctx.Err().value_or(r.error()));
  if (base::Result<void> r = DoPost(ctx); !r) return base::Fail(ctx.Err().value_or(r.error()));
  return base::Ok();
}

// Returns the final response with its body still open, so closing it falls to the caller. `method`
// and `header` are taken by value because a redirect may change them on the way.
base::Result<http::Response> Clone::Send(const base::Context& ctx, std::string method, const std::string& url,
                                         http::Header header, const std::string& body) {
  base::Result<base::Url> target = base::Url::Parse(url);
  if (!target) return base::Fail(target.error());
  // Credentials are for the host the probe names; a redirect elsewhere does not get them.
  const std::string credentials_host = target->host;
  std::string auth;
  if (!User.empty()) {
    auth = "Basic " + base::Base64Encode(User + ":" + Password);
  }
  bool send_body = method == "POST";
  for (int redirects = 0;; ++redirects) {
    http::Request req;
    req.method = method;
    req.url = *target;
    req.header = header;
    // Decided anew for each hop, so a chain that returns to the first host carries the credentials
    // again.
    if (!auth.empty() && target->host == credentials_host) req.header.Set("Authorization", auth);
    if (send_body) {
      // Each hop needs a fresh body, since the previous request was moved into the transport.
      req.body = http::StringBody(body);
      req.content_length = static_cast<int64_t>(body.size());
    }
    base::Result<http::Response> resp = client_->RoundTrip(ctx, std::move(req));
    if (!resp) return resp;
    const std::string location = resp->header.Get("Location");
    if (!IsRedirect(resp->status_code) || location.empty()) return resp;
    DrainAndClose(ctx, *resp->body);
    // The counter is 0 for the first request, so up to 10 redirects are followed, 11 requests in
    // all, and an eleventh redirect answer fails.
    if (redirects == kMaxRedirects) {
      return base::Fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    // Resolved against the address that sent the redirect, which after the first hop is no longer
    // the original URL.
    base::Result<base::Url> next = ResolveLocation(*target, location);
    if (!next) return base::Fail(next.error());
    *target = std::move(*next);
    // After 301, 302 or 303 a POST goes on as a GET without a body, and the headers describing
    // that body go with it. 307 and 308 repeat the POST unchanged.
    if (resp->status_code != 307 && resp->status_code != 308 && method == "POST") {
      method = "GET";
      send_body = false;
      header.Del("Content-Type");
      header.Del("Content-Encoding");
    }
  }
}

base::Result<void> Clone::DoGet(const base::Context& ctx) {
  http::Header header;
  header.Set("User-Agent", std::string(kUserAgent));
  header.Set("Accept", "*/*");
  header.Set("Accept-Encoding", "deflate, gzip");
  header.Set("Pragma", "no-cache");
  // The clock starts before `Send`, so time spent on redirects is part of every duration measured
  // from here.
  get.start = std::chrono::steady_clock::now();
  base::Result<http::Response> resp = Send(ctx, "GET", URL + "/info/refs?service=git-upload-pack", header, "");
  if (!resp) return base::Fail(resp.error());
  // Past a bound the rest may have no end: the body is then closed as it stands.
  bool too_large = false;
  // Runs on every return below and reads `too_large` only then, so the flag can still be set after
  // a failed parse.
  auto drain = base::ScopeGuard([&] {
    if (too_large) {
      resp->body->Close();
    } else {
      DrainAndClose(ctx, *resp->body);
    }
  });
  if (resp->status_code < 200 || resp->status_code > 399) {
    return base::Fail("git http get: unexpected http status: " + std::to_string(resp->status_code));
  }
  get.response_header = std::chrono::steady_clock::now() - get.start;
  get.http_status = resp->status_code;

  BodyAdapter raw(ctx, *resp->body);
  base::Reader* body = &raw;
  std::unique_ptr<base::Reader> gunzip;
  if (resp->header.Get("Content-Encoding") == "gzip") {
    gunzip = NewGunzipReader(raw);
    body = gunzip.get();
  }
  // Placed after decompression, so the bound applies to what the parser receives and a small gzip
  // body cannot expand past it.
  LimitedReader limited(*body, max_advertisement_bytes);
  if (base::Result<void> parsed = get.Parse(limited, max_advertised_refs); !parsed) {
    // Both bounds count as too large. Any other parse error leaves the flag false, and the rest of
    // the body is drained.
    too_large = limited.Exceeded() || get.discovery.Refs.size() >= max_advertised_refs;
    return parsed;
  }
  for (const agent_server::tavrin::Reference& ref : get.discovery.Refs) {
    // Names outside these two prefixes, such as HEAD, are not asked for. Ids are not deduplicated:
    // two branches on one commit give two wants.
    if (ref.Name.starts_with("refs/heads/") || ref.Name.starts_with("refs/tags/")) wants_.push_back(ref.Oid);
  }
  return base::Ok();
}

base::Result<std::string> Clone::BuildPostBody(const std::vector<std::string>& wants) {
  class StringWriter : public base::Writer {
   public:
    base::IoResult Write(std::span<const char> data) override {
      out.append(data.data(), data.size());
      return {.n = data.size()};
    }
    std::string out;
  } w;
  for (size_t i = 0; i < wants.size(); ++i) {
    std::string line = "want " + wants[i];
    // Capabilities go on the first want line only, so with no wants none are sent and the body is
    // just "00000009done\n".
    if (i == 0) line += " " + std::string(kUploadPackCapabilities);
    line += "\n";
    if (base::IoResult r = pktline::WriteString(w, line); r.err) return base::Fail(*r.err);
  }
  // Appended raw, because writing an empty text with `WriteString` would give "0004", a different
  // packet.
  w.out.append(pktline::kFlush);
  if (base::IoResult r = pktline::WriteString(w, "done\n"); r.err) return base::Fail(*r.err);
  return Gzip(w.out);
}

base::Result<void> Clone::DoPost(const base::Context& ctx) {
  // Built before the clock starts, so compressing the request is not measured.
  base::Result<std::string> body = BuildPostBody(wants_);
  if (!body) return base::Fail(body.error());
  http::Header header;
  header.Set("User-Agent", std::string(kUserAgent));
  header.Set("Content-Type", "application/x-git-upload-pack-request");
  header.Set("Accept", "application/x-git-upload-pack-result");
  header.Set("Content-Encoding", "gzip");
  // What a client does on its own: ask for a compressed answer and decompress it before it is read.
  header.Set("Accept-Encoding", "gzip");
  post.start = std::chrono::steady_clock::now();
  base::Result<http::Response> resp = Send(ctx, "POST", URL + "/git-upload-pack", header, *body);
  if (!resp) return base::Fail(resp.error());
  // Closed without draining, as this object sends nothing after the POST.
  auto close = base::ScopeGuard([&] { resp->body->Close(); });
  if (resp->status_code < 200 || resp->status_code > 399) {
    return base::Fail("git http post: unexpected http status: " + std::to_string(resp->status_code));
  }
  post.response_header = std::chrono::steady_clock::now() - post.start;
  post.http_status = resp->status_code;
  post.multiband = {{"pack", {}}, {"progress", {}}, {"error", {}}};

  BodyAdapter raw(ctx, *resp->body);
  base::Reader* reader = &raw;
  std::unique_ptr<base::Reader> gunzip;
  if (resp->header.Get("Content-Encoding") == "gzip") {
    gunzip = NewGunzipReader(raw);
    reader = gunzip.get();
  }
  pktline::Scanner scanner(*reader, pktline::kMaxWrittenPktSize);
  bool seen_flush = false;
  while (scanner.Scan()) {
    const std::string_view pkt = scanner.Packet();
    // Checked before the counters change, so a packet after the flush is never counted.
    if (seen_flush) return base::Fail("received extra packet after flush");
    if (pkt.size() > post.largest_packet_size) post.largest_packet_size = pkt.size();
    // `packets` doubles as the marker for the first packet, so it must be raised only at the end
    // of the loop body.
    if (post.packets == 0) {
      if (pkt.size() != 8 || pktline::Data(pkt) != "NAK\n") {
        return base::Fail("expected NAK, got " + base::Quote(pktline::Data(pkt)));
      }
      post.nak = std::chrono::steady_clock::now() - post.start;
    } else if (pktline::IsFlush(pkt)) {
      seen_flush = true;
    } else if (pkt.size() == 4) {
      return base::Fail("empty packet in PACK data");
    } else {
      base::Result<std::string_view> band = BandToHuman(static_cast<unsigned char>(pkt[4]));
      if (!band) return base::Fail(band.error());
      BandInfo& info = post.multiband[std::string(*band)];
      if (info.packets == 0) info.first_packet = std::chrono::steady_clock::now() - post.start;
      // Takes off 4 length digits and the band byte: a packet of 1000 bytes adds 995.
      info.size += static_cast<int64_t>(pkt.size()) - 5;
      ++info.packets;
    }
    ++post.packets;
  }
  // Asked before the flush check, so a response cut inside a packet reports that packet and not
  // merely the missing flush.
  if (scanner.Err()) return base::Fail(*scanner.Err());
  if (!seen_flush) return base::Fail("POST response did not end in flush");
  post.response_body = std::chrono::steady_clock::now() - post.start;
  return base::Ok();
}

}  // namespace repository_tools::git::stats
