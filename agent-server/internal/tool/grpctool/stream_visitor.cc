/*
 * Turns the message order declared in a schema's options into a table from each state to the
 * states allowed next, and walks streams along it. A state is the number of the oneof member last
 * received, or one of two negative pseudo-states, which cannot clash with field numbers because
 * those are positive. `New` builds and checks the table once; `Visit` applies its options to fresh
 * settings, checks that the members it can reach have callbacks, then receives, steps and
 * dispatches until the stream ends. The current state is a local of the visit, so visits share
 * only the unchanging table.
 */
#include "agent-server/internal/tool/grpctool/stream_visitor.h"

#include <cxxabi.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/pipe.h"
#include "internal/tool/grpctool/automata/automata.pb.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using stream_visitor_internal::ErasedCallback;
using stream_visitor_internal::ParamKind;

// Separated by spaces: 1, 2 and -1 read as "[1 2 -1]".
std::string List(const std::vector<int32_t>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string OneofName(const OneofDescriptor* oneof) {
  return oneof->containing_type()->full_name() + "." + oneof->name();
}

base::Result<void> CheckEntries(const std::vector<int32_t>& entries, const OneofDescriptor* oneof) {
  for (int32_t n : entries) {
    // The end of the stream is no field, so it is let through before the lookup. In the oneof's
    // own list it permits a stream without messages.
    if (n == kEndState) continue;
    const FieldDescriptor* f = oneof->containing_type()->FindFieldByNumber(n);
    if (f == nullptr || f->containing_oneof() != oneof) {
      return base::Fail(fmt::format("field number {} is not part of oneof {}", n, OneofName(oneof)));
    }
  }
  return base::Ok();
}

// The states of `transitions` that cannot be reached from `root`; `root` itself stays unless a reachable
// row leads back to it.
std::set<int32_t> Unreachable(const std::map<int32_t, std::vector<int32_t>>& transitions, int32_t root) {
  // Starts with the states that have a row and strikes out those reached. With rows -2:[1], 1:[1
  // 2], 2:[-1], 3:[2] and root -2, it strikes out 1, then 2, and returns {-2, 3}.
  std::set<int32_t> left;
  for (const auto& [state, _] : transitions) left.insert(state);
  std::vector<int32_t> stack{root};
  while (!stack.empty()) {
    const int32_t state = stack.back();
    stack.pop_back();
    auto it = transitions.find(state);
    if (it == transitions.end()) continue;
    for (int32_t next : it->second) {
      // A successful erase doubles as the "first visit" mark: a state is pushed at most once, so
      // cycles end. `kEndState` has no row, so it is never pushed.
      if (left.erase(next) > 0) stack.push_back(next);
    }
  }
  return left;
}

// How a member's value reads in messages about callbacks.
std::string MemberTypeName(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE: return f->message_type()->full_name();
    case FieldDescriptor::CPPTYPE_ENUM: return f->enum_type()->full_name();
    // Strings and bytes share one C++ type; only the declared type tells them apart.
    case FieldDescriptor::CPPTYPE_STRING: return f->type() == FieldDescriptor::TYPE_BYTES ? "bytes" : "string";
    default: return f->type_name();
  }
}

// Demands the exact C++ type, without conversions: an int64_t callback does not fit an int32
// member. Messages and enums are compared by descriptor address, so they match only within one
// descriptor pool. A string callback fits bytes members too.
bool FitsMember(const ErasedCallback& cb, const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE: return cb.kind == ParamKind::kMessage && cb.message_type == f->message_type();
    case FieldDescriptor::CPPTYPE_ENUM: return cb.kind == ParamKind::kEnum && cb.enum_type == f->enum_type();
    case FieldDescriptor::CPPTYPE_STRING: return cb.kind == ParamKind::kString;
    case FieldDescriptor::CPPTYPE_BOOL: return cb.kind == ParamKind::kBool;
    case FieldDescriptor::CPPTYPE_INT32: return cb.kind == ParamKind::kInt32;
    case FieldDescriptor::CPPTYPE_INT64: return cb.kind == ParamKind::kInt64;
    case FieldDescriptor::CPPTYPE_UINT32: return cb.kind == ParamKind::kUint32;
    case FieldDescriptor::CPPTYPE_UINT64: return cb.kind == ParamKind::kUint64;
    case FieldDescriptor::CPPTYPE_DOUBLE: return cb.kind == ParamKind::kDouble;
    case FieldDescriptor::CPPTYPE_FLOAT: return cb.kind == ParamKind::kFloat;
  }
  return false;
}

// Calls a field callback with the value of member `f` of `msg`.
base::Result<void> CallWithMember(const ErasedCallback& cb, Message& msg, const FieldDescriptor* f) {
  // The callback gets an untyped pointer, so each case must pass the very type that `Erase` casts
  // back to; `FitsMember` has matched the two at registration. Scalars and strings are handed over
  // as local copies that live for the call.
  const auto* r = msg.GetReflection();
  auto& call = *cb.call;
  switch (f->cpp_type()) {
    // Mutable, because a callback that takes the member by value moves it out of the message.
    case FieldDescriptor::CPPTYPE_MESSAGE: return call(r->MutableMessage(&msg, f));
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Read as a plain number, since `Erase` reads an int and casts it to the enum type. A number
      // the enum does not name is passed on as well.
      int v = r->GetEnumValue(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = r->GetString(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = r->GetBool(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = r->GetInt32(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = r->GetInt64(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v = r->GetUInt32(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = r->GetUInt64(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = r->GetDouble(msg, f);
      return call(&v);
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float v = r->GetFloat(msg, f);
      return call(&v);
    }
  }
  return base::Fail("stream visitor: member of an unknown type");
}

// From state 1 with the row [2 3], an end of stream reads "transition from 1 to -1 is not allowed.
// Allowed: [2 3]".
base::Error InvalidTransition(int32_t from, int32_t to, const std::vector<int32_t>& allowed) {
  return base::Error(fmt::format("transition from {} to {} is not allowed. Allowed: {}", from, to, List(allowed)));
}

bool IsEndOfStream(const base::Error& err) { return base::Is(err, pillar::rpc::kEOF) || base::Is(err, base::kEof); }

}  // namespace

namespace stream_visitor_internal {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The returned buffer comes from malloc and is ours to free, after it has been copied into
  // `out`. On failure the mangled name is used, and freeing null does nothing.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return out;
}

}  // namespace stream_visitor_internal

// Private, so that a visitor exists only with transitions that `New` has checked.
StreamVisitor::StreamVisitor(std::unique_ptr<Message> prototype, const OneofDescriptor* oneof,
                             std::map<int32_t, std::vector<int32_t>> transitions)
    : prototype_(std::move(prototype)), oneof_(oneof), allowed_transitions_(std::move(transitions)) {}

base::Result<std::unique_ptr<StreamVisitor>> StreamVisitor::New(const Message& prototype) {
  namespace automata = ::varnel::agent::grpctool::automata;
  const auto* d = prototype.GetDescriptor();
  // Synthetic oneofs of proto3 `optional` fields are not groups of alternatives.
  if (d->real_oneof_decl_count() != 1) {
    return base::Fail(
        fmt::format("one oneof group is expected in {}, {} defined", d->full_name(), d->real_oneof_decl_count()));
  }
  // Protobuf places synthetic oneofs after the real ones, so with one real oneof it is the one at
  // index 0.
  const OneofDescriptor* oneof = d->oneof_decl(0);
  std::map<int32_t, std::vector<int32_t>> transitions;
  for (int i = 0; i < oneof->field_count(); ++i) {
    const FieldDescriptor* f = oneof->field(i);
    const auto& opts = f->options();
    std::vector<int32_t> next;
    for (int j = 0; j < opts.ExtensionSize(automata::next_allowed_field); ++j) {
      next.push_back(opts.GetExtension(automata::next_allowed_field, j));
    }
    // A member that may only end the stream must say so by listing -1; an empty list is refused as
    // an omission, not read as an end.
    if (next.empty()) return base::Fail(fmt::format("field {} does not have any transitions defined", f->full_name()));
    if (auto r = CheckEntries(next, oneof); !r) return base::Fail(r.error());
    transitions[f->number()] = std::move(next);
  }
  std::vector<int32_t> first;
  const auto& oneof_opts = oneof->options();
  for (int j = 0; j < oneof_opts.ExtensionSize(automata::first_allowed_field); ++j) {
    first.push_back(oneof_opts.GetExtension(automata::first_allowed_field, j));
  }
  if (first.empty()) return base::Fail(fmt::format("empty allowed field number list in oneof {}", OneofName(oneof)));
  if (auto r = CheckEntries(first, oneof); !r) return base::Fail(r.error());
  // The oneof's own list becomes the row of the start, so the first message goes through the same
  // lookup as later ones.
  transitions[kStartState] = std::move(first);
  std::set<int32_t> unreachable = Unreachable(transitions, kStartState);
  // `CheckEntries` accepts no -2, so no row leads back to the start and it is still in the set,
  // though it is no field to report.
  unreachable.erase(kStartState);
  if (!unreachable.empty()) {
    return base::Fail(fmt::format("unreachable fields in oneof {}: {}", OneofName(oneof),
                                  List(std::vector<int32_t>(unreachable.begin(), unreachable.end()))));
  }
  // Keeps an empty message of the same type, so the caller's prototype need not live on.
  return std::unique_ptr<StreamVisitor>(
      new StreamVisitor(std::unique_ptr<Message>(prototype.New()), oneof, std::move(transitions)));
}

base::Result<void> StreamVisitor::Register(VisitSettings& s, int32_t field_number, ErasedCallback cb) const {
  // Both maps are searched, so one number cannot have a message callback and a field callback side
  // by side.
  const ErasedCallback* existing = nullptr;
  if (auto it = s.message_callbacks.find(field_number); it != s.message_callbacks.end()) existing = &it->second;
  if (auto it = s.field_callbacks.find(field_number); it != s.field_callbacks.end()) existing = &it->second;
  if (existing != nullptr) {
    return base::Fail(fmt::format("callback for {} has already been defined: {}", field_number,
                                  static_cast<const void*>(existing->call.get())));
  }
  const FieldDescriptor* f = message_type()->FindFieldByNumber(field_number);
  if (f == nullptr || f->containing_oneof() != oneof_) {
    return base::Fail(fmt::format("oneof {} does not have a field {}", OneofName(oneof_), field_number));
  }
  // Tested before the member's type: when a member has the stream message's own type, the callback
  // gets the whole message.
  if (cb.kind == ParamKind::kAnyMessage || (cb.kind == ParamKind::kMessage && cb.message_type == message_type())) {
    s.message_callbacks.emplace(field_number, std::move(cb));
    return base::Ok();
  }
  if (FitsMember(cb, f)) {
    s.field_callbacks.emplace(field_number, std::move(cb));
    return base::Ok();
  }
  return base::Fail(fmt::format("callback must be a function with one parameter of type {} or the oneof field type {}, "
                                "got: {}",
                                message_type()->full_name(), MemberTypeName(f), cb.type_name));
}

StreamVisitorOption WithEOFCallback(std::function<base::Result<void>()> cb) {
  return [cb = std::move(cb)](const StreamVisitor&, VisitSettings& s) {
    // Copied, not moved, because one option may be applied to several visits. A later option of
    // this kind replaces an earlier one.
    s.eof_callback = cb;
    return base::Ok();
  };
}

StreamVisitorOption WithStartState(int32_t state) {
  return [state](const StreamVisitor&, VisitSettings& s) {
    s.start_state = state;
    return base::Ok();
  };
}

const std::vector<int32_t>& StreamVisitor::Allowed(int32_t state) const {
  // Static, so that the reference returned for a state without a row, such as `kEndState`, stays
  // valid.
  static const std::vector<int32_t> kNone;
  auto row = allowed_transitions_.find(state);
  return row == allowed_transitions_.end() ? kNone : row->second;
}

base::Result<int32_t> StreamVisitor::Transition(int32_t state, const Message& msg) const {
  // `msg` must be of the visitor's own message type, since `oneof_` belongs to that type's
  // descriptor. Null means that no member is set.
  const FieldDescriptor* member = msg.GetReflection()->GetOneofFieldDescriptor(msg, oneof_);
  if (member == nullptr) return base::Fail(fmt::format("no fields in the oneof group {} is set", OneofName(oneof_)));
  const int32_t to = member->number();
  const std::vector<int32_t>& allowed = Allowed(state);
  if (std::find(allowed.begin(), allowed.end(), to) == allowed.end()) {
    return base::Fail(InvalidTransition(state, to, allowed));
  }
  return to;
}

base::Result<void> StreamVisitor::TransitionToEnd(int32_t state) const {
  const std::vector<int32_t>& allowed = Allowed(state);
  if (std::find(allowed.begin(), allowed.end(), kEndState) != allowed.end()) return base::Ok();
  return base::Fail(InvalidTransition(state, kEndState, allowed));
}

base::Result<void> StreamVisitor::Visit(const RecvMsgFunc& recv_msg, const std::vector<StreamVisitorOption>& options) const {
  VisitSettings s;
  s.eof_callback = [] { return base::Ok(); };
  for (const auto& option : options) {
    // Options run in the order given, and the first failure ends the visit with nothing received.
    if (auto r = option(*this, s); !r) return r;
  }
  // Only members that can still come need a callback. Starting at 1 with rows 1:[2] and 2:[2 -1],
  // member 2 needs one, but 1 does not, as no reachable row leads back to it.
  const std::set<int32_t> unreachable = Unreachable(allowed_transitions_, s.start_state);
  // A start state without a row can reach nothing, so no callback is demanded; the visit then
  // fails at its first step with an empty allowed list.
  const bool start_known = allowed_transitions_.contains(s.start_state);
  for (int i = 0; i < oneof_->field_count(); ++i) {
    const FieldDescriptor* f = oneof_->field(i);
    if (!start_known || unreachable.contains(f->number())) continue;
    if (!s.message_callbacks.contains(f->number()) && !s.field_callbacks.contains(f->number())) {
      return base::Fail(fmt::format("no callback defined for field {} ({})", f->full_name(), f->number()));
    }
  }

  int32_t state = s.start_state;
  while (true) {
    // A new message for each round, because a callback may have moved the previous one's contents
    // away.
    std::unique_ptr<Message> msg(prototype_->New());
    if (auto received = recv_msg(*msg); !received) {
      if (!IsEndOfStream(received.error())) return received;
      // An end at the wrong place is an error, and the EOF callback does not run.
      if (auto end = TransitionToEnd(state); !end) return end;
      return s.eof_callback();
    }
    auto next = Transition(state, *msg);
    if (!next) return base::Fail(std::move(next).error());
    const int32_t to = *next;
    const FieldDescriptor* member = msg->GetReflection()->GetOneofFieldDescriptor(*msg, oneof_);
    if (auto it = s.message_callbacks.find(to); it != s.message_callbacks.end()) {
      // The pointer passed is a `Message*`, as `Erase` expects, and not one to the generated
      // class; the cast to that class happens there.
      if (auto r = (*it->second.call)(msg.get()); !r) return r;
    } else if (auto it2 = s.field_callbacks.find(to); it2 != s.field_callbacks.end()) {
      if (auto r = CallWithMember(it2->second, *msg, member); !r) return r;
    } else {
      // Cannot happen: a member allowed after a state the visit reached is reachable, so it has a callback.
      return base::Fail(InvalidTransition(state, to, Allowed(state)));
    }
    // Reached only after the callback succeeded. `to` was read before the call, since the callback
    // may have emptied the message.
    state = to;
  }
}

}  // namespace agent_server::tool::grpctool
