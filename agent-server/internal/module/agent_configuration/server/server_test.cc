/*
 * Checks the module's free functions without a server or a repository: path building, strict YAML
 * parsing and the defaults. The streaming code is not exercised here.
 */
#include "agent-server/internal/module/agent_configuration/server/server.h"

#include <gtest/gtest.h>

namespace agent_server::module::agent_configuration {
namespace {

TEST(ConfigurationFilePath, RefusesNamesThatLeaveTheAgentsDirectory) {
  auto ok = ConfigurationFilePath("prod-cluster");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, ".varnel/agents/prod-cluster/config.yaml");
  // Covers each refused form: empty, the two dot segments, and a slash in the middle, after dots,
  // before dots and at the start.
  for (std::string bad : {"", ".", "..", "a/b", "../x", "x/..", "/abs"}) {
    auto r = ConfigurationFilePath(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().IsUser()) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("invalid agent name: ")) << r.error().Text();
  }
}

TEST(ParseYAMLToConfiguration, StrictMapping) {
  // Empty text, a lone null and a comment alone must all parse to a message with no field set,
  // hence a serialized size of 0.
  for (std::string empty : {"", "null\n", "# nothing\n"}) {
    auto r = ParseYAMLToConfiguration(empty);
    ASSERT_TRUE(r.has_value()) << empty << ": " << r.error().Text();
    EXPECT_EQ(r->ByteSizeLong(), 0u);
  }
  auto good = ParseYAMLToConfiguration("gitops:\n  manifest_projects:\n  - id: \"123\"\n");
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(good->gitops().manifest_projects(0).id(), "123");
  // In order: a misspelt key, the camelCase form of a declared key, a number for a string field, a
  // list at the top level, and broken YAML.
  for (std::string bad : {"gitopz: {}\n", "gitops:\n  manifestProjects: []\n", "gitops:\n  manifest_projects:\n  - id: 123\n",
                          "[1, 2]\n", "a: [\n"}) {
    EXPECT_FALSE(ParseYAMLToConfiguration(bad).has_value()) << bad;
  }
}

TEST(ApplyDefaults, PollPeriodAndFileSize) {
  ::varnel::agent::ostrelcfg::ConfigurationFile config;
  ApplyDefaults(config);
  EXPECT_EQ(config.agent().configuration().poll_period().seconds(), 20);
  EXPECT_EQ(config.agent().configuration().max_configuration_file_size(), 131072u);
  // The second call must leave values that are already set alone.
  config.mutable_agent()->mutable_configuration()->set_max_configuration_file_size(1000);
  config.mutable_agent()->mutable_configuration()->mutable_poll_period()->set_seconds(5);
  ApplyDefaults(config);
  EXPECT_EQ(config.agent().configuration().poll_period().seconds(), 5);
  EXPECT_EQ(config.agent().configuration().max_configuration_file_size(), 1000u);
}

}  // namespace
}  // namespace agent_server::module::agent_configuration
