#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/error.h"

// The reader of the agent server's YAML files (its own configuration file and the agents' configuration
// files): a YAML document becomes a JSON value, which the protocol-buffer JSON mapping in its strict form
// reads into a message. Every function here is thread-safe and never throws; bad input of any kind comes
// back as an error that names the problem and, where it can, its line and column or its key path.
namespace agent_server::tool::yamlmsg {

// Converts the first YAML document of `yaml` into JSON. Mappings become objects (keys as written, in file
// order), sequences arrays; anchors and aliases are resolved, and so are merge keys ("<<" with a mapping or
// a list of mappings, whose keys the mapping gains where it lacks them, earlier mappings first, in the
// merge key's place). Plain scalars are typed by YAML 1.1 rules: the empty value, ~ and null (also Null,
// NULL) are null; y, yes, on, true, n, no, off, false (also in capitals or with a capital first letter)
// are booleans; decimal, 0x hexadecimal, 0 octal, 0b binary and base-60 (1:30 is 90) numerals, with
// underscores allowed, are integers (beyond 64 bits: floating point); numerals with a point, optionally
// with an exponent that has a sign (1.5e+3), and base-60 ones with a point are floating point; everything
// else (1e3 among it), and every quoted or block scalar, is a string. The tags !!str, !!int, !!float,
// !!bool and !!null force a type.
//
// Refused: malformed YAML; text that is not valid UTF-8; control characters other than tab, line feed and
// carriage return; a mapping key that is not a scalar; a key given twice in one mapping; .inf and .nan
// (JSON has no such numbers; quote "Infinity" or "NaN" instead); any other tag; nesting deeper than 100
// levels; an alias that refers to a node containing it; a document that expands to more than 250,000
// values; and anchors and aliases whose copies take more than 1 MiB plus four times the document's size. Running out of memory is an error too. A file without a document gives JSON null.
[[nodiscard]] base::Result<nlohmann::ordered_json> YamlToJson(std::string_view yaml);

// Reads `json` into `msg` (which it clears first) by the protocol-buffer JSON mapping, strictly:
// - the top level must be an object;
// - a key is a field's JSON name or its schema name; any other key is refused, at every level;
// - a key whose value is null leaves its field absent;
// - a string field takes only a string, a bool field only a boolean;
// - an integer field takes an integral number within its range, as a number or as a string holding one;
// - a floating-point field takes a number, a string holding one, or "NaN", "Infinity", "-Infinity";
// - an enum field takes a value's name (case counts) or a number (any number for a proto3 enum);
// - a bytes field takes base64 (standard or URL-safe alphabet, padding optional);
// - a google.protobuf.Duration takes "<seconds>[.<up to 9 digits>]s" with an optional sign, within
//   plus or minus 315,576,000,000 seconds; the other well-known types take their usual JSON forms;
// - a repeated field takes an array without nulls; a map field an object;
// - of a oneof at most one member may be given a non-null value.
[[nodiscard]] base::Result<void> JsonToMessage(const nlohmann::ordered_json& json, google::protobuf::Message& msg);

// What `YamlToMessage` does with a document that is JSON null (an empty file, comments only, a lone null).
enum class NullDocument {
  kRefuse,  // refused like any other top level that is not a mapping
  kEmpty,   // gives the cleared, empty message
};

// `YamlToJson`, then `JsonToMessage`. Errors read "yaml to json: <reason>" or "json to message: <reason>".
[[nodiscard]] base::Result<void> YamlToMessage(std::string_view yaml, google::protobuf::Message& msg,
                                               NullDocument null_document);

}  // namespace agent_server::tool::yamlmsg
