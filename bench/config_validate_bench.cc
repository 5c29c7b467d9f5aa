#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/tool/yamlmsg/yamlmsg.h"
#include "agent-server/pkg/ostrelcfg/ostrelcfg.h"
#include "pkg/agentcfg/agentcfg.pb.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

namespace {

using agent_server::tool::validator::Validate;
using agent_server::tool::yamlmsg::NullDocument;
using agent_server::tool::yamlmsg::YamlToMessage;

// Every section of the server's file, each rule with something to check.
constexpr std::string_view kServerFile = R"(
varnel: {address: 'https://varnel.example.com', authentication_secret_file: /s, ca_certificate_file: /ca,
         api_rate_limit: {refill_rate_per_second: 10, bucket_size: 50}}
agent:
  listen: {network: tcp, address: ':8150', websocket: true, certificate_file: /c, key_file: /k,
           connections_per_token_per_minute: 100, max_connection_age: 1800s}
  configuration: {poll_period: 20s, max_configuration_file_size: 131072}
  gitops: {poll_period: 20s, project_info_cache_ttl: 300s, project_info_cache_error_ttl: 60s,
           max_manifest_file_size: 5242880, max_total_manifest_file_size: 20971520, max_number_of_paths: 100,
           max_number_of_files: 1000}
  info_cache_ttl: 300s
  info_cache_error_ttl: 60s
  redis_conn_info_ttl: 300s
  redis_conn_info_refresh: 240s
  redis_conn_info_gc: 600s
  kubernetes_api: {listen: {network: tcp, address: ':8154'}, url_path_prefix: /}
observability:
  usage_reporting_period: 60s
  listen: {network: tcp, address: ':8151'}
  prometheus: {url_path: /metrics}
  tracing: {connection_string: 'opentracing://jaeger'}
  sentry: {dsn: 'https://k@sentry.example.com/1', environment: production}
  logging: {level: info}
  google_profiler: {enabled: false}
  liveness_probe: {url_path: /liveness}
  readiness_probe: {url_path: /readiness}
tavrin:
  global_api_rate_limit: {refill_rate_per_second: 10, bucket_size: 50}
  per_server_api_rate_limit: {refill_rate_per_second: 5, bucket_size: 10}
redis:
  sentinel: {master_name: m, addresses: ['s1:26379', 's2:26379', 's3:26379']}
  pool_size: 5
  dial_timeout: 5s
  read_timeout: 1s
  write_timeout: 1s
  idle_timeout: 50s
  key_prefix: varnel-ostrel
  network: tcp
  tls: {enabled: true}
api: {listen: {network: tcp, address: ':8153', authentication_secret_file: /a, max_connection_age: 1800s}}
private_api: {listen: {network: tcp, address: ':8155', authentication_secret_file: /p, max_connection_age: 1800s}}
)";

// An agent's file with three manifest projects of a few filters and paths each.
constexpr std::string_view kAgentFile = R"(
gitops:
  manifest_projects:
  - id: group/one
    default_namespace: default
    paths: [{glob: '/a/**/*.yaml'}, {glob: '/b/*.yaml'}]
    resource_inclusions: [{api_groups: [''], kinds: [ConfigMap, Secret, Service]}, {api_groups: [apps], kinds: [Deployment]}]
    resource_exclusions: [{api_groups: [batch], kinds: ['*']}]
  - id: group/two
    paths: [{glob: '**'}]
    resource_inclusions: [{api_groups: ['', apps, batch], kinds: ['*']}]
  - id: '12345'
    paths: [{glob: '/x/*.json'}, {glob: '/y/*.json'}, {glob: '/z/*.json'}]
observability: {logging: {level: debug}}
cilium: {hubble_relay_address: 'hubble-relay.kube-system.svc:80'}
)";

template <class M>
M MustRead(std::string_view yaml, NullDocument null_document) {
  M m;
  if (auto r = YamlToMessage(yaml, m, null_document); !r || !Validate(m)) {
    std::fprintf(stderr, "benchmark input does not load\n");
    std::abort();
  }
  return m;
}

void BM_ValidateServerConfiguration(benchmark::State& state) {
  auto config = MustRead<::varnel::agent::ostrelcfg::ConfigurationFile>(kServerFile, NullDocument::kRefuse);
  for (auto _ : state) {
    auto r = Validate(config);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateServerConfiguration);

void BM_ValidateExtraServerConfiguration(benchmark::State& state) {
  auto config = MustRead<::varnel::agent::ostrelcfg::ConfigurationFile>(kServerFile, NullDocument::kRefuse);
  for (auto _ : state) {
    auto r = agent_server::ostrelcfg::ValidateExtra(config);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateExtraServerConfiguration);

void BM_ValidateAgentConfiguration(benchmark::State& state) {
  auto config = MustRead<::varnel::agent::agentcfg::ConfigurationFile>(kAgentFile, NullDocument::kEmpty);
  for (auto _ : state) {
    auto r = Validate(config);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateAgentConfiguration);

// A failing walk builds the error chain; this is the price a bad file pays.
void BM_ValidateFailingServerConfiguration(benchmark::State& state) {
  auto config = MustRead<::varnel::agent::ostrelcfg::ConfigurationFile>(kServerFile, NullDocument::kRefuse);
  config.mutable_api()->mutable_listen()->mutable_max_connection_age()->set_seconds(0);
  for (auto _ : state) {
    auto r = Validate(config);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateFailingServerConfiguration);

void BM_ReadServerConfiguration(benchmark::State& state) {
  for (auto _ : state) {
    ::varnel::agent::ostrelcfg::ConfigurationFile config;
    auto r = YamlToMessage(kServerFile, config, NullDocument::kRefuse);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadServerConfiguration);

void BM_ReadAgentConfiguration(benchmark::State& state) {
  for (auto _ : state) {
    ::varnel::agent::agentcfg::ConfigurationFile config;
    auto r = YamlToMessage(kAgentFile, config, NullDocument::kEmpty);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadAgentConfiguration);

}  // namespace
