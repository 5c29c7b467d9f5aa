/*
 * Pins what an agent's YAML configuration may contain and the exact error text for what it may
 * not. Load runs the two steps in order, YAML to protobuf message and then the validator's rules,
 * so the error's prefix tells which step refused the file. The table tests feed it one document
 * per case, while others validate the AgentConfiguration built from the loaded sections. The last
 * test checks the generated descriptors, because names and field numbers there are a contract with
 * other users of the schema.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/tool/yamlmsg/yamlmsg.h"
#include "pkg/agentcfg/agentcfg.pb.h"

namespace agent_server::agentcfg {
namespace {

namespace cfg = ::varnel::agent::agentcfg;
namespace pb = ::google::protobuf;
using tool::validator::Validate;

// Reads an agent's file as the agent configuration service does: a null document is an empty file, then
// the declared rules. Returns the error text of the first step that fails, or "".
std::string Load(std::string_view yaml, cfg::ConfigurationFile* out = nullptr) {
  // Works on a local message, so out is written only after both steps succeed; on failure the
  // caller's message keeps its old content.
  cfg::ConfigurationFile config;
  if (auto r = tool::yamlmsg::YamlToMessage(yaml, config, tool::yamlmsg::NullDocument::kEmpty); !r) {
    return r.error().Text();
  }
  // The rules see a message that has already been read in full, so an unknown key or wrong type is
  // reported ahead of any broken rule.
  if (auto r = Validate(config); !r) return r.error().Text();
  if (out != nullptr) *out = config;
  return "";
}

// '12345' is quoted because an unquoted number is refused for a string field, and '*' because a
// bare asterisk starts an alias in YAML. The single empty text under api_groups is a valid entry,
// unlike an empty list.
constexpr std::string_view kFullFile = R"(# An agent's config.yaml with every key.
gitops:
  manifest_projects:
  - id: varnel-org/cluster-manifests
    default_namespace: default
    paths:
    - glob: '/team1/**/*.yaml'
    - glob: '/team2/*.{yaml,json}'
    resource_inclusions:
    - api_groups: ['']
      kinds: [ConfigMap, Secret]
    resource_exclusions:
    - api_groups: [apps, batch]
      kinds: ['*']
  - id: '12345'
observability:
  logging:
    level: debug
cilium:
  hubble_relay_address: hubble-relay.kube-system.svc:80
)";

// The same content in protobuf text format, written out by hand so that the YAML reader is
// compared with something other than itself. A key added to one must be added to the other.
constexpr std::string_view kFullMessage = R"pb(
  gitops {
    manifest_projects {
      id: "varnel-org/cluster-manifests"
      default_namespace: "default"
      paths { glob: "/team1/**/*.yaml" }
      paths { glob: "/team2/*.{yaml,json}" }
      resource_inclusions { api_groups: "" kinds: "ConfigMap" kinds: "Secret" }
      resource_exclusions { api_groups: "apps" api_groups: "batch" kinds: "*" }
    }
    manifest_projects { id: "12345" }
  }
  observability { logging { level: debug } }
  cilium { hubble_relay_address: "hubble-relay.kube-system.svc:80" }
)pb";

TEST(ConfigurationFileTest, FullFileLoads) {
  cfg::ConfigurationFile got;
  ASSERT_EQ(Load(kFullFile, &got), "");
  cfg::ConfigurationFile want;
  // TextFormat refuses unknown field names, so a stale expectation fails here and not as a
  // puzzling difference below.
  ASSERT_TRUE(pb::TextFormat::ParseFromString(std::string(kFullMessage), &want));
  // Compares field by field, including presence and the order of repeated entries.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(got, want))
      << "got: " << got.ShortDebugString() << "\nwant: " << want.ShortDebugString();

  // What the agent receives: the three sections as read and its identity.
  cfg::AgentConfiguration sent;
  *sent.mutable_gitops() = got.gitops();
  *sent.mutable_observability() = got.observability();
  *sent.mutable_cilium() = got.cilium();
  // The identity is not part of the file; it is set beside the sections, and the whole must still
  // validate.
  sent.set_agent_id(7);
  sent.set_project_id(42);
  EXPECT_TRUE(Validate(sent));
}

TEST(ConfigurationFileTest, EmptyFiles) {
  // Empty text, a lone comment, null and ~ all amount to a null document, which Load accepts as an
  // empty file.
  for (std::string_view yaml : {"", "# nothing configured yet\n", "null\n", "~"}) {
    SCOPED_TRACE(yaml);
    cfg::ConfigurationFile got;
    // Filled beforehand so that the checks mean something: cilium must be gone afterwards, which
    // shows that Load replaces the whole message and does not merge into it.
    got.mutable_cilium();
    ASSERT_EQ(Load(yaml, &got), "");
    EXPECT_FALSE(got.has_gitops());
    EXPECT_FALSE(got.has_observability());
    EXPECT_FALSE(got.has_cilium());
  }
}

// The views point at string literals, which live for the whole program, so copying a case is cheap
// and cannot dangle.
struct Case {
  std::string_view name;
  std::string_view yaml;
  std::string_view want;  // "" when the file loads
};

TEST(ConfigurationFileTest, Checks) {
  // An error runs from the outermost message to the broken field, with list positions counted from
  // 0. Only the first failure is reported, in the order of the checks and not of the file: "gitops
  // before cilium" lists cilium first yet gets the gitops error. In "only the first bad project"
  // entries 1 and 2 are both bad, and [1] is named. A section left out is not checked, but one
  // present and empty is, hence the different results for "cilium: {}" and no cilium at all.
  const Case kCases[] = {
      {"empty id", "gitops: {manifest_projects: [{id: ''}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[0]: embedded message failed validation | caused by: invalid ManifestProjectCF.Id: "
       "value length must be at least 1 runes"},
      {"empty cilium section", "cilium: {}",
       "invalid ConfigurationFile.Cilium: embedded message failed validation | caused by: invalid "
       "CiliumCF.HubbleRelayAddress: value length must be at least 1 runes"},
      {"cilium left out", "observability: {}", ""},
      {"api group of empty text",
       "gitops: {manifest_projects: [{id: p, resource_inclusions: [{api_groups: [''], kinds: [Pod]}]}]}", ""},
      {"empty kind",
       "gitops: {manifest_projects: [{id: p, resource_inclusions: [{api_groups: [''], kinds: [Pod, '']}]}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[0]: embedded message failed validation | caused by: invalid "
       "ManifestProjectCF.ResourceInclusions[0]: embedded message failed validation | caused by: invalid "
       "ResourceFilterCF.Kinds[1]: value length must be at least 1 runes"},
      {"no kinds", "gitops: {manifest_projects: [{id: p, resource_exclusions: [{api_groups: [apps]}]}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[0]: embedded message failed validation | caused by: invalid "
       "ManifestProjectCF.ResourceExclusions[0]: embedded message failed validation | caused by: invalid "
       "ResourceFilterCF.Kinds: value must contain at least 1 item(s)"},
      {"no api groups", "gitops: {manifest_projects: [{id: p, resource_exclusions: [{}]}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[0]: embedded message failed validation | caused by: invalid "
       "ManifestProjectCF.ResourceExclusions[0]: embedded message failed validation | caused by: invalid "
       "ResourceFilterCF.ApiGroups: value must contain at least 1 item(s)"},
      {"inclusions before exclusions before paths",
       "gitops: {manifest_projects: [{id: p, paths: [{}], resource_exclusions: [{}], resource_inclusions: [{}]}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[0]: embedded message failed validation | caused by: invalid "
       "ManifestProjectCF.ResourceInclusions[0]: embedded message failed validation | caused by: invalid "
       "ResourceFilterCF.ApiGroups: value must contain at least 1 item(s)"},
      {"empty glob", "gitops: {manifest_projects: [{id: p, paths: [{glob: '*'}, {}]}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[0]: embedded message failed validation | caused by: invalid "
       "ManifestProjectCF.Paths[1]: embedded message failed validation | caused by: invalid PathCF.Glob: value "
       "length must be at least 1 runes"},
      {"project without paths", "gitops: {manifest_projects: [{id: p}]}", ""},
      {"only the first bad project", "gitops: {manifest_projects: [{id: p}, {id: ''}, {}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[1]: embedded message failed validation | caused by: invalid ManifestProjectCF.Id: "
       "value length must be at least 1 runes"},
      {"gitops before cilium", "cilium: {}\ngitops: {manifest_projects: [{}]}",
       "invalid ConfigurationFile.Gitops: embedded message failed validation | caused by: invalid "
       "GitopsCF.ManifestProjects[0]: embedded message failed validation | caused by: invalid ManifestProjectCF.Id: "
       "value length must be at least 1 runes"},
      {"logging has no checks", "observability: {logging: {}}", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares the full text, so rewording a validator message or renaming a field breaks these
    // cases.
    EXPECT_EQ(Load(c.yaml), c.want);
  }
}

TEST(ConfigurationFileTest, ReaderRefusals) {
  // All of these stop in the reader, before any rule runs. Keys must be spelt in snake case as in
  // the schema, and values are not converted, so the number 12345 does not become a text. In the
  // malformed case the opening bracket is the 29th character and the stray brace the 30th, which
  // gives column 30 counting from 1.
  const Case kCases[] = {
      {"a list", "- gitops", "json to message: the document must be a mapping, got a list"},
      {"a scalar", "gitops", "json to message: the document must be a mapping, got a string"},
      {"unquoted numeric id", "gitops: {manifest_projects: [{id: 12345}]}",
       "json to message: gitops.manifest_projects[0].id: want a string, got a number"},
      {"lower camel case key", "gitops: {manifestProjects: []}",
       "json to message: gitops: unknown key \"manifestProjects\""},
      {"misspelt key", "gitops: {manifest_projects: [{id: p, path: []}]}",
       "json to message: gitops.manifest_projects[0]: unknown key \"path\""},
      {"bad level", "observability: {logging: {level: verbose}}",
       "json to message: observability.logging.level: \"verbose\" is not a value of logging_level_enum"},
      {"scalar for a list", "gitops: {manifest_projects: {id: p}}",
       "json to message: gitops.manifest_projects: want a list, got a mapping"},
      {"malformed yaml", "gitops: {manifest_projects: [}", "yaml to json: line 1, column 30: illegal flow end"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.yaml), c.want);
  }
}

TEST(AgentConfigurationTest, SameChecksAsTheFile) {
  cfg::AgentConfiguration sent;
  sent.set_agent_id(1);
  // An identity alone is enough: absent sections pass, and so does a project id left at 0.
  EXPECT_TRUE(Validate(sent));
  // Merely calling the mutable accessor marks the section as present, with an empty address, which
  // is the message form of "cilium: {}".
  sent.mutable_cilium();
  auto r = Validate(sent);
  ASSERT_FALSE(r);
  // The same inner error as for the file; the outer name alone changes, from ConfigurationFile to
  // AgentConfiguration.
  EXPECT_EQ(r.error().Text(),
            "invalid AgentConfiguration.Cilium: embedded message failed validation | caused by: invalid "
            "CiliumCF.HubbleRelayAddress: value length must be at least 1 runes");
}

TEST(SchemaTest, Registration) {
  // The lookup uses the path the schema was registered under, which has to match the path other
  // schemas import it by.
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName("pkg/agentcfg/agentcfg.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "varnel.agent.agentcfg");
  const std::vector<std::string> kMessages = {
      "ResourceFilterCF", "PathCF",   "ManifestProjectCF", "GitopsCF",          "ObservabilityCF",
      "LoggingCF",        "CiliumCF", "ConfigurationFile", "AgentConfiguration"};
  // Must be an ASSERT: with equal counts the loop below cannot index past kMessages. It also
  // catches a message added to the schema but not listed here.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(kMessages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    // Compared by position, so the order of declaration matters and not just the set of names.
    EXPECT_EQ(file->message_type(i)->name(), kMessages[static_cast<size_t>(i)]);
  }
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "logging_level_enum");
  const pb::Descriptor* sent = cfg::AgentConfiguration::descriptor();
  // protobuf derives lower camel case by default, so agent_id gives agentId. The fields are looked
  // up by number, which fixes the numbers as well as the names.
  EXPECT_EQ(sent->FindFieldByNumber(4)->json_name(), "agentId");
  EXPECT_EQ(sent->FindFieldByNumber(5)->json_name(), "projectId");
  EXPECT_EQ(cfg::ConfigurationFile::descriptor()->FindFieldByNumber(3)->json_name(), "cilium");
  // Differs from the derived form, defaultNamespace, so this name has to be set explicitly in the
  // schema; it is also the key written in the YAML file.
  EXPECT_EQ(cfg::ManifestProjectCF::descriptor()->FindFieldByNumber(4)->json_name(), "default_namespace");
}

}  // namespace
}  // namespace agent_server::agentcfg
