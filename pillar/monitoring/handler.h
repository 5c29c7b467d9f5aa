#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "pillar/httpserver/server.h"
#include "pillar/metrics/metrics.h"

namespace prometheus {
class Collectable;
}

// The HTTP pieces a monitoring listener is made of: a router of exact paths and one subtree, and the
// metrics route in the Prometheus text format with its own request counters.
namespace pillar::monitoring {


class Router {
 public:
  using Route = std::function<void(httpserver::ResponseWriter&, httpserver::Request&)>;

  void Handle(std::string path, Route route) { routes_.insert_or_assign(std::move(path), std::move(route)); }
  // Every path below `prefix` (which ends in a slash) that no exact path serves.
  void HandlePrefix(std::string prefix, Route route) { prefix_ = {std::move(prefix), std::move(route)}; }

  // Exact paths first, then the subtree; the subtree's root without its slash is to be redirected to it
  // (`*redirect` is set and no route is returned).
  const Route* Find(std::string_view path, bool* redirect) const;
  const std::string& Prefix() const { return prefix_.first; }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  std::pair<std::string, Route> prefix_;
};

// Serves `router` for every request: a path no route serves gets the plain 404, the subtree's root without
// its slash a 301 to it. `router` must outlive the handler.
httpserver::Handler RouterHandler(const Router& router);

// The metrics route: the gatherer's metrics in the Prometheus text format, gzip-compressed when the client
// takes it. Its answers are counted by status code in "promhttp_metric_handler_requests_total" and the answers
// being served in "promhttp_metric_handler_requests_in_flight", both registered in the registerer for as long
// as the handler lives. Thread-safe.
class MetricsHandler {
 public:
  // `timeout`: a gathering that took longer is answered with 503 instead; 0 means none. `gatherer` and
  // `registerer` must outlive the handler. Fails when the counters cannot be registered.
  static base::Result<std::unique_ptr<MetricsHandler>> New(prometheus::Collectable& gatherer,
                                                           metrics::Registry& registerer,
                                                           std::chrono::nanoseconds timeout);
  ~MetricsHandler();
  MetricsHandler(const MetricsHandler&) = delete;
  MetricsHandler& operator=(const MetricsHandler&) = delete;

  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  MetricsHandler(prometheus::Collectable& gatherer, std::chrono::nanoseconds timeout);

  prometheus::Collectable& gatherer_;
  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<metrics::CounterVec> requests_;
  std::shared_ptr<metrics::GaugeVec> in_flight_;
  metrics::UnregisterFunc unregister_;
};

}  // namespace pillar::monitoring
