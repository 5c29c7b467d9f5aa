/*
 * Runs the YAML reader over tables of documents and compares the outcome with expected text, first
 * for the step from YAML to JSON, then for the whole path from YAML to a protocol-buffer message.
 * JSON is compared as dumped text, messages field by field, and errors mostly word for word, so a
 * changed wording, line or column shows up here. Other tests probe the nesting and size limits,
 * failing allocations, and thousands of damaged documents drawn from a fixed random seed. The
 * tests hand nothing to one another; the one setting outside them is the allocation threshold,
 * which a scope guard sets and resets.
 */
#include "agent-server/internal/tool/yamlmsg/yamlmsg.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/failing_allocator.h"
#include "internal/tool/yamlmsg/testdata/reader.pb.h"

namespace agent_server::tool::yamlmsg {
namespace {

// Makes large allocations of this thread fail while it lives.
class LargeAllocationsFail {
 public:
  // `from` is a size in bytes. The value 0 means no failures, so it cannot serve as a threshold.
  explicit LargeAllocationsFail(size_t from) { fail_allocations_from = from; }
  // Resets to 0 and not to an earlier value, so guards must not be nested: the end of an inner one
  // would switch off the outer one too.
  ~LargeAllocationsFail() { fail_allocations_from = 0; }
};

namespace yt = ::varnel::agent::yamlmsgtest;
namespace pb = ::google::protobuf;

// One row of the table for `YamlToJson`. Rows that leave `error` out expect success.
struct JsonCase {
  std::string_view name;
  // An owning string, because some rows build their text at run time (400 nines) or hold a NUL
  // byte. A NUL needs the constructor with a length, as a plain literal would end at it.
  std::string yaml;
  std::string_view want;  // JSON text, or the error text when `error` is set
  bool error = false;
};

// Rows come in pairs around a rule where they can. For base 60, 190:20:30.15 is 190*3600 + 20*60 +
// 30.15 = 685230.15, while 1:60 stays text because a later part must be below 60. For merges, the
// list [*p, *q] between c and e gives a, b, d in that place, with b = 1 from p, the earlier
// mapping; a key written in the mapping itself beats a merged one.
TEST(YamlToJsonTest, Documents) {
  // Columns in the error texts count from 1. In "x: {<<: 1}" the scalar 1 is the ninth character,
  // hence column 9: the position is that of the offending value, not of its key.
  const JsonCase kCases[] = {
      {"empty", "", "null"},
      {"comments only", "# nothing\n# here\n", "null"},
      {"null", "null", "null"},
      {"tilde", "~", "null"},
      {"scalar", "hello", R"("hello")"},
      {"list", "- a\n- 1", R"(["a",1])"},
      {"key order kept", "b: 1\na: 2\nc: 3", R"({"b":1,"a":2,"c":3})"},
      {"empty value", "a:", R"({"a":null})"},
      {"null spellings", "a: ~\nb: null\nc: Null\nd: NULL", R"({"a":null,"b":null,"c":null,"d":null})"},
      {"booleans", "a: yes\nb: On\nc: n\nd: OFF\ne: True\nf: false\ng: Y",
       R"({"a":true,"b":true,"c":false,"d":false,"e":true,"f":false,"g":true})"},
      {"quoted booleans stay text", "a: 'yes'\nb: \"on\"", R"({"a":"yes","b":"on"})"},
      {"integers", "a: 42\nb: -5\nc: +7\nd: 0x1F\ne: 010\nf: 0b101\ng: 1_000\nh: 0",
       R"({"a":42,"b":-5,"c":7,"d":31,"e":8,"f":5,"g":1000,"h":0})"},
      {"64-bit ends", "a: 18446744073709551615\nb: -9223372036854775808",
       R"({"a":18446744073709551615,"b":-9223372036854775808})"},
      {"beyond 64 bits", "a: 18446744073709551616", R"({"a":1.8446744073709552e+19})"},
      {"floats", "a: 1.5\nb: 1.0e+3\nc: .5\nd: -2.5E-1\ne: 3.", R"({"a":1.5,"b":1000.0,"c":0.5,"d":-0.25,"e":3.0})"},
      {"exponents need a point and a sign", "a: 1e3\nb: 1.5e3\nc: 1.5e+3\nd: 2E-2\ne: 2.E-2\nf: -1e+3",
       R"({"a":"1e3","b":"1.5e3","c":1500.0,"d":"2E-2","e":0.02,"f":"-1e+3"})"},
      {"base 60", "a: 1:30\nb: -1:00:05\nc: 190:20:30.15\nd: 1:5\ne: +2:00\nf: 0:30.5",
       R"({"a":90,"b":-3605,"c":685230.15,"d":65,"e":120,"f":30.5})"},
      {"not base 60", "a: 1:60\nb: 01:30\nd: 1::30\ne: 1:123\nf: 12:30:00Z\ng: '1:30'",
       R"({"a":"1:60","b":"01:30","d":"1::30","e":"1:123","f":"12:30:00Z","g":"1:30"})"},
      {"not numbers", "a: 08\nc: 20s\nd: 0.5s\ne: 1.2.3\nf: 0x\ng: .\nh: ._",
       R"({"a":"08","c":"20s","d":"0.5s","e":"1.2.3","f":"0x","g":".","h":"._"})"},
      {"merge key", "base: &b {a: 1, b: 2}\nx:\n  <<: *b\n  b: 3\n  c: 4",
       R"({"base":{"a":1,"b":2},"x":{"a":1,"b":3,"c":4}})"},
      {"merge list, earlier mappings win", "p: &p {a: 1, b: 1}\nq: &q {b: 2, d: 2}\nx: {c: 3, <<: [*p, *q], e: 5}",
       R"({"p":{"a":1,"b":1},"q":{"b":2,"d":2},"x":{"c":3,"a":1,"b":1,"d":2,"e":5}})"},
      {"merge of an inline mapping", "x:\n  <<: {a: 1}\n  a: 2", R"({"x":{"a":2}})"},
      {"merge tag", "x: {!!merge <<: {a: 1}}", R"({"x":{"a":1}})"},
      {"quoted << is a key", "x: {'<<': {a: 1}}", R"({"x":{"<<":{"a":1}}})"},
      {"merge of a scalar", "x: {<<: 1}",
       "line 1, column 9: the value of a merge key must be a mapping or a list of mappings", true},
      {"merge of a list with a scalar", "x: {<<: [{a: 1}, 2]}",
       "line 1, column 9: the value of a merge key must be a mapping or a list of mappings", true},
      {"two merge keys", "x: {<<: {a: 1}, <<: {b: 2}}", "line 1, column 17: key \"<<\" is given twice", true},
      {"tab and line ends", "a: 'x\ty'\r\nb:\t2\n", R"({"a":"x\ty","b":2})"},
      {"NUL", std::string("a: \"ab\0n\"", 10), "line 1, column 7: control character 0x00 is not allowed", true},
      {"NUL first", std::string("\0a: 1", 5), "line 1, column 1: control character 0x00 is not allowed", true},
      {"escape character", "a: 1\nb: x\x1b[31m", "line 2, column 5: control character 0x1B is not allowed", true},
      {"bell in a comment", "a: 1 # \x07", "line 1, column 8: control character 0x07 is not allowed", true},
      {"tags", "a: !!str 5\nb: !!int '7'\nc: !!float 2\nd: !!bool 'yes'\ne: !!null ''",
       R"({"a":"5","b":7,"c":2.0,"d":true,"e":null})"},
      {"block scalars are text", "a: |\n  12\nb: >\n  yes\n", R"({"a":"12\n","b":"yes\n"})"},
      {"flow collections", "a: {b: [1, {c: d}]}", R"({"a":{"b":[1,{"c":"d"}]}})"},
      {"anchors and aliases", "a: &x {k: 1}\nb: *x\nc: &y v\nd: *y", R"({"a":{"k":1},"b":{"k":1},"c":"v","d":"v"})"},
      {"first document only", "a: 1\n---\nb: 2\n", R"({"a":1})"},
      {"unicode text", "a: gr\xc3\xbc\xc3\x9f", "{\"a\":\"gr\xc3\xbc\xc3\x9f\"}"},
      {"malformed flow", "a: [1, 2", "line 1, column 1: end of sequence flow not found", true},
      {"bad indentation", "a:\n  b: 1\n c: 2", "line 3, column 2: end of map not found", true},
      {"repeated key", "a: 1\nb: 2\na: 3", "line 3, column 1: key \"a\" is given twice", true},
      {"infinity", "a: .inf",
       "line 1, column 4: JSON has no infinite or NaN numbers; quote \"Infinity\", \"-Infinity\" or \"NaN\"", true},
      {"nan", "a: .NaN",
       "line 1, column 4: JSON has no infinite or NaN numbers; quote \"Infinity\", \"-Infinity\" or \"NaN\"", true},
      {"float beyond double", "a: 1.0e+999", "line 1, column 4: number out of range", true},
      {"integer beyond double", "a: " + std::string(400, '9'), "line 1, column 4: number out of range", true},
      {"complex key", "? [1]\n: 2", "line 1, column 3: a mapping key must be a scalar", true},
      {"custom tag", "a: !thing x", "line 1, column 4: unsupported tag \"!thing\"", true},
      {"unknown standard tag", "a: !!binary aGk=", "line 1, column 4: unsupported tag \"!!binary\"", true},
      {"tag against value", "a: !!int x", "line 1, column 4: a !!int scalar must be an integer", true},
      {"self-referring alias", "a: &x [1, *x]", "line 1, column 11: an alias refers to a node that contains it", true},
      {"unknown alias", "a: *nothing", "line 1, column 4: the referenced anchor is not defined", true},
      {"invalid UTF-8", "a: b\xff\xfe", "line 1, column 4: text is not valid UTF-8", true},
      {"invalid UTF-8 in a key", "\xc3(: 1", "line 1, column 1: text is not valid UTF-8", true},
  };
  for (const JsonCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = YamlToJson(c.yaml);
    if (c.error) {
      // The streamed text is evaluated only when the assertion fails, that is when `r` holds a
      // value, so `r->dump()` never reads a missing one. A failed ASSERT leaves the whole test,
      // and the rows after it do not run.
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      // Comparing dumped text checks more than equal values: `ordered_json` keeps insertion order,
      // so key order counts, and a floating-point 2.0 dumps differently from the integer 2.
      EXPECT_EQ(r->dump(), c.want);
    }
  }
}

// Checks the limits on nesting, on values and on bytes copied for anchors and aliases. The inputs
// are shaped so that the intended limit is the one that stops them, which the expected error text
// confirms.
TEST(YamlToJsonTest, Limits) {
  // Nesting: 100 levels pass, 101 do not.
  EXPECT_TRUE(YamlToJson(std::string(100, '[') + std::string(100, ']')));
  // All brackets stand on one line, so column 101 is the bracket that opens the first level too
  // many.
  auto deep = YamlToJson(std::string(101, '[') + std::string(101, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "line 1, column 101: nesting is deeper than 100 levels");
  // Far deeper than that stops in the parser without exhausting the stack.
  EXPECT_FALSE(YamlToJson(std::string(100'000, '[')));
  EXPECT_FALSE(YamlToJson(std::string(100'000, '{')));
  // In block style a run of "- " opens one list inside another, so this text nests 50,000 levels
  // deep without a bracket and takes a different route through the parser than the two flow cases.
  std::string dashes;
  for (int i = 0; i < 50'000; ++i) dashes += "- ";
  EXPECT_FALSE(YamlToJson(dashes + "x"));

  // Each level doubles the values an alias copies; ten levels of ten stay small, twenty of ten do not.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Line a1 stands for 100 scalars, a2 for 1,000 and a19 for 10^20, while the text stays under 2
  // KB. The reader therefore has to stop during the expansion; a check of the finished value would
  // come too late.
  for (int i = 1; i < 20; ++i) {
    laughs +=
        fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  }
  auto bomb = YamlToJson(laughs);
  ASSERT_FALSE(bomb);
  // Only the reason is compared, since the position and the byte figure depend on where the budget
  // runs out and on the length of the text.
  EXPECT_NE(bomb.error().Text().find("aliases copy more than"), std::string::npos) << bomb.error().Text();

  // Anchors nested a hundred deep around a large list: keeping each anchored copy counts against the limit.
  std::string nested;
  // The 99 anchored lists and the plain one inside them make exactly 100 levels, so the nesting
  // limit does not step in first. There is no alias here: the cost comes from 99 anchored nodes
  // that each contain the 5,001 scalars, about 495,000 scalars if all are kept.
  for (int i = 0; i < 99; ++i) nested += fmt::format("&n{} [", i);
  nested += "[";
  for (int i = 0; i < 5'000; ++i) nested += "x, ";
  nested += "x]" + std::string(99, ']');
  auto kept = YamlToJson(nested);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().Text().find("aliases copy more than"), std::string::npos) << kept.error().Text();

  // Many small values written out count against the values, which no byte budget catches.
  std::string many = "[";
  // With the last x this is 250,002 scalars, just past the limit. The text has no anchor or alias,
  // so the budget for copies cannot be what refuses it.
  for (int i = 0; i < 250'001; ++i) many += "x,";
  many += "x]";
  auto counted = YamlToJson(many);
  ASSERT_FALSE(counted);
  EXPECT_NE(counted.error().Text().find("the document expands to more than 250000 values"), std::string::npos)
      << counted.error().Text();

  // Aliases are limited by the bytes they copy, not by their number: a few large scalars aliased a thousand
  // times would take gigabytes, while the same scalar aliased a few times, and many aliases of small
  // values, are fine.
  const std::string big(64 * 1024, 'v');
  // The document is 72,546 bytes long, so the budget is 1,048,576 + 4 * 72,546 = 1,338,760 bytes.
  // That has room for about twenty copies of the 64 KiB text, far fewer than the thousand asked
  // for.
  std::string wide_aliases = "a: &a " + big + "\nb:\n";
  for (int i = 0; i < 1000; ++i) wide_aliases += "  - *a\n";
  auto wide_bomb = YamlToJson(wide_aliases);
  ASSERT_FALSE(wide_bomb);
  // The figure in the message is worked out from the document's size, so this pins both parts of
  // the formula, the fixed 1 MiB and the factor 4. The position in front of it is left open.
  EXPECT_TRUE(wide_bomb.error().Text().ends_with(
      fmt::format(": aliases copy more than {} bytes", (1 << 20) + 4 * wide_aliases.size())))
      << wide_bomb.error().Text();
  // Four copies take 256 KiB, well inside the fixed 1 MiB.
  std::string few_aliases = "a: &a " + big + "\nb: [*a, *a, *a, *a]\n";
  auto few = YamlToJson(few_aliases);
  ASSERT_TRUE(few) << few.error().Text();
  // Looks at the last alias, which must be a full copy of the text and not a shortened one.
  EXPECT_EQ((*few)["b"][3], big);
  // Here the budget is 1,048,576 + 4 * 70,016 bytes, or about 1.33 million. Spread over 10,000
  // copies that is some 132 bytes each, so whatever the reader charges for one {k: v} has to stay
  // below that.
  std::string small_aliases = "a: &a {k: v}\nb:\n";
  for (int i = 0; i < 10'000; ++i) small_aliases += "  - *a\n";
  auto small = YamlToJson(small_aliases);
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ((*small)["b"].size(), 10'000u);

  // A wide mapping is read in linear time.
  std::string wide;
  // No time is measured. A search for repeated keys that compared each key with all earlier ones
  // would need about five billion comparisons here, and the test would visibly drag. The 100,000
  // entries stay under the limit on values.
  for (int i = 0; i < 100'000; ++i) wide += fmt::format("k{}: {}\n", i, i);
  auto w = YamlToJson(wide);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->size(), 100'000u);
}

// Builds the expected message from text format. It uses EXPECT because ASSERT works only in
// functions returning void, so after a typo in a table the test is marked failed but goes on with
// whatever was parsed.
template <class M>
M Text(std::string_view text) {
  M m;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(std::string(text), &m)) << text;
  return m;
}

// One row for `YamlToMessage`. Unlike in `JsonCase` the document is a view, which is enough as
// long as the rows are string literals.
struct MessageCase {
  std::string_view name;
  std::string_view yaml;
  // An error text here includes the prefix of the stage that failed, "yaml to json: " or "json to
  // message: ".
  std::string_view want;  // text format of the message, or the error text when `error` is set
  bool error = false;
};

// Runs one row on a fresh message. As this is a function of its own, a failed ASSERT ends only
// this row, and the caller's loop goes on to the next.
void RunCase(const MessageCase& c, NullDocument null_document = NullDocument::kRefuse) {
  SCOPED_TRACE(c.name);
  yt::Document got;
  auto r = YamlToMessage(c.yaml, got, null_document);
  if (c.error) {
    ASSERT_FALSE(r) << got.ShortDebugString();
    EXPECT_EQ(r.error().Text(), c.want);
    return;
  }
  ASSERT_TRUE(r) << r.error().Text();
  // The expected text is parsed and not compared as a string, so field order and number format in
  // the tables do not matter. Presence does: "scalars {}" is a present, empty message and differs
  // from "".
  yt::Document want = Text<yt::Document>(c.want);
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(got, want))
      << "got: " << got.ShortDebugString() << "\nwant: " << want.ShortDebugString();
}

// Some rows depend on both stages. 1e2 has no point and so leaves the YAML stage as a string, yet
// an integer field takes it as 100. In -1.5s the sign goes to both parts, seconds -1 and nanos
// -500000000. Bytes "_-8" carry the bits 111111 111110 111100, whose first sixteen are 0xFF 0xEF.
// A null normally leaves a field absent, but for `any_value` it is a value of its own and the
// field is present.
TEST(YamlToMessageTest, Values) {
  const MessageCase kCases[] = {
      {"strings", "scalars: {text: hello}", R"(scalars { text: "hello" })"},
      {"quoted number as text", "scalars: {text: '42'}", R"(scalars { text: "42" })"},
      {"booleans", "scalars: {flag: yes}", "scalars { flag: true }"},
      {"integers", "scalars: {i32: -5, i64: '-9223372036854775808', u32: 4294967295, u64: '18446744073709551615'}",
       "scalars { i32: -5 i64: -9223372036854775808 u32: 4294967295 u64: 18446744073709551615 }"},
      {"integral float into an integer", "scalars: {u32: 1e2, i32: 3.0}", "scalars { u32: 100 i32: 3 }"},
      {"integer in a string", "scalars: {u32: '7'}", "scalars { u32: 7 }"},
      {"doubles", "scalars: {d: 0.25, f: '1.5'}", "scalars { d: 0.25 f: 1.5 }"},
      {"double from an integer", "scalars: {d: 3}", "scalars { d: 3 }"},
      {"infinity texts", "scalars: {d: '-Infinity', f: Infinity}", "scalars { d: -inf f: inf }"},
      {"enum by name", "scalars: {level: debug}", "scalars { level: debug }"},
      {"enum by number", "scalars: {level: 1}", "scalars { level: debug }"},
      {"undeclared enum number is kept", "scalars: {level: 7}", "scalars { level: 7 }"},
      {"bytes", "scalars: {data: aGVsbG8=}", R"(scalars { data: "hello" })"},
      {"url-safe bytes without padding", "scalars: {data: _-8}", R"(scalars { data: "\377\357" })"},
      {"durations", "scalars: {timeout: 20s}\nperiods: [0.5s, -1.5s, 0s, 315576000000s, 1.000000001s, '+3s', 5.s]",
       "scalars { timeout { seconds: 20 } } periods { nanos: 500000000 } periods { seconds: -1 nanos: -500000000 } "
       "periods {} periods { seconds: 315576000000 } periods { seconds: 1 nanos: 1 } periods { seconds: 3 } "
       "periods { seconds: 5 }"},
      {"timestamp", "scalars: {at: '2023-01-02T03:04:05Z'}", "scalars { at { seconds: 1672628645 } }"},
      {"value null", "scalars: {any_value: null}", "scalars { any_value { null_value: NULL_VALUE } }"},
      {"value mapping", "scalars: {any_value: {a: [1]}}",
       R"(scalars { any_value { struct_value { fields { key: "a" value { list_value { values { number_value: 1 } } } } } } })"},
      {"json name and schema name", "scalars: {camelName: a}", R"(scalars { camel_name: "a" })"},
      {"schema name", "scalars: {camel_name: a}", R"(scalars { camel_name: "a" })"},
      {"null leaves absent", "scalars:\ninner: null\ntags: ~", ""},
      {"empty mapping is present", "scalars: {}", "scalars {}"},
      {"lists", "tags: [a, b]\ninners: [{name: x}, {child: {name: z}}]",
       R"(tags: "a" tags: "b" inners { name: "x" } inners { child { name: "z" } })"},
      {"y is a boolean in YAML 1.1", "inners: [{name: y}]",
       "json to message: inners[0].name: want a string, got a boolean", true},
      {"maps", "by_name: {a: {name: x}}\nby_number: {'1': one, '-2': minus two}",
       R"(by_name { key: "a" value { name: "x" } } by_number { key: 1 value: "one" } by_number { key: -2 value: "minus two" })"},
      {"oneof member", "server: {name: s}", R"(server { name: "s" })"},
      {"oneof null member then another", "server: null\nsentinel: {}", "sentinel {}"},
      {"oneof scalar member", "address: ''", R"(address: "")"},
  };
  for (const MessageCase& c : kCases) RunCase(c);
}

// Errors carry the key path, with list entries by index and map entries by key. Several rows sit
// next to an accepted one in `Values`: level: 1 is fine, but a quoted '1' is looked up as a name
// and refused. The row -315576000000.5s shows that the fraction counts towards the range, and 1e39
// fits a double but not the float field `f`. For two members of a oneof, the path names the later
// one and the text the earlier.
TEST(YamlToMessageTest, Refusals) {
  const MessageCase kCases[] = {
      {"empty document", "", "json to message: the document must be a mapping, got null", true},
      {"comments only", "# x\n", "json to message: the document must be a mapping, got null", true},
      {"list document", "- a", "json to message: the document must be a mapping, got a list", true},
      {"scalar document", "text", "json to message: the document must be a mapping, got a string", true},
      {"malformed yaml", "scalars: {text: [}", "yaml to json: line 1, column 18: illegal flow end", true},
      {"unknown key", "scalars: {txt: a}", "json to message: scalars: unknown key \"txt\"", true},
      {"unknown key at the top", "tag: [a]", "json to message: unknown key \"tag\"", true},
      {"keys are case-sensitive", "Scalars: {}", "json to message: unknown key \"Scalars\"", true},
      {"number for a string", "scalars: {text: 42}", "json to message: scalars.text: want a string, got a number",
       true},
      {"boolean for a string", "scalars: {text: no}", "json to message: scalars.text: want a string, got a boolean",
       true},
      {"string for a boolean", "scalars: {flag: 'true'}", "json to message: scalars.flag: want a boolean, got a string",
       true},
      {"number for a boolean", "scalars: {flag: 1}", "json to message: scalars.flag: want a boolean, got a number",
       true},
      {"negative unsigned", "scalars: {u32: -1}",
       "json to message: scalars.u32: number out of the range 0 to 4294967295", true},
      {"unsigned too large", "scalars: {u32: 4294967296}",
       "json to message: scalars.u32: number out of the range 0 to 4294967295", true},
      {"fraction for an integer", "scalars: {i32: 1.5}",
       "json to message: scalars.i32: want an integer, got a fraction", true},
      {"hexadecimal text for an integer", "scalars: {u32: '0x10'}",
       "json to message: scalars.u32: want an integer, got a string that is not a number", true},
      {"list for an integer", "scalars: {i64: [1]}", "json to message: scalars.i64: want an integer, got a list", true},
      {"text for a double", "scalars: {d: abc}",
       "json to message: scalars.d: want a number, got a string that is not a number", true},
      {"float overflow", "scalars: {f: 1e39}", "json to message: scalars.f: number out of range", true},
      {"unknown enum name", "scalars: {level: DEBUG}",
       "json to message: scalars.level: \"DEBUG\" is not a value of Level", true},
      {"enum number in a string", "scalars: {level: '1'}",
       "json to message: scalars.level: \"1\" is not a value of Level", true},
      {"bad base64", "scalars: {data: '!!'}", "json to message: scalars.data: invalid base64", true},
      {"duration without unit", "scalars: {timeout: 20}",
       "json to message: scalars.timeout: want a duration such as \"20s\", got a number", true},
      {"duration in minutes", "scalars: {timeout: 1m}",
       "json to message: scalars.timeout: a duration is written as seconds with up to nine decimals and the letter "
       "s, such as \"20s\" or \"0.5s\"",
       true},
      {"duration with ten decimals", "scalars: {timeout: 1.0000000001s}",
       "json to message: scalars.timeout: a duration is written as seconds with up to nine decimals and the letter "
       "s, such as \"20s\" or \"0.5s\"",
       true},
      {"duration with a blank", "scalars: {timeout: ' 20s'}",
       "json to message: scalars.timeout: a duration is written as seconds with up to nine decimals and the letter "
       "s, such as \"20s\" or \"0.5s\"",
       true},
      {"duration without seconds", "scalars: {timeout: .5s}",
       "json to message: scalars.timeout: a duration is written as seconds with up to nine decimals and the letter "
       "s, such as \"20s\" or \"0.5s\"",
       true},
      {"duration out of range", "scalars: {timeout: 315576000001s}",
       "json to message: scalars.timeout: duration out of the range of plus or minus 315576000000 seconds", true},
      {"duration just beyond the range", "scalars: {timeout: -315576000000.5s}",
       "json to message: scalars.timeout: duration out of the range of plus or minus 315576000000 seconds", true},
      {"bad timestamp", "scalars: {at: yesterday}", "json to message: scalars.at: ", true},
      {"scalar for a list", "tags: a", "json to message: tags: want a list, got a string", true},
      {"null in a list", "tags: [a, null]", "json to message: tags[1]: a list entry cannot be null", true},
      {"bad entry of a list", "inners: [{name: x}, {nme: y}]", "json to message: inners[1]: unknown key \"nme\"", true},
      {"list for a message", "inner: [a]", "json to message: inner: want a mapping, got a list", true},
      {"scalar for a message", "inner: x", "json to message: inner: want a mapping, got a string", true},
      {"list for a map", "by_name: [a]", "json to message: by_name: want a mapping, got a list", true},
      {"bad map key", "by_number: {x: a}", "json to message: by_number[x]: map key \"x\" is not a number", true},
      {"null map value", "by_name: {a: null}", "json to message: by_name[a]: a map value cannot be null", true},
      {"two oneof members", "server: {}\nsentinel: {}",
       "json to message: sentinel: only one of the members of target may be given, and \"server\" is", true},
      {"the same field twice", "scalars: {camelName: a, camel_name: b}",
       "json to message: scalars.camel_name: the field is given twice", true},
      {"deep error path", "inners: [{child: {child: {nam: x}}}]",
       "json to message: inners[0].child.child: unknown key \"nam\"", true},
  };
  for (const MessageCase& c : kCases) {
    // The row is picked out by its name, so renaming it in the table would send it to `RunCase`,
    // where its `want`, a mere prefix, could not equal the full text.
    if (c.name == "bad timestamp") {
      // The runtime words this one; only the path is ours.
      yt::Document got;
      auto r = YamlToMessage(c.yaml, got, NullDocument::kRefuse);
      ASSERT_FALSE(r);
      // `rfind` with start position 0 can match only at the very beginning, which makes this a
      // test for the prefix that does not search the rest of the text.
      EXPECT_EQ(r.error().Text().rfind(std::string(c.want), 0), 0u) << r.error().Text();
      continue;
    }
    RunCase(c);
  }
}

// Kept out of the `Values` table because NaN is unequal to itself, so comparing messages for
// equality would fail even on a correct result. The plain word NaN is an ordinary string in YAML,
// unlike .nan, and the number fields accept that string.
TEST(YamlToMessageTest, NotANumber) {
  yt::Document got;
  ASSERT_TRUE(YamlToMessage("scalars: {d: NaN, f: NaN}", got, NullDocument::kRefuse));
  EXPECT_TRUE(std::isnan(got.scalars().d()));
  EXPECT_TRUE(std::isnan(got.scalars().f()));
}

TEST(YamlToMessageTest, NullDocuments) {
  for (std::string_view yaml : {"", "# only a comment\n", "null", "~\n"}) {
    SCOPED_TRACE(yaml);
    yt::Document got;
    // Puts something in the message beforehand; with a new message the size check below would pass
    // even if nothing were cleared.
    got.add_tags("left over");
    ASSERT_TRUE(YamlToMessage(yaml, got, NullDocument::kEmpty));
    EXPECT_EQ(got.ByteSizeLong(), 0u);
    // The same document and message again with the other policy, so the difference in outcome
    // comes from `NullDocument` alone.
    auto refused = YamlToMessage(yaml, got, NullDocument::kRefuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "json to message: the document must be a mapping, got null");
  }
  yt::Document got;
  // `kEmpty` makes an exception for null only; a list at the top is refused under either policy.
  EXPECT_FALSE(YamlToMessage("- a", got, NullDocument::kEmpty));
}

TEST(YamlToMessageTest, FailureLeavesTheMessageEmpty) {
  yt::Document got;
  // `tags` is valid and comes first in the document, while the number for `text` fails later. A
  // reader that stopped without clearing would leave the tag behind.
  ASSERT_FALSE(YamlToMessage("tags: [a]\nscalars: {text: 1}", got, NullDocument::kRefuse));
  EXPECT_EQ(got.ByteSizeLong(), 0u);
}

// Running out of memory anywhere in the reader, in the YAML parser or building the JSON value or the message,
// is an error like any other.
TEST(YamlToMessageTest, AllocationFailuresAreErrors) {
  // 4 MiB of text. With its terminator a string of this length needs more than 4 MiB, so even the
  // highest threshold below is reached.
  const std::string big(4 << 20, 'x');
  for (const std::string& doc : {"scalars: {text: " + big + "}", "scalars: {text: '" + big + "'}",
                                 "tags: [" + big + ", " + big + "]"}) {
    // A buffer that grows in steps crosses 1 MiB earlier than 4 MiB, so the thresholds let the
    // failure strike at different moments. The plain, quoted and listed forms of the text vary the
    // way through the parser as well.
    for (size_t from : {size_t{1} << 20, size_t{2} << 20, size_t{4} << 20}) {
      SCOPED_TRACE(from);
      yt::Document got;
      // Declared outside the inner block so that the result outlives the guard. The assertions
      // then run with normal allocation, and a failing one can still build its report.
      base::Result<void> r;
      {
        LargeAllocationsFail fail(from);
        r = YamlToMessage(doc, got, NullDocument::kRefuse);
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "yaml to json: not enough memory to read the document");
    }
  }
  // Built before the guard exists, so the large allocation that fails is one made by
  // `JsonToMessage`. The nested braces form pairs of a key and a value, which the library turns
  // into objects.
  nlohmann::ordered_json json = {{"scalars", {{"text", big}}}};
  yt::Document got;
  base::Result<void> r;
  {
    LargeAllocationsFail fail(1 << 20);
    r = JsonToMessage(json, got);
  }
  ASSERT_FALSE(r);
  // No "json to message: " in front here: the function is called directly, and `YamlToMessage` is
  // what adds the stage.
  EXPECT_EQ(r.error().Text(), "not enough memory to read the document");
  EXPECT_EQ(got.ByteSizeLong(), 0u);
  // Without the failures the same documents are read.
  ASSERT_TRUE(JsonToMessage(json, got));
  // Compares sizes and not the strings, which would print megabytes on a mismatch. The message is
  // the one from the failed call, so this also shows that it can be used again.
  EXPECT_EQ(got.scalars().text().size(), big.size());
}

// Hostile documents and random mutations of a valid one: every outcome is a message or an error, never a
// crash, a sanitizer report or a hang.
TEST(YamlToMessageTest, HostileDocuments) {
  // Broken escapes, aliases to themselves, directives, lone indicators and numbers past their
  // ranges. No outcome is listed per entry, since for these inputs either result is acceptable.
  const std::string_view kHostile[] = {
      "\xef\xbb\xbf"
      "scalars: {text: bom}",
      "\xff\xfe"
      "s\0c\0",
      std::string_view("scalars: {text: \"a\0b\"}", 23),
      "scalars: {text: \"\\ud800\"}",
      "scalars: {text: \"\\U0010FFFF\"}",
      "scalars: {text: \"\\x\"}",
      "&a a: *a",
      "*a",
      "a: &a\n  b: *a\n",
      "? a\n? b\n",
      "- - - - - - - - - - - - - - - - - - - - - -",
      "{a: {b: {c: {d: [[[[[[[[[[]]]]]]]]]]}}}}",
      "scalars: !!map {text: a}",
      "scalars: !!seq [a]",
      "%YAML 1.1\n---\nscalars: {}",
      "%TAG ! tag:example.com,2000:\n---\nscalars: !x {}",
      "--- !!str\n...",
      "scalars: {timeout: 99999999999999999999999s}",
      "scalars: {i64: 1e400}",
      "scalars: {u64: -0}",
      "scalars: {i32: '-0'}",
      "scalars: {d: 1e-400}",
      "by_number: {'99999999999': a}",
      "\t\t\t",
      ":::",
      "'",
      "\"",
      "[",
      "{",
      "!",
      "&",
      "*",
      "|",
      ">",
      "%",
      "@",
      "`",
      "---\n---\n---",
      "a: b: c",
      "a: 'b\n",
  };
  for (std::string_view doc : kHostile) {
    SCOPED_TRACE(doc);
    yt::Document got;
    // With `kEmpty` an entry that amounts to a null document counts as read and need not give an
    // error.
    auto r = YamlToMessage(doc, got, NullDocument::kEmpty);
    if (!r) {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }

  // Valid as it stands, and broad on purpose: scalars of several types, a duration, lists, an
  // anchor with its alias, a map and a oneof member, so that small edits reach many branches of
  // the reader.
  const std::string seed =
      "scalars:\n  text: hello\n  flag: yes\n  u32: 7\n  d: 0.5\n  level: debug\n  timeout: 20s\n"
      "tags: [a, b]\ninners:\n  - name: x\n    child: &c {name: y}\n  - *c\nby_name: {k: {name: v}}\n"
      "server: {name: s}\n";
  // Mostly tokens with a meaning in YAML, which change the structure far more often than random
  // letters would. The bytes 0xFF and 0xC3 break the UTF-8 unless a fitting byte happens to follow
  // the latter.
  const std::string kPieces[] = {"[",  "]",  "{",   "}",    ":",      ": ",     "- ", "\n",    "  ",
                                 "'",  "\"", "&a ", "*a",   "!!str ", "!!int ", "~",  "#",     ",",
                                 "? ", "|",  ">",   "\xff", "\xc3",   "\t",     "%",  "---\n", "\\"};
  // The fixed seed makes the runs of one build try the same 3,000 documents, so a failure can be
  // repeated. Adding or removing a call of `rng` changes all documents after it.
  std::mt19937 rng(20240601);
  int parsed = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    // The check for an empty text guards the remainders by `doc.size()` below, which would divide
    // by zero. Four edits remove at most 32 bytes, so it matters only if the seed text is made
    // much shorter.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0:
          doc.insert(at, kPieces[rng() % std::size(kPieces)]);
          break;
        case 1:
          // Removes one to eight bytes; near the end `erase` stops at the last one, so the count
          // needs no limit here.
          doc.erase(at, 1 + rng() % 8);
          break;
        case 2:
          // Any byte value may appear, including NUL, other control characters and halves of UTF-8
          // sequences.
          doc[at] = static_cast<char>(rng() % 256);
          break;
        case 3:
          // Repeats a piece of up to 16 bytes elsewhere, which can yield repeated keys or anchors.
          // `substr` returns a copy, so inserting into the same string is well defined. The order
          // of the two `rng` calls is up to the compiler, so another compiler may produce other
          // documents.
          doc.insert(at, doc.substr(rng() % doc.size(), 1 + rng() % 16));
          break;
      }
    }
    yt::Document got;
    // Under `kRefuse` a mutation that leaves only a null document counts as refused.
    auto r = YamlToMessage(doc, got, NullDocument::kRefuse);
    if (r) {
      ++parsed;
    } else {
      ++refused;
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
  // Both outcomes occur, so the mutations neither all break nor all miss the document.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace agent_server::tool::yamlmsg
