/*
 * Checks what the reverse tunnel's messages demand beyond their fields: which contents are valid
 * and in which order a stream may carry its frames. Validation cases are protobuf text that is
 * parsed, validated and compared with the full error text. Order cases are lists of field numbers,
 * which `FirstRefusedStep` turns into messages and feeds to a `StreamVisitor` one by one. A last
 * test pins the JSON names of some fields.
 */
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "agent-server/internal/tool/grpctool/stream_visitor.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"

namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
using agent_server::tool::grpctool::kEndState;
using agent_server::tool::grpctool::kStartState;
using agent_server::tool::grpctool::StreamVisitor;

// Text that does not parse fails the test here and is printed, so a misspelt field is not mistaken
// for a validation result.
template <class M>
M Parse(const std::string& text) {
  M msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

// An empty string stands for a valid message, so one comparison covers both outcomes.
template <class M>
std::string ValidationText(const std::string& text) {
  auto result = agent_server::tool::validator::Validate(Parse<M>(text));
  return result ? "" : result.error().Text();
}

TEST(ConnectRequestValidationTest, Cases) {
  struct Case {
    std::string name, text, want;
  };
  // Each level of nesting adds its own "embedded message failed validation", so the text is the
  // path to the fault: an empty method name is reported through Descriptor_, AgentDescriptor,
  // Services[0] and Methods[0] down to Name.
  const Case cases[] = {
      {"nothing set", "", "invalid ConnectRequest.Msg: value is required"},
      {"descriptor without agent descriptor", "descriptor_ {}",
       "invalid ConnectRequest.Descriptor_: embedded message failed validation | caused by: invalid "
       "Descriptor.AgentDescriptor: value is required"},
      {"descriptor", R"(descriptor_ { agent_descriptor { services { name: "s" methods { name: "m" } } } })", ""},
      {"descriptor with empty method name", R"(descriptor_ { agent_descriptor { services { name: "s" methods {} } } })",
       "invalid ConnectRequest.Descriptor_: embedded message failed validation | caused by: invalid "
       "Descriptor.AgentDescriptor: embedded message failed validation | caused by: invalid "
       "AgentDescriptor.Services[0]: embedded message failed validation | caused by: invalid Service.Methods[0]: "
       "embedded message failed validation | caused by: invalid Method.Name: value length must be at least 1 runes"},
      {"error without status", "error {}",
       "invalid ConnectRequest.Error: embedded message failed validation | caused by: invalid Error.Status: value "
       "is required"},
      {"error with any status", R"(error { status { code: 77 message: "whatever" } })", ""},
      {"empty header", "header {}", ""},
      {"trailer with two values", R"(trailer { meta { key: "k" value { value: "a" value: "b" } } })", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidationText<rpc::ConnectRequest>(c.text), c.want);
  }
}

TEST(ConnectResponseValidationTest, Cases) {
  EXPECT_EQ(ValidationText<rpc::ConnectResponse>(""), "invalid ConnectResponse.Msg: value is required");
  // A member counts as set even when its message is empty, which is why this passes and the empty
  // text above does not.
  EXPECT_EQ(ValidationText<rpc::ConnectResponse>("close_send {}"), "");
  EXPECT_EQ(ValidationText<rpc::ConnectResponse>(R"(request_info { method_name: "/a.B/C" })"), "");
}

// Walks `frames` (member numbers, kEndState for the end) through the automaton; the step that fails, or -100.
template <class M>
int FirstRefusedStep(const std::vector<int32_t>& frames) {
  auto visitor = StreamVisitor::New(M());
  EXPECT_TRUE(visitor.has_value());
  // The caller carries the state: each accepted frame yields the state for the next call. With {1,
  // 1} for a request, frame 0 moves on from the start and frame 1 is refused, so the result is 1.
  int32_t state = kStartState;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The end is no message, so it has its own check, which leaves the state as it is.
    if (frames[i] == kEndState) {
      if (!(*visitor)->TransitionToEnd(state)) return static_cast<int>(i);
      continue;
    }
    M msg;
    const auto* field = M::descriptor()->FindFieldByNumber(frames[i]);
    // Selects the member and leaves it empty, which is enough because the order depends on which
    // member is set. It works for message-typed members whose number exists; otherwise `field` is
    // null or of the wrong type.
    msg.GetReflection()->MutableMessage(&msg, field);
    auto next = (*visitor)->Transition(state, msg);
    if (!next) return static_cast<int>(i);
    state = *next;
  }
  // No index is negative, so this cannot be confused with a refused step.
  return -100;
}

TEST(ConnectRequestOrderTest, Cases) {
  // These must equal the field numbers in `ConnectRequest`, since the frames are built by number.
  constexpr int32_t kDesc = 1, kHeader = 2, kMessage = 3, kTrailer = 4, kError = 5, kEnd = kEndState;
  struct Case {
    std::string name;
    std::vector<int32_t> frames;
    int refused;
  };
  // Together the cases say: the descriptor comes first and once, a message needs the header before
  // it, and the stream may end only after a trailer or an error. Steps count from 0, so in {kDesc,
  // kHeader, kMessage, kEnd} the refused end is step 3.
  const Case cases[] = {
      {"full answer", {kDesc, kHeader, kMessage, kMessage, kTrailer, kEnd}, -100},
      {"answer with error", {kDesc, kHeader, kTrailer, kError, kEnd}, -100},
      {"error right after descriptor", {kDesc, kError, kEnd}, -100},
      {"message before header", {kDesc, kMessage}, 1},
      {"second descriptor", {kDesc, kDesc}, 1},
      {"header first", {kHeader}, 0},
      {"anything after error", {kDesc, kError, kHeader}, 2},
      {"end right after descriptor", {kDesc, kEnd}, 1},
      {"end after header", {kDesc, kHeader, kEnd}, 2},
      {"end after message", {kDesc, kHeader, kMessage, kEnd}, 3},
      {"empty stream", {kEnd}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstRefusedStep<rpc::ConnectRequest>(c.frames), c.refused);
  }
}

TEST(ConnectResponseOrderTest, Cases) {
  constexpr int32_t kInfo = 1, kMessage = 2, kClose = 3, kEnd = kEndState;
  // Unlike a request stream, this direction may end before its first frame.
  EXPECT_EQ(FirstRefusedStep<rpc::ConnectResponse>({kEnd}), -100);
  EXPECT_EQ(FirstRefusedStep<rpc::ConnectResponse>({kInfo, kEnd}), -100);
  EXPECT_EQ(FirstRefusedStep<rpc::ConnectResponse>({kInfo, kMessage, kMessage, kClose, kEnd}), -100);
  // `request_info` comes first and once, and no message may follow `close_send`.
  EXPECT_EQ(FirstRefusedStep<rpc::ConnectResponse>({kInfo, kInfo}), 1);
  EXPECT_EQ(FirstRefusedStep<rpc::ConnectResponse>({kMessage}), 0);
  EXPECT_EQ(FirstRefusedStep<rpc::ConnectResponse>({kInfo, kClose, kMessage}), 2);
}

TEST(ConnectRequestTest, JsonNames) {
  // The field is written `descriptor_` in text form, but its JSON name has no underscore; the
  // others turn names such as `close_send` into camel case.
  EXPECT_EQ(rpc::ConnectRequest::descriptor()->FindFieldByNumber(1)->json_name(), "descriptor");
  EXPECT_EQ(rpc::Descriptor::descriptor()->FindFieldByNumber(1)->json_name(), "agentDescriptor");
  EXPECT_EQ(rpc::ConnectResponse::descriptor()->FindFieldByNumber(1)->json_name(), "requestInfo");
  EXPECT_EQ(rpc::ConnectResponse::descriptor()->FindFieldByNumber(3)->json_name(), "closeSend");
}

}  // namespace
