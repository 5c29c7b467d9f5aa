/*
 * Calls three free functions of the gitops module directly, without building a module: the glob
 * split, the error classification and the configuration defaults. Each test makes its own inputs,
 * so they can run in any order.
 */
#include "agent-server/internal/module/gitops/server/server.h"

#include <gtest/gtest.h>

#include "agent-server/internal/tavrin/pool_interface.h"
#include "agent-server/internal/tavrin/visitors.h"
#include "agent-server/internal/tool/validator/validator.h"

namespace agent_server::module::gitops {
namespace {

TEST(GlobToTavrin, DirectoryAndRecursion) {
  struct Case {
    std::string glob;
    std::string dir;
    bool recursive;
  };
  for (const Case& c : std::vector<Case>{
           {"manifests/*.yaml", "manifests", false},
           {"manifests/**/*.yaml", "manifests", true},
           {"apps/[ab].yaml", "apps", true},
           {"*.yaml", ".", false},
           {"{a,b}/x.yaml", ".", true},
           {"deploy/prod/app.yaml", "deploy/prod", false},
           {"a/b*/c.yaml", "a", true},
       }) {
    auto [dir, recursive] = GlobToTavrin(c.glob);
    EXPECT_EQ(dir, c.dir) << c.glob;
    EXPECT_EQ(recursive, c.recursive) << c.glob;
  }
}

TEST(IsUserError, LimitsAndMissingFilesAreTheUsers) {
  // The wrapped case requires the classification to look through added context.
  EXPECT_TRUE(IsUserError(base::Wrap(tavrin::NewNotFoundError("TreeEntry.Recv", "a"), "walk")));
  EXPECT_TRUE(IsUserError(tavrin::NewFileTooBigError(base::Error("x"), "TreeEntry", "a")));
  EXPECT_TRUE(IsUserError(tavrin::NewUnexpectedTreeEntryTypeError("TreeEntry.Recv", "a")));
  EXPECT_FALSE(IsUserError(tavrin::NewRpcError(base::Error("down"), "GetTreeEntries.Recv", "a")));
  EXPECT_FALSE(IsUserError(base::Error("plain")));
}

TEST(ApplyDefaults, FillsOnlyWhatIsUnset) {
  ::varnel::agent::ostrelcfg::ConfigurationFile config;
  // Calling the mutable accessor marks the message as present with 0 seconds, and presence, not
  // value, decides for durations. For the numeric limits 0 itself means unset.
  config.mutable_agent()->mutable_gitops()->mutable_project_info_cache_ttl();  // an explicit zero stays
  config.mutable_agent()->mutable_gitops()->set_max_number_of_files(7);
  ApplyDefaults(config);
  const auto& g = config.agent().gitops();
  EXPECT_EQ(g.poll_period().seconds(), 20);
  EXPECT_EQ(g.project_info_cache_ttl().seconds(), 0);
  EXPECT_EQ(g.project_info_cache_error_ttl().seconds(), 60);
  EXPECT_EQ(g.max_manifest_file_size(), 5242880u);
  EXPECT_EQ(g.max_total_manifest_file_size(), 20971520u);
  EXPECT_EQ(g.max_number_of_paths(), 100u);
  EXPECT_EQ(g.max_number_of_files(), 7u);
  EXPECT_TRUE(config.agent().has_listen());
}

}  // namespace
}  // namespace agent_server::module::gitops
