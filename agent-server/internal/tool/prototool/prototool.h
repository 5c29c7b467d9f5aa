#pragma once

#include <google/protobuf/map.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "internal/tool/prototool/prototool.pb.h"
#include "pillar/httpclient/header.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

// Conversions between HTTP heads and their messages, and the field-defaulting steps of configuration
// defaulters.
namespace agent_server::tool::prototool {

using ValuesMap = google::protobuf::Map<std::string, ::varnel::agent::prototool::Values>;

// Name by name, every value in order; names are taken exactly as they are (never canonicalised). An empty
// input gives an empty result. Query values cannot hold a name without values, so such an entry of a map
// is dropped (it would encode to nothing anyway).
pillar::httpclient::Header ValuesMapToHttpHeader(const ValuesMap& m);
ValuesMap HttpHeaderToValuesMap(const pillar::httpclient::Header& h);
ValuesMap UrlValuesToValuesMap(const base::Values& v);
base::Values ValuesMapToUrlValues(const ValuesMap& m);

// The message's header map as header fields.
pillar::httpclient::Header HttpHeader(const ::varnel::agent::prototool::HttpRequest& r);
pillar::httpclient::Header HttpHeader(const ::varnel::agent::prototool::HttpResponse& r);
// The request's query map as query values.
base::Values UrlQuery(const ::varnel::agent::prototool::HttpRequest& r);

// Field defaulting. Each names a field of `msg` by its schema name and sets it only when it is unset; a
// name that is not a field of the right kind is a programming error and stops the program. A value equal
// to its type's zero value counts as unset.
//
// Puts a new empty message into the field when it holds none; returns the field's message either way.
google::protobuf::Message* NotNil(google::protobuf::Message& msg, std::string_view field);
// An empty string becomes `default_value`.
void String(google::protobuf::Message& msg, std::string_view field, std::string_view default_value);
// 0 becomes `default_value`.
void Uint32(google::protobuf::Message& msg, std::string_view field, uint32_t default_value);
// 0 (also -0) becomes `default_value`; NaN stays.
void Float64(google::protobuf::Message& msg, std::string_view field, double default_value);
// An absent google.protobuf.Duration becomes `default_value`: whole seconds in `seconds`, the rest in
// `nanos`, both with the value's sign. A present one stays, also when it is zero.
void Duration(google::protobuf::Message& msg, std::string_view field, std::chrono::nanoseconds default_value);

}  // namespace agent_server::tool::prototool
