/*
 * Checks both directions of the hooks payload: hand-built JSON is decoded through
 * HooksPayloadFromEnv, and a filled payload is sent through Env and back. Most cases start from
 * Minimal, change or erase one member and wrap the result with Entry. Building the JSON by hand
 * keeps the decoding tests independent of the encoder, so a mistake made alike in both would still
 * show.
 */
#include "repository-tools/internal/git/hooks_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "repository-tools/internal/git/git.h"

namespace repository_tools::git {
namespace {

std::string Entry(const nlohmann::json& j) { return "TAVRIN_HOOKS_PAYLOAD=" + base::Base64Encode(j.dump()); }

// The smallest payload used here: a mask of 0, a repository given as JSON text within a string,
// and nulls for the two optional parts. It has no git_path, so the fallback from the environment
// applies unless a test adds one.
nlohmann::json Minimal() {
  return {{"requested_hooks", 0},
          {"repository", R"({"storageName":"default","relativePath":"group/project.git"})"},
          {"internal_socket", "/run/tavrin/internal.sock"},
          {"internal_socket_token", "secret"},
          {"transaction", nullptr},
          {"steerman", nullptr}};
}

TEST(HooksPayloadTest, Decodes) {
  nlohmann::json j = Minimal();
  j["feature_flags"] = {{"tavrin-feature-a", "true"}};
  j["receive_hooks_payload"] = {{"username", "alice"}, {"userid", "user-1"}, {"protocol", "ssh"}};
  j["unknown_member"] = 1;
  // The entry without "=" and the unrelated variable come first and must be skipped. The git path
  // entry comes after the payload, since it is looked up separately and its position does not
  // matter.
  base::Result<HooksPayload> p = HooksPayloadFromEnv({"NOEQUALS", "PATH=/bin", Entry(j), "TAVRIN_GIT_BIN_PATH=/g"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->requested_hooks, kAllHooks);
  EXPECT_EQ(p->repo.storage_name(), "default");
  EXPECT_EQ(p->repo.relative_path(), "group/project.git");
  EXPECT_EQ(p->internal_socket, "/run/tavrin/internal.sock");
  EXPECT_EQ(p->internal_socket_token, "secret");
  EXPECT_EQ(p->git_path, "/g");
  EXPECT_EQ(p->feature_flags, (featureflag::Raw{{"tavrin-feature-a", "true"}}));
  EXPECT_EQ(p->receive_hooks_payload, (ReceiveHooksPayload{"alice", "user-1", "ssh"}));
  EXPECT_FALSE(p->transaction.has_value());
}

TEST(HooksPayloadTest, RequestedHooksAndGitPath) {
  nlohmann::json j = Minimal();
  j["requested_hooks"] = kPreReceiveHook;
  j["git_path"] = "/usr/bin/git";
  HooksPayload p = HooksPayloadFromEnv({Entry(j), "TAVRIN_GIT_BIN_PATH=/other"}).value();
  // The mask is 4, so testing it against 4 gives a set bit and against 2 gives none.
  EXPECT_TRUE(p.IsHookRequested(kPreReceiveHook));
  EXPECT_FALSE(p.IsHookRequested(kUpdateHook));
  EXPECT_EQ(p.git_path, "/usr/bin/git");

  // With the mask erased it reads as 0 and becomes all hooks. With the git path gone from both the
  // payload and the environment, the result is an empty path and not a failure.
  j.erase("requested_hooks");
  j.erase("git_path");
  p = HooksPayloadFromEnv({Entry(j)}).value();
  EXPECT_EQ(p.requested_hooks, kAllHooks);
  EXPECT_EQ(p.git_path, "");
}

TEST(HooksPayloadTest, FirstEntryCounts) {
  nlohmann::json first = Minimal();
  first["internal_socket"] = "/first";
  nlohmann::json second = Minimal();
  second["internal_socket"] = "/second";
  EXPECT_EQ(HooksPayloadFromEnv({Entry(first), Entry(second)}).value().internal_socket, "/first");
}

TEST(HooksPayloadTest, Failures) {
  nlohmann::json tx_only = Minimal();
  tx_only["transaction"] = {{"id", 1}, {"node", "n"}, {"primary", true}};
  nlohmann::json both = tx_only;
  // Proves that the missing router alone causes the failure of tx_only, as the same transaction
  // decodes once the router is added.
  both["steerman"] = {{"listen_addr", "tcp://r:1"}, {"token", "t"}};
  nlohmann::json no_repo = Minimal();
  no_repo.erase("repository");
  nlohmann::json bad_repo = Minimal();
  bad_repo["repository"] = R"({"storageName":"default","colour":"red"})";
  nlohmann::json wrong_type = Minimal();
  wrong_type["internal_socket"] = 5;

  EXPECT_TRUE(HooksPayloadFromEnv({Entry(both)}).has_value());
  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    // Set where the failure must be a particular package error; without it, only the fact of
    // failing is checked.
    std::optional<base::Error> sentinel;
  };
  const Case kCases[] = {
      {"missing", {"PATH=/bin"}, kErrPayloadNotFound},
      {"not base64", {"TAVRIN_HOOKS_PAYLOAD=not json!"}, std::nullopt},
      {"not json", {"TAVRIN_HOOKS_PAYLOAD=" + base::Base64Encode("{")}, std::nullopt},
      {"transaction without router", {Entry(tx_only)}, transaction::txinfo::kErrSteermanServerNotFound},
      {"no repository", {Entry(no_repo)}, std::nullopt},
      {"unknown repository member", {Entry(bad_repo)}, std::nullopt},
      {"wrong type", {Entry(wrong_type)}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<HooksPayload> p = HooksPayloadFromEnv(c.env);
    ASSERT_FALSE(p.has_value());
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(p.error(), *c.sentinel)) << p.error().Text();
    }
  }
  EXPECT_EQ(HooksPayloadFromEnv({}).error().Text(), "no hooks payload found in environment");
  EXPECT_EQ(HooksPayloadFromEnv({Entry(tx_only)}).error().Text(), "metadata for Steerman server not found");
}

TEST(HooksPayloadTest, EnvRoundTrips) {
  HooksPayload p;
  // A mask of 0 and an empty git path do not survive the trip, as decoding replaces both. That is
  // why the result is compared member by member, with those two checked against their defaults.
  p.requested_hooks = 0;
  p.feature_flags = {{"tavrin-feature-x", "false"}};
  p.repo.set_storage_name("default");
  p.repo.set_relative_path("a/b.git");
  p.repo.add_git_alternate_object_directories("objects/alt");
  p.bin_dir = "/opt/tavrin/bin";
  p.internal_socket = "/run/sock";
  p.transaction = transaction::txinfo::Transaction{.backchannel_id = 2, .id = 9, .node = "n1", .primary = true};
  p.steerman = transaction::txinfo::SteermanServer{.socket_path = "/run/steerman", .token = "tok"};

  std::string env = p.Env().value();
  ASSERT_EQ(env.rfind("TAVRIN_HOOKS_PAYLOAD=", 0), 0u);
  // 21 is the length of "TAVRIN_HOOKS_PAYLOAD=", so what remains is pure base64.
  std::string json = base::Base64Decode(env.substr(21)).value();
  // Fixes the member order and the absence of spaces at the start of the text.
  EXPECT_EQ(json.find(R"({"requested_hooks":0,"feature_flags":{"tavrin-feature-x":"false"},"binary_directory")"), 0u)
      << json;
  // The backslashes show that the repository is a string holding JSON and not a nested object.
  EXPECT_NE(json.find(R"("repository":"{\"storageName\":\"default\",\"relativePath\":\"a/b.git\")"), std::string::npos)
      << json;

  HooksPayload back = HooksPayloadFromEnv({env, "TAVRIN_GIT_BIN_PATH=/git"}).value();
  EXPECT_EQ(back.requested_hooks, kAllHooks);
  EXPECT_EQ(back.git_path, "/git");
  EXPECT_EQ(back.feature_flags, p.feature_flags);
  // Protobuf messages have no equality operator, so their serialized bytes are compared.
  EXPECT_EQ(back.repo.SerializeAsString(), p.repo.SerializeAsString());
  EXPECT_EQ(back.bin_dir, p.bin_dir);
  EXPECT_EQ(back.transaction, p.transaction);
  EXPECT_EQ(back.steerman, p.steerman);
  EXPECT_FALSE(back.receive_hooks_payload.has_value());
}

}  // namespace
}  // namespace repository_tools::git
