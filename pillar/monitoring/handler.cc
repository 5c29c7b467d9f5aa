/*
 * Routes requests by path and answers metrics scrapes. A path goes through `Find`, which yields a
 * route, a redirect or nothing, and the handler turns the last two into a 301 or a 404. A scrape
 * is gathered, serialized, compressed if the client takes it, counted and then written, in that
 * order. The scrape counters sit in the registry from `New` until the destructor, so when the
 * gatherer reads that same registry, a scrape reports on the earlier ones.
 */
#include "pillar/monitoring/handler.h"

#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "base/scope_guard.h"
#include "base/strings.h"

namespace pillar::monitoring {
namespace {

// The version is that of the Prometheus text format, which scrapers read to choose a parser.
constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

// Whether the client takes a gzip answer: "gzip" among the Accept-Encoding codings, without q=0.
bool AcceptsGzip(const httpserver::Header& header) {
  // The codings may be spread over several header lines, and each line may list several between
  // commas.
  const std::vector<std::string>* values = header.Values("Accept-Encoding");
  if (values == nullptr) return false;
  for (const std::string& value : *values) {
    size_t start = 0;
    // Setting `start` past the size ends the loop after the last part. For "br, gzip;q=0.5" the
    // first part is "br" and is skipped; the second is trimmed to "gzip" with the parameters
    // ";q=0.5", which accepts.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view part = std::string_view(value).substr(start, comma == std::string::npos ? comma : comma - start);
      start = comma == std::string::npos ? value.size() + 1 : comma + 1;
      std::string_view coding = part.substr(0, part.find(';'));
      while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
      while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
      if (coding != "gzip") continue;
      // Without parameters `find` gives npos, and `substr` would throw on it; the minimum turns
      // that into an empty view.
      std::string_view params = part.substr(std::min(part.size(), part.find(';')));
      std::string compact;
      for (char c : params) {
        if (c != ' ') compact.push_back(c);
      }
      // Spaces are gone by now, so "; q=0" matches as well. HTTP allows a weight up to three
      // decimals, hence the four spellings of zero.
      if (compact == ";q=0" || compact == ";q=0.0" || compact == ";q=0.00" || compact == ";q=0.000") return false;
      return true;
    }
  }
  return false;
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: init failed");
  }
  // Set up only after a successful init, so the stream is freed on every later return, the failing
  // one included.
  base::ScopeGuard end([&zs] { deflateEnd(&zs); });
  // The bound covers the worst case for this input size, so one call with Z_FINISH can do all the
  // work and anything but Z_STREAM_END is a failure. The surplus is cut off afterwards.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return base::Fail("gzip: deflate failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace

const Router::Route* Router::Find(std::string_view path, bool* redirect) const {
  *redirect = false;
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // Without this check an unset prefix would match every path, as every string starts with the
  // empty one, and an empty route would be returned.
  if (!prefix_.first.empty()) {
    if (path.starts_with(prefix_.first)) return &prefix_.second;
    // With the prefix "/debug/pprof/", only "/debug/pprof" is one character shorter and also its
    // beginning.
    if (path.size() + 1 == prefix_.first.size() && prefix_.first.starts_with(path)) *redirect = true;
  }
  return nullptr;
}

httpserver::Handler RouterHandler(const Router& router) {
  return [&router](httpserver::ResponseWriter& w, httpserver::Request& r) {
    bool redirect = false;
    const Router::Route* route = router.Find(r.RawPath(), &redirect);
    // Has to come before the null check: `Find` returns no route for a redirect either, and the
    // client would get a 404.
    if (redirect) {
      w.Header().Set("Location", router.Prefix());
      w.WriteHeader(301);
      return;
    }
    if (route == nullptr) return httpserver::NotFound(w, r);
    (*route)(w, r);
  };
}

MetricsHandler::MetricsHandler(prometheus::Collectable& gatherer, std::chrono::nanoseconds timeout)
    : gatherer_(gatherer),
      timeout_(timeout),
      requests_(std::make_shared<metrics::CounterVec>(
          "promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.")),
      in_flight_(std::make_shared<metrics::GaugeVec>(
          "promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.")) {}

base::Result<std::unique_ptr<MetricsHandler>> MetricsHandler::New(prometheus::Collectable& gatherer,
                                                                  metrics::Registry& registerer,
                                                                  std::chrono::nanoseconds timeout) {
  // The constructor is private, so `std::make_unique` cannot be used.
  std::unique_ptr<MetricsHandler> h(new MetricsHandler(gatherer, timeout));
  auto unregister = metrics::Register(registerer, {h->requests_, h->in_flight_});
  if (!unregister) return base::Fail(unregister.error());
  h->unregister_ = std::move(*unregister);
  // The series exist before the first scrape, as a scraper expects of them.
  h->in_flight_->Family().Add({});
  return h;
}

MetricsHandler::~MetricsHandler() {
  // Empty when `New` failed to register: the handler is then destroyed before a function was
  // stored.
  if (unregister_) unregister_();
}

void MetricsHandler::Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Raised before gathering, so a scrape that reads this gauge counts itself.
  prometheus::Gauge& in_flight = in_flight_->Family().Add({});
  in_flight.Increment();
  base::ScopeGuard done([&in_flight] { in_flight.Decrement(); });
  const auto start = std::chrono::steady_clock::now();
  std::string text = prometheus::TextSerializer().Serialize(gatherer_.Collect());
  int status = 200;
  // The time is checked once the gathering is over: a slow one is not interrupted, its text is
  // replaced by the message.
  if (timeout_.count() > 0 && std::chrono::steady_clock::now() - start > timeout_) {
    status = 503;
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    text = "Exceeded configured timeout of " + base::FormatDuration(timeout_) + ".\n";
  } else {
    w.Header().Set("Content-Type", kTextFormat);
    if (AcceptsGzip(r.header)) {
      // The encoding header is set only after compression succeeded; if it fails, the plain text
      // is sent.
      if (auto compressed = Gzip(text)) {
        w.Header().Set("Content-Encoding", "gzip");
        text = std::move(*compressed);
      }
    }
    // Added to the plain answer too, so that a cache keeps the two forms apart.
    w.Header().Add("Vary", "Accept-Encoding");
  }
  // Counted after the text was made, so this answer is first seen by the next scrape.
  requests_->Family().Add({{"code", std::to_string(status)}}).Increment();
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace pillar::monitoring
