#pragma once

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

// Reads streams whose message is one protobuf message holding a single oneof, checking each step against
// the order the schema declares with the options of "internal/tool/grpctool/automata/automata.proto", and
// handing each message to the callback registered for the member it sets.
namespace agent_server::tool::grpctool {

// The pseudo-state before the first message.
inline constexpr int32_t kStartState = -2;
// The pseudo-state of the end of the stream.
inline constexpr int32_t kEndState = -1;

class StreamVisitor;

namespace stream_visitor_internal {

enum class ParamKind { kAnyMessage, kMessage, kEnum, kInt32, kInt64, kUint32, kUint64, kDouble, kFloat, kBool, kString };

// A callback with its parameter type known, callable with a pointer to a value of that type.
struct ErasedCallback {
  ParamKind kind = ParamKind::kAnyMessage;
  const google::protobuf::Descriptor* message_type = nullptr;
  const google::protobuf::EnumDescriptor* enum_type = nullptr;
  // The callback's type name, for messages about it.
  std::string type_name;
  std::shared_ptr<std::function<base::Result<void>(void* value)>> call;
};

std::string TypeName(const std::type_info& type);

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class A>
struct Signature<R (*)(A)> {
  using Return = R;
  using Arg = A;
};
template <class R, class C, class A>
struct Signature<R (C::*)(A) const> {
  using Return = R;
  using Arg = A;
};
template <class R, class C, class A>
struct Signature<R (C::*)(A)> {
  using Return = R;
  using Arg = A;
};

// Passes the value `p` points to as `A`: moved when the callback takes it by value.
template <class A, class T>
decltype(auto) Forward(T* p) {
  if constexpr (std::is_lvalue_reference_v<A>) {
    return static_cast<A>(*p);
  } else {
    return std::move(*p);
  }
}

template <class F>
ErasedCallback Erase(F cb) {
  using Sig = Signature<std::decay_t<F>>;
  using A = typename Sig::Arg;
  using T = std::remove_cvref_t<A>;
  static_assert(std::same_as<typename Sig::Return, base::Result<void>>, "cb must return base::Result<void>");
  ErasedCallback e;
  e.type_name = TypeName(typeid(F));
  auto fn = std::make_shared<F>(std::move(cb));
  if constexpr (std::same_as<T, google::protobuf::Message>) {
    static_assert(std::is_reference_v<A>, "a callback taking any message takes it by reference");
    e.kind = ParamKind::kAnyMessage;
    e.call = std::make_shared<std::function<base::Result<void>(void*)>>(
        [fn](void* p) { return (*fn)(*static_cast<google::protobuf::Message*>(p)); });
  } else if constexpr (std::derived_from<T, google::protobuf::Message>) {
    e.kind = ParamKind::kMessage;
    e.message_type = T::descriptor();
    e.call = std::make_shared<std::function<base::Result<void>(void*)>>([fn](void* p) -> base::Result<void> {
      T* typed = google::protobuf::DynamicCastToGenerated<T>(static_cast<google::protobuf::Message*>(p));
      if (typed == nullptr) return base::Fail("stream visitor: message of an unexpected class");
      return (*fn)(Forward<A>(typed));
    });
  } else if constexpr (std::is_enum_v<T> && google::protobuf::is_proto_enum<T>::value) {
    e.kind = ParamKind::kEnum;
    e.enum_type = google::protobuf::GetEnumDescriptor<T>();
    e.call = std::make_shared<std::function<base::Result<void>(void*)>>(
        [fn](void* p) { return (*fn)(static_cast<T>(*static_cast<int*>(p))); });
  } else {
    constexpr ParamKind kind = [] {
      if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) return ParamKind::kString;
      else if constexpr (std::same_as<T, bool>) return ParamKind::kBool;
      else if constexpr (std::same_as<T, int32_t>) return ParamKind::kInt32;
      else if constexpr (std::same_as<T, int64_t>) return ParamKind::kInt64;
      else if constexpr (std::same_as<T, uint32_t>) return ParamKind::kUint32;
      else if constexpr (std::same_as<T, uint64_t>) return ParamKind::kUint64;
      else if constexpr (std::same_as<T, double>) return ParamKind::kDouble;
      else if constexpr (std::same_as<T, float>) return ParamKind::kFloat;
      else static_assert(sizeof(T) == 0, "cb must take the stream message, a member's message, enum or scalar");
    }();
    e.kind = kind;
    e.call = std::make_shared<std::function<base::Result<void>(void*)>>([fn](void* p) -> base::Result<void> {
      if constexpr (std::same_as<T, std::string_view>) {
        return (*fn)(std::string_view(*static_cast<std::string*>(p)));
      } else if constexpr (kind == ParamKind::kString) {
        return (*fn)(Forward<A>(static_cast<std::string*>(p)));
      } else {
        return (*fn)(*static_cast<T*>(p));
      }
    });
  }
  return e;
}

}  // namespace stream_visitor_internal

// What the callbacks of one visit are; built afresh by every `Visit` from its options.
struct VisitSettings {
  std::function<base::Result<void>()> eof_callback;
  int32_t start_state = kStartState;
  std::map<int32_t, stream_visitor_internal::ErasedCallback> message_callbacks;
  std::map<int32_t, stream_visitor_internal::ErasedCallback> field_callbacks;
};

// Edits the settings of one visit; may fail.
using StreamVisitorOption = std::function<base::Result<void>(const StreamVisitor& v, VisitSettings& s)>;

// Fills `msg` with the next message of a stream. The end of the stream is `pillar::rpc::kEOF` (or
// `base::kEof`), also when wrapped.
using RecvMsgFunc = std::function<base::Result<void>(google::protobuf::Message& msg)>;

// Registers a callback for the member numbered `field_number`. A callback takes one parameter and returns
// `base::Result<void>`; its parameter decides what it gets:
//  - the whole stream message (its own type, or `const google::protobuf::Message&`): a message callback,
//    which wins over a field callback;
//  - the member's value (its message type, enum type or scalar type, `std::string_view` for strings): a
//    field callback.
// A message or member message taken by value is moved out of the received message; by reference it is
// valid during the call only. Registering a second callback for one number, a number outside the oneof, or
// a parameter that fits neither fails the visit before anything is received.
template <class F>
StreamVisitorOption WithCallback(int32_t field_number, F cb);

// Replaces the callback run at an allowed end of the stream (default: success).
StreamVisitorOption WithEOFCallback(std::function<base::Result<void>()> cb);

// Starts the visit as if member `state` had just been received (default `kStartState`).
StreamVisitorOption WithStartState(int32_t state);

// The transitions of one stream message type, read from its schema once. Immutable after construction:
// thread-safe, shared by any number of concurrent visits.
class StreamVisitor {
 public:
  // Reads the transitions of `prototype`'s type (only the type is used). Fails when the schema does not
  // declare a usable automaton: that is a schema defect, fatal at start-up.
  static base::Result<std::unique_ptr<StreamVisitor>> New(const google::protobuf::Message& prototype);

  // Receives messages until the stream ends, checking each step and calling the member's callback. Blocks
  // on `recv_msg`. Success when the stream ended where an end is allowed and the EOF callback succeeded;
  // otherwise the first failure: an option's error (before anything is received), "no fields in the oneof
  // group %s is set", the invalid-transition error, a callback's error or the receive error, unchanged.
  base::Result<void> Visit(const RecvMsgFunc& recv_msg, const std::vector<StreamVisitorOption>& options) const;

  // Visits a stream with `Recv(google::protobuf::Message&)` (the RPC runtime's server and client streams).
  template <class S>
    requires requires(S& s, google::protobuf::Message& m) {
      { s.Recv(m) } -> std::same_as<base::Result<void>>;
    }
  base::Result<void> Visit(S& stream, const std::vector<StreamVisitorOption>& options) const {
    return Visit(RecvMsgFunc([&stream](google::protobuf::Message& m) { return stream.Recv(m); }), options);
  }

  // One step of a visit, for readers that receive without blocking: the member `msg` sets, when the
  // transition from `state` to it is allowed; "no fields in the oneof group %s is set" or the
  // invalid-transition error otherwise.
  base::Result<int32_t> Transition(int32_t state, const google::protobuf::Message& msg) const;
  // Whether the stream may end after `state`: the invalid-transition error when it may not.
  base::Result<void> TransitionToEnd(int32_t state) const;

  const google::protobuf::Descriptor* message_type() const { return prototype_->GetDescriptor(); }
  const google::protobuf::OneofDescriptor* oneof() const { return oneof_; }
  // State -> the states allowed next.
  const std::map<int32_t, std::vector<int32_t>>& allowed_transitions() const { return allowed_transitions_; }

  // Applies a callback registration; `WithCallback` uses it.
  base::Result<void> Register(VisitSettings& s, int32_t field_number, stream_visitor_internal::ErasedCallback cb) const;

 private:
  StreamVisitor(std::unique_ptr<google::protobuf::Message> prototype, const google::protobuf::OneofDescriptor* oneof,
                std::map<int32_t, std::vector<int32_t>> transitions);

  const std::vector<int32_t>& Allowed(int32_t state) const;

  std::unique_ptr<google::protobuf::Message> prototype_;
  const google::protobuf::OneofDescriptor* oneof_;
  std::map<int32_t, std::vector<int32_t>> allowed_transitions_;
};

// Same as `StreamVisitor::New`.
inline base::Result<std::unique_ptr<StreamVisitor>> NewStreamVisitor(const google::protobuf::Message& prototype) {
  return StreamVisitor::New(prototype);
}

template <class F>
StreamVisitorOption WithCallback(int32_t field_number, F cb) {
  auto erased = stream_visitor_internal::Erase(std::move(cb));
  return [field_number, erased](const StreamVisitor& v, VisitSettings& s) {
    return v.Register(s, field_number, erased);
  };
}

}  // namespace agent_server::tool::grpctool
