/*
 * Pins down the validation rules of tunnel records and descriptors, the type name a stored record
 * carries, and the behaviour of the no-op tracker. The validation cases are tables of text-format
 * messages: each is parsed and validated, and the whole error text is compared, so the path to a
 * nested field and the order of the checks count as well as the verdict.
 */
#include "agent-server/internal/module/reverse_tunnel/tracker/tracker.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "agent-server/internal/tool/validator/validator.h"

namespace agent_server::module::reverse_tunnel::tracker {
namespace {

using ::varnel::agent::reverse_tunnel::info::AgentDescriptor;
using ::varnel::agent::reverse_tunnel::info::Method;
using ::varnel::agent::reverse_tunnel::info::Service;

// A text that does not parse fails the test but still yields a message, so a mismatch in the
// validation text may follow from it.
template <class M>
M Parse(const std::string& text) {
  M msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

template <class M>
std::string ValidationText(const std::string& text) {
  auto result = tool::validator::Validate(Parse<M>(text));
  // The empty string stands for a valid message in the tables below.
  return result ? "" : result.error().Text();
}

// Used bare as an `AgentDescriptor`, and wrapped in `agent_descriptor { }` as part of a
// `TunnelInfo`.
constexpr char kDescriptor[] = R"(services { name: "varnel.agent.kubernetes_api.rpc.KubernetesApi" methods { name: "MakeRequest" } })";

TEST(TunnelInfoValidationTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Put before the URL cases so that the required descriptor is present and only the URL decides.
  const std::string descriptor = std::string("agent_descriptor { ") + kDescriptor + " } ";
  const std::string pattern_failure =
      R"x(invalid TunnelInfo.OstrelUrl: value does not match regex pattern "(?:^$|^grpcs?://)")x";
  // Only the first broken rule is reported: with the descriptor missing and a bad URL, the text
  // names the descriptor alone. An empty `agent_descriptor {}` passes, because the rule asks for
  // presence and a descriptor needs no services.
  const Case cases[] = {
      {"empty url", descriptor + R"(agent_id: 3 connection_id: 9)", ""},
      {"grpc", descriptor + R"(ostrel_url: "grpc://10.0.0.7:8155")", ""},
      {"grpcs", descriptor + R"(ostrel_url: "grpcs://ostrel.internal:8155")", ""},
      {"other scheme", descriptor + R"(ostrel_url: "https://10.0.0.7:8155")", pattern_failure},
      {"no scheme", descriptor + R"(ostrel_url: "10.0.0.7:8155")", pattern_failure},
      {"missing descriptor", R"(ostrel_url: "grpc://10.0.0.7:8155")",
       "invalid TunnelInfo.AgentDescriptor: value is required"},
      {"missing descriptor wins over url", R"(ostrel_url: "http://x")",
       "invalid TunnelInfo.AgentDescriptor: value is required"},
      {"empty descriptor", R"(agent_descriptor {})", ""},
      {"bad service", R"(agent_descriptor { services { name: "" } })",
       "invalid TunnelInfo.AgentDescriptor: embedded message failed validation | caused by: invalid "
       "AgentDescriptor.Services[0]: embedded message failed validation | caused by: invalid Service.Name: value "
       "length must be at least 1 runes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidationText<TunnelInfo>(c.text), c.want);
  }
}

TEST(AgentDescriptorValidationTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Indexes in the error text start at zero, so `Services[1]` is the second service. In the last
  // case both its name and its method's name are empty, and the name is reported because it is
  // checked first.
  const Case cases[] = {
      {"valid", kDescriptor, ""},
      {"no services", "", ""},
      {"service without methods", R"(services { name: "s" })", ""},
      {"second method empty", R"(services { name: "s" methods { name: "a" } methods { name: "" } })",
       "invalid AgentDescriptor.Services[0]: embedded message failed validation | caused by: invalid "
       "Service.Methods[1]: embedded message failed validation | caused by: invalid Method.Name: value length "
       "must be at least 1 runes"},
      {"name before methods", R"(services { name: "s" } services { name: "" methods { name: "" } })",
       "invalid AgentDescriptor.Services[1]: embedded message failed validation | caused by: invalid "
       "Service.Name: value length must be at least 1 runes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidationText<AgentDescriptor>(c.text), c.want);
  }
}

TEST(MethodValidationTest, OneMultiByteCharacterIsEnough) {
  Method m;
  // These two bytes are one UTF-8 character, and the three bytes below are one as well; each meets
  // the minimum of one rune.
  m.set_name("\xc3\xa9");
  EXPECT_TRUE(tool::validator::Validate(m));
  Service s;
  s.set_name("\xe2\x82\xac");
  EXPECT_TRUE(tool::validator::Validate(s));
}

// The type URL is stored with each record and `UnpackTo` compares the type name in it, so after a
// renaming of the message or its package, records already in Redis would be skipped as unreadable.
TEST(TunnelInfoTest, StoredTypeName) {
  google::protobuf::Any any;
  any.PackFrom(TunnelInfo());
  EXPECT_EQ(any.type_url(), "type.googleapis.com/varnel.agent.reverse_tunnel.tracker.TunnelInfo");
}

TEST(NopTunnelTrackerTest, TakesEveryRegistrationAndFindsNothing) {
  NopTracker tracker;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Ended before the calls, to show that the no-op tracker still answers true.
  cancel();
  auto info = std::make_shared<const TunnelInfo>();
  EXPECT_TRUE(tracker.RegisterTunnel(ctx, info));
  EXPECT_TRUE(tracker.UnregisterTunnel(ctx, info));
  bool called = false;
  EXPECT_TRUE(tracker.GetTunnelsByAgentId(ctx, 3, [&](const TunnelInfo&) -> base::Result<bool> {
    called = true;
    return true;
  }));
  EXPECT_FALSE(called);
  // The background context does not end, so this returns only because `Run` does not wait for it.
  EXPECT_TRUE(tracker.Run(base::Context::Background()));
}

}  // namespace
}  // namespace agent_server::module::reverse_tunnel::tracker
