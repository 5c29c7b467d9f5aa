/*
 * Copies HTTP headers and query values to and from protobuf maps, and fills unset message fields
 * with defaults through reflection. The conversions rebuild the target name by name and leave the
 * input unchanged. Each defaulting function first resolves its field through FieldOf, which aborts
 * on a wrong name or kind, and then writes only if the field still counts as unset. Defaults can
 * therefore be applied repeatedly without overwriting an earlier value.
 */
#include "agent-server/internal/tool/prototool/prototool.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cstdio>
#include <cstdlib>

namespace agent_server::tool::prototool {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The field `name` of `msg`, which must be a singular field of `type`; anything else is a defaulter bug.
const FieldDescriptor& FieldOf(const Message& msg, std::string_view name, FieldDescriptor::CppType type) {
  const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(std::string(name));
  // The repeated check is needed beside the type check, because cpp_type gives the element type: a
  // repeated string field also reports string, and the singular accessors used later must not be
  // called on it.
  if (f == nullptr || f->is_repeated() || f->cpp_type() != type) {
    std::fprintf(stderr, "field defaulting: %s has no singular %s field %.*s\n",
                 msg.GetDescriptor()->full_name().c_str(), FieldDescriptor::CppTypeName(type),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *f;
}

}  // namespace

pillar::httpclient::Header ValuesMapToHttpHeader(const ValuesMap& m) {
  pillar::httpclient::Header h;
  for (const auto& [key, values] : m) {
    // Raw() is written directly so that the name keeps its spelling. Indexing creates the entry
    // even when there are no values, so a name with an empty list survives the conversion.
    h.Raw()[key].assign(values.value().begin(), values.value().end());
  }
  return h;
}

ValuesMap HttpHeaderToValuesMap(const pillar::httpclient::Header& h) {
  ValuesMap m;
  for (const auto& [key, values] : h.Raw()) {
    auto& v = m[key];
    v.mutable_value()->Assign(values.begin(), values.end());
  }
  return m;
}

ValuesMap UrlValuesToValuesMap(const base::Values& v) {
  ValuesMap m;
  for (const auto& [key, values] : v.All()) {
    m[key].mutable_value()->Assign(values.begin(), values.end());
  }
  return m;
}

base::Values ValuesMapToUrlValues(const ValuesMap& m) {
  base::Values v;
  for (const auto& [key, values] : m) {
    // Values are added one at a time, so a name with an empty list adds nothing and is lost here,
    // unlike in the header conversion.
    for (const std::string& value : values.value()) v.Add(key, value);
  }
  return v;
}

pillar::httpclient::Header HttpHeader(const ::varnel::agent::prototool::HttpRequest& r) {
  return ValuesMapToHttpHeader(r.header());
}

pillar::httpclient::Header HttpHeader(const ::varnel::agent::prototool::HttpResponse& r) {
  return ValuesMapToHttpHeader(r.header());
}

base::Values UrlQuery(const ::varnel::agent::prototool::HttpRequest& r) { return ValuesMapToUrlValues(r.query()); }

Message* NotNil(Message& msg, std::string_view field) {
  const FieldDescriptor& f = FieldOf(msg, field, FieldDescriptor::CPPTYPE_MESSAGE);
  // MutableMessage creates the submessage and marks it present when absent, and otherwise returns
  // the one already there with its contents. The result belongs to msg and must not be deleted.
  return msg.GetReflection()->MutableMessage(&msg, &f);
}

void String(Message& msg, std::string_view field, std::string_view default_value) {
  const FieldDescriptor& f = FieldOf(msg, field, FieldDescriptor::CPPTYPE_STRING);
  const auto* r = msg.GetReflection();
  // The value decides, not presence: a field explicitly set to an empty string is replaced as
  // well.
  if (r->GetString(msg, &f).empty()) r->SetString(&msg, &f, std::string(default_value));
}

void Uint32(Message& msg, std::string_view field, uint32_t default_value) {
  const FieldDescriptor& f = FieldOf(msg, field, FieldDescriptor::CPPTYPE_UINT32);
  const auto* r = msg.GetReflection();
  if (r->GetUInt32(msg, &f) == 0) r->SetUInt32(&msg, &f, default_value);
}

void Float64(Message& msg, std::string_view field, double default_value) {
  const FieldDescriptor& f = FieldOf(msg, field, FieldDescriptor::CPPTYPE_DOUBLE);
  const auto* r = msg.GetReflection();
  // Negative zero compares equal to 0 and is replaced, while NaN compares unequal to everything
  // and is kept.
  if (r->GetDouble(msg, &f) == 0) r->SetDouble(&msg, &f, default_value);
}

void Duration(Message& msg, std::string_view field, std::chrono::nanoseconds default_value) {
  const FieldDescriptor& f = FieldOf(msg, field, FieldDescriptor::CPPTYPE_MESSAGE);
  // FieldOf has only shown that this is some singular message; copying a Duration into one of
  // another type would fail, so the type is checked by its full name.
  if (f.message_type()->full_name() != google::protobuf::Duration::descriptor()->full_name()) {
    std::fprintf(stderr, "field defaulting: %s is not a google.protobuf.Duration\n", f.full_name().c_str());
    std::abort();
  }
  const auto* r = msg.GetReflection();
  // Presence decides here, unlike for the scalars, so a configured duration of zero can be told
  // from a missing one.
  if (r->HasField(msg, &f)) return;
  Message* d = r->MutableMessage(&msg, &f);
  const int64_t total = default_value.count();
  // Division truncates toward zero, so both parts carry the value's sign.
  google::protobuf::Duration value;
  // For -1500 ms the total is -1500000000, which gives seconds -1 and nanos -500000000.
  value.set_seconds(total / 1'000'000'000);
  value.set_nanos(static_cast<int32_t>(total % 1'000'000'000));
  d->CopyFrom(value);
}

}  // namespace agent_server::tool::prototool
