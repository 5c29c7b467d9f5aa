#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Declared validation of the agent server's messages.
//
// A schema declares its checks with the options of "validate/validate.proto" (field option
// `(validate.rules)`, oneof option `(validate.required)`); that file shows the syntax. `Validate` reads
// them through the message's descriptor, so a new schema needs no code here: importing the annotations and
// declaring a rule is all. Every message of a schema file that imports the annotations (or otherwise
// declares a rule) is validated, also a message of that file with no rule of its own (it then only
// validates its nested messages). The messages of the other files (and the well-known types) are never
// validated, not even as a nested field.
//
// How one message is walked:
//   1. The fields that are not oneof members, in declaration order. A field runs its own checks; a
//      message-typed field (singular, list or map value) whose type is validated is then validated itself,
//      and its failure is reported as "embedded message failed validation" with the nested failure as the
//      cause.
//   2. The oneofs in declaration order: the member that is set runs its checks as in 1; when none is set
//      and the oneof is `required`, "value is required" with the oneof's code name.
//   3. The first failure ends the walk; a passing walk allocates nothing.
//
// Order inside one field: message `required`, then the nested message; a present Duration is first
// checked for validity ("value is not a valid duration"), then `gt`, then `gte`; strings run `min_len`,
// `pattern`, `in`, `uri`; lists run `min_items`, then every entry in order (`items`, nested messages).
// Map entries are visited in the runtime's order; no rule may be declared on a map field.
//
// Failures quote code names derived from the schema: a field `max_connection_age` is `MaxConnectionAge`,
// a list entry `Kinds[1]`, a map entry `Name[key]`, a nested message `HttpRequest_Header`; a field whose
// code name would be one of a message's own operations gets a trailing underscore (`Descriptor_`).
//
// A rule declared on a field of the wrong type is a schema bug: the first `Validate` of that message type
// aborts the program with a message naming the field.
//
// The checks of a message type (compiled patterns, allowed-value lists, reason texts) are prepared once,
// on the first `Validate` of a message of that type or of one containing it, and only read afterwards.
// Every function here is thread-safe.
namespace agent_server::tool::validator {

// The record of one validation failure, carried as the payload of the `base::Error` that `Validate`
// returns; find it with `err.As<ValidationError>()`. A value: built once, then only read.
class ValidationError final : public base::ErrorPayload {
 public:
  // `record` is the failing message's code name ("ListenAgentCF").
  ValidationError(std::string record, std::string field, std::string reason,
                  std::optional<base::Error> cause = std::nullopt, bool key = false);

  // The failing message's code name.
  const std::string& Record() const { return record_; }
  // The failing field's code name: "MaxConnectionAge", "Kinds[2]", "Labels[x]", or a oneof's "RedisConfig".
  const std::string& Field() const { return field_; }
  const std::string& Reason() const { return reason_; }
  // The failure underneath: a nested message's error, the URL parser's or the duration range error.
  const base::Error* Cause() const { return cause_ ? &*cause_ : nullptr; }
  // Whether the failure concerns a map key rather than a value.
  bool Key() const { return key_; }
  // The error record's type name: "ListenAgentCFValidationError".
  std::string ErrorName() const;
  // "invalid ListenAgentCF.MaxConnectionAge: value must be greater than 0s", with
  // " | caused by: <cause>" when there is a cause.
  std::string Error() const;

  // An error whose text is `Error()` and whose payload is a copy of this record.
  base::Error ToError() const;

 private:
  std::string record_;
  std::string field_;
  std::string reason_;
  std::optional<base::Error> cause_;
  bool key_ = false;
};

// Checks `msg` against the rules its schema declares; the error carries a `ValidationError` describing the
// first failure. Never changes the message.
[[nodiscard]] base::Result<void> Validate(const google::protobuf::Message& msg);
// As above; an absent message passes.
[[nodiscard]] base::Result<void> Validate(const google::protobuf::Message* msg);

// A Duration as a signed 64-bit count of nanoseconds, clamped to that range: how the duration rules compare.
std::chrono::nanoseconds DurationNanos(const google::protobuf::Duration& d);

// Whether messages of this type are validated (their schema file imports the annotations).
bool HasValidate(const google::protobuf::Descriptor* type);

// A schema name in upper camel case: the first letter and every letter after an underscore become
// capitals, the underscores are dropped ("max_connection_age" gives "MaxConnectionAge").
std::string CamelCase(std::string_view name);
// A field's code name: `CamelCase` of its name, with "_" appended when that equals an operation every
// message has ("descriptor" gives "Descriptor_").
std::string FieldCodeName(const google::protobuf::FieldDescriptor* field);
// A oneof's code name ("redis_config" gives "RedisConfig").
std::string OneofCodeName(const google::protobuf::OneofDescriptor* oneof);
// A message's code name: its name, prefixed by its enclosing messages' with "_" ("HttpRequest_Header").
std::string RecordName(const google::protobuf::Descriptor* type);

}  // namespace agent_server::tool::validator
