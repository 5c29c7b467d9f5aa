/*
 * Counts RPCs by service and method on the server and client side and, once asked to, times them.
 * The function from Middleware fetches the method's shared series through MethodFor, counts the
 * start, and hangs hooks on the call that count received messages and record the outcome. The
 * timing histogram is a collector of its own: turning it on drops the cached series, so that later
 * calls pick up series that include it. The two default instances register themselves on first use
 * and last as long as the process.
 */
#include "pillar/metrics/rpc_metrics.h"

#include <grpcpp/support/status.h>

#include <chrono>
#include <utility>


namespace pillar::metrics {

namespace {

prometheus::Labels MethodLabels(std::string_view full_method) {
  auto [service, method] = SplitMethodName(full_method);
  return {{"grpc_service", std::move(service)}, {"grpc_method", std::move(method)}};
}

prometheus::Labels WithCode(prometheus::Labels labels, const grpc::Status& status) {
  // The cast relies on both enums giving the same number to the same status. The labels are a
  // copy, so the method's shared set never gains a code.
  labels.emplace("grpc_code", std::string(base::StatusCodeName(static_cast<base::StatusCode>(status.error_code()))));
  return labels;
}

// The deleter does nothing, so the registry's pointer does not own the object. It must therefore
// be one that is never destroyed, like the two defaults below.
template <class T>
T& Registered(T* metrics) {
  // The names are fixed and registered once, so registration cannot collide with itself.
  (void)DefaultRegistry().Register(std::shared_ptr<T>(metrics, [](T*) {}));
  return *metrics;
}

}  // namespace

std::pair<std::string, std::string> SplitMethodName(std::string_view full_method) {
  // The leading slash is optional, and the first slash after it splits the name.
  // "/pkg.Service/Method" and "pkg.Service/Method" give the same pair, while "/Method" has no
  // second slash and gives "unknown" twice.
  if (full_method.starts_with('/')) full_method.remove_prefix(1);
  size_t slash = full_method.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {std::string(full_method.substr(0, slash)), std::string(full_method.substr(slash + 1))};
}

// The names are read from the three families, which works because the class declares the families
// before `names_`. For the side "server" the first name is "grpc_server_started_total". The
// histogram's name is kept apart, as that family is not part of this collector.
template <class Call>
CallMetrics<Call>::CallMetrics(std::string_view side, const Help& help)
    : started_("grpc_" + std::string(side) + "_started_total", help.started, {}),
      received_("grpc_" + std::string(side) + "_msg_received_total", help.received, {}),
      handled_("grpc_" + std::string(side) + "_handled_total", help.handled, {}),
      names_{started_.GetName(), received_.GetName(), handled_.GetName()},
      handling_name_("grpc_" + std::string(side) + "_handling_seconds"),
      handling_help_(help.handling) {}

template <>
ServerMetrics::CallMetrics()
    : CallMetrics("server",
                  {.started = "Total number of RPCs started on the server.",
                   .received = "Total number of RPC stream messages received on the server.",
                   .handled = "Total number of RPCs completed on the server, regardless of success or failure.",
                   .handling = "Histogram of response latency (seconds) of gRPC that had been application-level "
                               "handled by the server."}) {}

template <>
ClientMetrics::CallMetrics()
    : CallMetrics("client",
                  {.started = "Total number of RPCs started on the client.",
                   .received = "Total number of RPC stream messages received by the client.",
                   .handled = "Total number of RPCs completed by the client, regardless of success or failure.",
                   .handling = "Histogram of response latency (seconds) of the gRPC until it is finished by the "
                               "application."}) {}

template <class Call>
std::shared_ptr<const typename CallMetrics<Call>::Method> CallMetrics<Call>::MethodFor(std::string_view full_method) {
  // The lock spans both the lookup and the creation, so two first calls of one method end up with
  // the same entry.
  base::MutexLock lock(&mu_);
  auto it = methods_.find(full_method);
  if (it != methods_.end()) return it->second;
  prometheus::Labels labels = MethodLabels(full_method);
  // The families own the series and nothing here removes one, so the raw pointers stay valid as
  // long as this object. Adding labels that already exist returns the existing series, so counts
  // carry on when an entry is rebuilt. The handled counter is absent because its code label is
  // known only at the end of a call.
  auto method = std::make_shared<const Method>(
      Method{.labels = labels,
             .started = &started_.Add(labels),
             .received = &received_.Add(labels),
             .handling = handling_ ? &handling_->Family().Add(labels, buckets_) : nullptr});
  methods_.emplace(std::string(full_method), method);
  return method;
}

template <class Call>
std::function<base::Result<void>(Call&)> CallMetrics<Call>::Middleware() {
  return [this](Call& call) -> base::Result<void> {
    std::shared_ptr<const Method> method = MethodFor(call.Method());
    method->started->Increment();
    call.AddRecvHook([received = method->received](const google::protobuf::Message&) -> base::Result<void> {
      received->Increment();
      return base::Ok();
    });
    // The start time is taken here, as the hook is added. A steady clock keeps changes of the
    // system time out of the measured duration.
    call.AddFinishHook([this, method = std::move(method), start = std::chrono::steady_clock::now()](
                           const grpc::Status& status) {
      handled_.Add(WithCode(method->labels, status)).Increment();
      // Whether a call is timed was settled when it started: one that began before the histogram
      // was turned on holds a null here, even if it ends afterwards.
      if (method->handling != nullptr) {
        method->handling->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    });
    return base::Ok();
  };
}

template <class Call>
std::shared_ptr<HistogramVec> CallMetrics<Call>::EnableHandlingTimeHistogram(std::vector<double> buckets) {
  base::MutexLock lock(&mu_);
  // The buckets of the first call stay in force; those passed later are dropped.
  if (handling_) return nullptr;
  handling_ = std::make_shared<HistogramVec>(handling_name_, handling_help_);
  buckets_ = std::move(buckets);
  // The series made so far have no histogram; calls from now on get series that have one.
  methods_.clear();
  return handling_;
}

template <class Call>
std::vector<std::string> CallMetrics<Call>::Describe() const {
  return names_;
}

template <class Call>
std::vector<prometheus::MetricFamily> CallMetrics<Call>::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  // The histogram is left out because it is registered as a separate collector and would otherwise
  // be exposed twice.
  for (const auto* f : {&started_, &received_, &handled_}) {
    for (auto& m : f->Collect()) out.push_back(std::move(m));
  }
  return out;
}

// The member bodies exist only in this source file, so another call type would need its own
// instantiation here as well as its own constructor.
template class CallMetrics<pillar::rpc::ServerStream>;
template class CallMetrics<pillar::rpc::ClientCall>;

ServerMetrics& DefaultServerMetrics() {
  static ServerMetrics& m = Registered(new ServerMetrics());
  return m;
}

ClientMetrics& DefaultClientMetrics() {
  static ClientMetrics& m = Registered(new ClientMetrics());
  return m;
}

void EnableDefaultHandlingTimeHistograms(const std::vector<double>& buckets) {
  // Both histograms are turned on before the loop body first runs. The loop variable is a copy, so
  // moving from it is fine. On a later call both pointers are null and nothing is registered.
  for (std::shared_ptr<HistogramVec> histogram : {DefaultServerMetrics().EnableHandlingTimeHistogram(buckets),
                                                  DefaultClientMetrics().EnableHandlingTimeHistogram(buckets)}) {
    // The names are fixed and registered once, so registration cannot collide with itself.
    if (histogram) (void)DefaultRegistry().Register(std::move(histogram));
  }
}

}  // namespace pillar::metrics
