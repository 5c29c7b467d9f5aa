/*
 * Checks schema-declared validation by building messages, running `Validate` on them and comparing
 * the complete failure text, so wording, code names, indexes and the chain of causes are all part
 * of the contract pinned here. The bulk of the cases sit in tables: each row is parsed from
 * protobuf text format into a fresh message, and the row's name is added to any failure output.
 * Other tests read the `ValidationError` payload directly, call the naming helpers, or run
 * `Validate` from several threads at once. Under the address sanitizer a further test counts heap
 * allocations; it has to validate its messages once before counting, because the first use of a
 * type prepares that type's checks.
 */
#include "agent-server/internal/tool/validator/validator.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/tool/validator/testdata/badrules.pb.h"
#include "internal/tool/validator/testdata/leaf.pb.h"
#include "internal/tool/validator/testdata/norules.pb.h"
#include "internal/tool/validator/testdata/rules.pb.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; g++ ships no header declaring it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace agent_server::tool::validator {
namespace {

namespace vt = ::varnel::agent::validatortest;
namespace pb = ::google::protobuf;

// A parse failure is recorded without stopping the test, and the partly filled message is still
// returned. When a row has bad text, look at the parse failure first; the mismatch reported after
// it is a consequence.
template <class M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// The text of a failed validation, or "" when it passed.
std::string ErrorText(const pb::Message& m) {
  // The text includes the causes, so one string comparison covers every nested level. Since ""
  // stands for success, a row with an empty expectation asserts that validation passes.
  auto r = Validate(m);
  return r ? "" : r.error().Text();
}

// A valid `Everything`, to which each case appends the fields it changes.
constexpr std::string_view kValidBase = R"(required_leaf { name: "x" } name: "n" last: "l" )";

struct Case {
  std::string_view name;
  std::string_view text;  // appended to kValidBase unless `standalone`
  std::string_view want;  // "" when validation passes
  // Needed when a case leaves out or replaces something the base sets. The text parser refuses a
  // singular field given twice or a second member of the same oneof, so `leaf {}` cannot simply be
  // appended after the base's `name: "n"`; such a row spells out the whole message.
  bool standalone = false;
};

// Walks one message type through every kind of rule, the presence rules and the order of the walk.
// In text format `positive {}` makes the Duration present with value zero, so `gt` fails, whereas
// leaving the field out skips the check.
TEST(ValidateTest, Everything) {
  // Some rows pin less obvious outcomes. NaN passes `gte` 0 because a value fails only if it
  // compares less than the bound, and NaN does not. `meta { leaf {} }` passes although that leaf
  // has an empty name: the walk stops at a type that is not validated. In `rate: -1 positive {}`
  // both fields are wrong and `Positive` is reported, so the order of the input text plays no
  // part. With `last: ""` and the required oneof unset, `Last` is reported, since plain fields
  // come before oneofs.
  const Case kCases[] = {
      {"valid", "", ""},
      {"required message absent", R"(name: "n" last: "l")", "invalid Everything.RequiredLeaf: value is required", true},
      {"required message present but empty", R"(required_leaf {} name: "n" last: "l")",
       "invalid Everything.RequiredLeaf: embedded message failed validation | caused by: invalid Leaf.Name: value "
       "length must be at least 1 runes",
       true},
      {"in: empty text", R"(network: "")", ""},
      {"in: tcp", R"(network: "tcp")", ""},
      {"in: unix", R"(network: "unix")", ""},
      {"in: capitals", R"(network: "TCP")", "invalid Everything.Network: value must be in list [ tcp unix]"},
      {"in: tcp4", R"(network: "tcp4")", "invalid Everything.Network: value must be in list [ tcp unix]"},
      {"pattern: empty", R"(server_url: "")", ""},
      {"pattern: grpc", R"(server_url: "grpc://host:1")", ""},
      {"pattern: grpcs", R"(server_url: "grpcs://host")", ""},
      {"pattern: http", R"(server_url: "http://host")",
       R"x(invalid Everything.ServerUrl: value does not match regex pattern "(?:^$|^grpcs?://)")x"},
      {"pattern: not at start", R"(server_url: "x grpc://host")",
       R"x(invalid Everything.ServerUrl: value does not match regex pattern "(?:^$|^grpcs?://)")x"},
      {"gt: absent", "", ""},
      {"gt: zero", "positive {}", "invalid Everything.Positive: value must be greater than 0s"},
      {"gt: one nanosecond", "positive { nanos: 1 }", ""},
      {"gt: negative", "positive { seconds: -1 }", "invalid Everything.Positive: value must be greater than 0s"},
      {"gte: zero", "non_negative {}", ""},
      {"gte: minus one nanosecond", "non_negative { nanos: -1 }",
       "invalid Everything.NonNegative: value must be greater than or equal to 0s"},
      {"duration beyond range", "positive { seconds: 315576000001 }",
       "invalid Everything.Positive: value is not a valid duration | caused by: duration of 315576000001 seconds "
       "is beyond the range of plus or minus 315576000000 seconds"},
      {"duration at the range end", "positive { seconds: 315576000000 nanos: 999999999 }", ""},
      {"duration nanos out of range", "non_negative { nanos: 1000000000 }",
       "invalid Everything.NonNegative: value is not a valid duration | caused by: duration nanoseconds "
       "1000000000 out of range"},
      {"duration with opposite signs", "positive { seconds: 1 nanos: -1 }",
       "invalid Everything.Positive: value is not a valid duration | caused by: duration of 1 seconds and -1 "
       "nanoseconds has opposite signs"},
      {"duration without rules is not tested", "unchecked { seconds: 1 nanos: -1 }", ""},
      {"double: zero", "rate: 0", ""},
      {"double: negative zero", "rate: -0.0", ""},
      {"double: NaN", "rate: nan", ""},
      {"double: negative", "rate: -0.5", "invalid Everything.Rate: value must be greater than or equal to 0"},
      {"double: minus infinity", "rate: -inf", "invalid Everything.Rate: value must be greater than or equal to 0"},
      {"list entry", R"(filters { api_groups: "" kinds: "Pod" } filters { kinds: "Pod" })",
       "invalid Everything.Filters[1]: embedded message failed validation | caused by: invalid "
       "Filter.ApiGroups: value must contain at least 1 item(s)"},
      {"map entry", R"(leaves { key: 7 value {} })",
       "invalid Everything.Leaves[7]: embedded message failed validation | caused by: invalid Leaf.Name: value "
       "length must be at least 1 runes"},
      {"map entry valid", R"(leaves { key: 7 value { name: "x" } })", ""},
      {"message of a file without rules", "meta { leaf {} }", ""},
      {"any is not looked into", R"(any { type_url: "type.googleapis.com/x" value: "\001" })", ""},
      {"required oneof unset", R"(required_leaf { name: "x" } last: "l")",
       "invalid Everything.Target: value is required", true},
      {"required oneof: scalar member at zero counts as set", R"(required_leaf { name: "x" } name: "" last: "l")",
       "invalid Everything.Name: value length must be at least 1 runes", true},
      {"required oneof: message member", R"(required_leaf { name: "x" } leaf {} last: "l")",
       "invalid Everything.Leaf: embedded message failed validation | caused by: invalid Leaf.Name: value "
       "length must be at least 1 runes",
       true},
      {"optional oneof member", "other {}",
       "invalid Everything.Other: embedded message failed validation | caused by: invalid Leaf.Name: value "
       "length must be at least 1 runes"},
      {"fields before oneofs", R"(required_leaf { name: "x" } last: "")",
       "invalid Everything.Last: value length must be at least 1 runes", true},
      {"first failure wins", R"(network: "x" rate: -1)",
       "invalid Everything.Network: value must be in list [ tcp unix]"},
      {"declaration order, not field numbers", R"(rate: -1 positive {})",
       "invalid Everything.Positive: value must be greater than 0s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Base and case text are joined before parsing, so the order in which a row lists its fields
    // affects the parser alone, not the walk.
    std::string text = c.standalone ? std::string(c.text) : std::string(kValidBase) + std::string(c.text);
    auto m = Parse<vt::Everything>(text);
    EXPECT_EQ(ErrorText(m), c.want);
  }
}

TEST(ValidateTest, Filter) {
  // An empty string still counts as a list entry: `api_groups: ""` satisfies the item count and
  // has no rule on its entries, while an empty kind fails its own length rule. With two empty
  // kinds index 0 is reported, and with nothing set `ApiGroups` is reported ahead of `Kinds`.
  const Case kCases[] = {
      {"empty api group passes", R"(api_groups: "" kinds: "Pod")", ""},
      {"empty kind", R"(api_groups: "" kinds: "Pod" kinds: "")",
       "invalid Filter.Kinds[1]: value length must be at least 1 runes"},
      {"first kind empty", R"(api_groups: "apps" kinds: "" kinds: "")",
       "invalid Filter.Kinds[0]: value length must be at least 1 runes"},
      {"no kinds", R"(api_groups: "apps")", "invalid Filter.Kinds: value must contain at least 1 item(s)"},
      {"nothing", "", "invalid Filter.ApiGroups: value must contain at least 1 item(s)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Parse<vt::Filter>(std::string(c.text))), c.want);
  }
}

// The minimum length counts code points rather than bytes, and a byte that is not part of valid
// UTF-8 counts as one.
TEST(ValidateTest, StringLengthCountsCodePoints) {
  const Case kCases[] = {
      {"one blank", R"(name: " ")", ""},
      {"empty", R"(name: "")", "invalid Leaf.Name: value length must be at least 1 runes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Parse<vt::Leaf>(std::string(c.text))), c.want);
  }
  // Holds the raw bytes as a string, so malformed UTF-8 can be handed straight to the setter
  // without going through the text parser.
  struct Code {
    std::string_view name;
    std::string code;
    bool ok;
  };
  // The minimum is 3. "a\xc3\xa9" is three bytes but two code points and fails; the surrogate
  // encoding \xed\xa0\x80 is invalid, so its three bytes count as three and pass; the truncated
  // \xe2\x82 counts as two and fails. The four-byte literal is split before "ab" because a hex
  // escape would otherwise take in the letters a and b as further hex digits.
  const Code kCodes[] = {
      {"three letters", "abc", true},
      {"two letters", "ab", false},
      {"two code points in three bytes", "a\xc3\xa9", false},
      {"three code points in six bytes", "\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"four-byte code point and two letters",
       "\xf0\x9f\x98\x80"
       "ab",
       true},
      {"three invalid bytes count as three", "\xff\xfe\xfd", true},
      {"a truncated sequence counts per byte", "\xe2\x82", false},
      {"a surrogate encoding counts per byte", "\xed\xa0\x80", true},
      {"an overlong encoding counts per byte", "\xc0\xaf", false},
  };
  for (const Code& c : kCodes) {
    SCOPED_TRACE(c.name);
    vt::Bounds b;
    b.set_code(c.code);
    // The ratio and the two named leaves satisfy the other rules of `Bounds`, leaving `code` as
    // the only field that can fail. An unset ratio would be 0, below its bound of 0.5, and fewer
    // than two leaves would fail the item count.
    b.set_ratio(1);
    b.add_leaves()->set_name("a");
    b.add_leaves()->set_name("b");
    EXPECT_EQ(ErrorText(b), c.ok ? "" : "invalid Bounds.Code: value length must be at least 3 runes");
  }
}

TEST(ValidateTest, ReasonsShowTheirParameters) {
  // The bounds appear in the reasons as formatted values: 90 seconds reads "1m30s". `gt` is
  // strict, so a timeout of 90 seconds fails and 91 passes, while `gte` accepts a ratio of exactly
  // 0.5. A list with too few entries fails on its count; with two entries the count passes and the
  // nameless second one is reported as `Leaves[1]`.
  const Case kCases[] = {
      {"duration bound", R"(code: "abc" ratio: 1 timeout { seconds: 90 } leaves { name: "a" } leaves { name: "b" })",
       "invalid Bounds.Timeout: value must be greater than 1m30s"},
      {"double bound", R"(code: "abc" ratio: 0.25 leaves { name: "a" } leaves { name: "b" })",
       "invalid Bounds.Ratio: value must be greater than or equal to 0.5"},
      {"item count", R"(code: "abc" ratio: 1 leaves { name: "a" })",
       "invalid Bounds.Leaves: value must contain at least 2 item(s)"},
      {"list entry after its count", R"(code: "abc" ratio: 1 leaves { name: "a" } leaves {})",
       "invalid Bounds.Leaves[1]: embedded message failed validation | caused by: invalid Leaf.Name: value "
       "length must be at least 1 runes"},
      {"valid", R"(code: "abc" timeout { seconds: 91 } ratio: 0.5 leaves { name: "a" } leaves { name: "b" })", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Parse<vt::Bounds>(std::string(c.text))), c.want);
  }
}

TEST(ValidateTest, Uri) {
  // An empty URL is stopped by the length rule before the URI rule sees it. A bare host and a
  // plain path do parse, but have no scheme, and so get the "absolute" reason rather than the
  // "valid URI" one.
  const Case kCases[] = {
      {"absolute", R"(url: "https://varnel.example.com")", ""},
      {"empty fails min_len first", R"(url: "")", "invalid HttpRequest.Url: value length must be at least 1 runes"},
      {"bare host", R"(url: "varnel.example.com")", "invalid HttpRequest.Url: value must be absolute"},
      {"path", R"(url: "/api/v4")", "invalid HttpRequest.Url: value must be absolute"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Parse<vt::HttpRequest>(std::string(c.text))), c.want);
  }

  // The unclosed bracket makes the URL parser itself fail, which is the case where a string rule
  // carries a cause.
  auto r = Validate(Parse<vt::HttpRequest>(R"(url: "http://[::1")"));
  ASSERT_FALSE(r);
  const auto* v = r.error().As<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Field(), "Url");
  EXPECT_EQ(v->Reason(), "value must be a valid URI");
  ASSERT_NE(v->Cause(), nullptr);
  // The expected text is assembled from the cause's own text, so the parser's full wording is not
  // fixed here; the next check looks just for the part that identifies the problem.
  EXPECT_EQ(r.error().Text(), "invalid HttpRequest.Url: value must be a valid URI | caused by: " + v->Cause()->Text());
  EXPECT_NE(v->Cause()->Text().find("missing ']' in host"), std::string::npos) << v->Cause()->Text();
}

TEST(ValidateTest, NestedRecordNames) {
  // The URL is valid so that the walk gets as far as the map. The entry is named by its key,
  // `Header[Accept]`, and the nested type by its enclosing message, `HttpRequest_Header`.
  auto m = Parse<vt::HttpRequest>(R"(url: "http://x" header { key: "Accept" value {} })");
  auto r = Validate(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "invalid HttpRequest.Header[Accept]: embedded message failed validation | caused by: invalid "
            "HttpRequest_Header.Value: value must contain at least 1 item(s)");
  const auto* v = r.error().As<ValidationError>();
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->Cause(), nullptr);
  // The cause of a nested failure carries its own `ValidationError`, so callers can descend level
  // by level instead of parsing the text.
  const auto* inner = v->Cause()->As<ValidationError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->ErrorName(), "HttpRequest_HeaderValidationError");
  EXPECT_EQ(inner->Record(), "HttpRequest_Header");
}

TEST(ValidateTest, ThreeDeep) {
  // `leaf {}` is present with an empty name, so the failure starts at the innermost message and is
  // wrapped once by `Middle` and once by `Top`.
  auto r = Validate(Parse<vt::Top>("middle { leaf {} }"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "invalid Top.Middle: embedded message failed validation | caused by: invalid Middle.Leaf: embedded "
            "message failed validation | caused by: invalid Leaf.Name: value length must be at least 1 runes");
  const auto* top = r.error().As<ValidationError>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->ErrorName(), "TopValidationError");
  EXPECT_EQ(top->Field(), "Middle");
  EXPECT_EQ(top->Reason(), "embedded message failed validation");
  EXPECT_FALSE(top->Key());
  const auto* middle = top->Cause()->As<ValidationError>();
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->ErrorName(), "MiddleValidationError");
  EXPECT_FALSE(middle->Key());
  const auto* leaf = middle->Cause()->As<ValidationError>();
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->ErrorName(), "LeafValidationError");
  EXPECT_EQ(leaf->Field(), "Name");
  // The innermost failure is a plain length rule with nothing underneath, which ends the chain.
  EXPECT_EQ(leaf->Cause(), nullptr);
  EXPECT_FALSE(leaf->Key());
}

TEST(ValidateTest, AbsentMessages) {
  EXPECT_TRUE(Validate(static_cast<const pb::Message*>(nullptr)));
  // A nested message that is not set is skipped, at the first level here and at the second in the
  // next line. Compare `ThreeDeep`, where the same leaf is present but empty and fails.
  EXPECT_TRUE(Validate(Parse<vt::Top>("")));
  EXPECT_TRUE(Validate(Parse<vt::Top>("middle {}")));
  vt::Everything m = Parse<vt::Everything>(std::string(kValidBase));
  // The generated getter returns a default instance when the field is unset, and that instance
  // would fail on its empty name. Testing presence first and passing null is what makes an absent
  // message pass.
  const pb::Message* nested = m.has_other() ? &m.other() : nullptr;
  EXPECT_TRUE(Validate(nested));
}

TEST(ValidateTest, RecursiveTypes) {
  // A type that contains itself must not send the preparation of its checks into endless
  // recursion. The walk ends with the data: "a" and "b" pass, and the third level's empty name is
  // reported through two `Child` wrappers.
  EXPECT_EQ(ErrorText(Parse<vt::Recursive>(R"(name: "a" child { name: "b" child { name: "" } })")),
            "invalid Recursive.Child: embedded message failed validation | caused by: invalid Recursive.Child: "
            "embedded message failed validation | caused by: invalid Recursive.Name: value length must be at "
            "least 1 runes");
  EXPECT_EQ(ErrorText(Parse<vt::Recursive>(R"(name: "a" child { name: "b" })")), "");
}

TEST(ValidateTest, WhichTypesAreValidated) {
  EXPECT_TRUE(HasValidate(vt::Leaf::descriptor()));
  // Has no rule of its own, yet is validated because of the schema file it belongs to. That
  // matters for its nested messages, as the last check of this test shows.
  EXPECT_TRUE(HasValidate(vt::NoOwnRules::descriptor()));
  EXPECT_TRUE(HasValidate(vt::HttpRequest::Header::descriptor()));
  EXPECT_FALSE(HasValidate(vt::Unvalidated::descriptor()));
  EXPECT_FALSE(HasValidate(pb::Duration::descriptor()));
  EXPECT_FALSE(HasValidate(pb::Any::descriptor()));

  // The same invalid leaf is ignored inside `Unvalidated` and reported inside `NoOwnRules`; the
  // containing type decides whether the walk goes on.
  EXPECT_EQ(ErrorText(Parse<vt::Unvalidated>("leaf {}")), "");
  EXPECT_EQ(ErrorText(Parse<vt::NoOwnRules>(R"(text: "")")), "");
  EXPECT_EQ(ErrorText(Parse<vt::NoOwnRules>("leaf {}")),
            "invalid NoOwnRules.Leaf: embedded message failed validation | caused by: invalid Leaf.Name: value "
            "length must be at least 1 runes");
}

TEST(ValidateTest, CodeNames) {
  struct Name {
    std::string_view schema, code;
  };
  // Capitals already in a name are kept, so "ListenAgentCF", which has no underscores, comes back
  // unchanged. "max_connection_age" loses its two underscores and gains three capitals.
  const Name kNames[] = {
      {"max_connection_age", "MaxConnectionAge"},
      {"url_path_prefix", "UrlPathPrefix"},
      {"varnel", "Varnel"},
      {"tls", "Tls"},
      {"listen_network_enum", "ListenNetworkEnum"},
      {"redis_config", "RedisConfig"},
      {"ListenAgentCF", "ListenAgentCF"},
  };
  for (const Name& n : kNames) EXPECT_EQ(CamelCase(n.schema), n.code);

  const pb::Descriptor* e = vt::Everything::descriptor();
  // The schema name here already ends in an underscore. Camel case drops it, giving "Descriptor",
  // which clashes with an operation every message has, so the underscore is added back.
  EXPECT_EQ(FieldCodeName(e->FindFieldByName("descriptor_")), "Descriptor_");
  EXPECT_EQ(FieldCodeName(e->FindFieldByName("required_leaf")), "RequiredLeaf");
  EXPECT_EQ(OneofCodeName(e->FindOneofByName("optional_target")), "OptionalTarget");
  EXPECT_EQ(RecordName(vt::HttpRequest::Header::descriptor()), "HttpRequest_Header");
  EXPECT_EQ(RecordName(vt::Everything::descriptor()), "Everything");
}

TEST(ValidationErrorTest, TextForm) {
  // Built by hand rather than by `Validate`, which shows that a caller can report a check between
  // two fields in the same form. Without the last two arguments there is no cause and the failure
  // concerns a value.
  ValidationError plain("AgentCF", "RedisConnInfoRefresh", "must be smaller than RedisConnInfoTtl");
  EXPECT_EQ(plain.Error(), "invalid AgentCF.RedisConnInfoRefresh: must be smaller than RedisConnInfoTtl");
  EXPECT_EQ(plain.ErrorName(), "AgentCFValidationError");
  EXPECT_EQ(plain.ToError().Text(), plain.Error());

  // With the key flag set the text starts "invalid key for" instead of "invalid", and the cause is
  // appended at the end.
  ValidationError key("Labels", "Values[x]", "value length must be at least 1 runes", base::Error("bad"), true);
  EXPECT_EQ(key.Error(), "invalid key for Labels.Values[x]: value length must be at least 1 runes | caused by: bad");
  // Converting to an error must keep the whole record, so field, key flag and cause are read back
  // from the payload.
  base::Error err = key.ToError();
  const auto* v = err.As<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->Key());
  EXPECT_EQ(v->Field(), "Values[x]");
  ASSERT_NE(v->Cause(), nullptr);
  EXPECT_EQ(v->Cause()->Text(), "bad");
}

TEST(ValidateTest, ConcurrentFirstUse) {
  // `Bounds` is validated here first in this test binary only if this test runs alone; either way every
  // thread must see the same result while the checks are being prepared.
  constexpr int kThreads = 8;
  // "ab" has two code points where three are needed. The message is built before the threads start
  // and they only read it, so they share nothing writable except the mismatch counter.
  vt::Bounds bad = Parse<vt::Bounds>(R"(code: "ab" ratio: 1)");
  // Releases the threads together so that their first calls overlap. The count must equal the
  // number of threads started: with fewer arrivals, `arrive_and_wait` would block for good.
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Capturing by reference is valid because all threads are joined before these locals go out of
    // scope.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // The first round may meet the checks while they are being prepared; the later rounds read
      // the finished ones.
      for (int k = 0; k < 200; ++k) {
        if (ErrorText(bad) != "invalid Bounds.Code: value length must be at least 3 runes") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ValidateDeathTest, RuleOnTheWrongTypeIsASchemaBug) {
  vt::BadRules m;
  // The message is empty, so the abort comes from preparing the type's checks and not from any
  // field value. `EXPECT_DEATH` runs the call in a child process and searches its error output for
  // the pattern; the cast discards a result that may not be ignored silently.
  EXPECT_DEATH((void)Validate(m), "varnel.agent.validatortest.BadRules.count: string rules");
}

#if defined(__SANITIZE_ADDRESS__)
// Switches counting on for short stretches. The hook sees allocations from the whole process, on
// any thread, hence the atomics.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// Runs inside the allocator, so it must not allocate; it does no more than touch the two atomics.
void OnMalloc(const volatile void*, size_t) {
  if (counting.load()) ++allocations;
}
void OnFree(const volatile void*) {}

TEST(ValidateTest, PassingValidateAllocatesNothing) {
  // Sets a string, a duration, a double, a list and a map entry, so the passing walk goes through
  // each of these paths and not just the required fields.
  auto m = Parse<vt::Everything>(std::string(kValidBase) +
                                 R"(network: "tcp" server_url: "grpc://x" positive { seconds: 1 } rate: 1
                                    filters { api_groups: "" kinds: "Pod" } leaves { key: 1 value { name: "x" } })");
  vt::HttpRequest h = Parse<vt::HttpRequest>(R"(url: "http://x" header { key: "a" value { value: "b" } })");
  // Must come before counting starts, since compiling patterns and building reason texts may
  // allocate.
  ASSERT_TRUE(Validate(m));  // prepares the checks
  ASSERT_TRUE(Validate(h));
  ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree), 1);
  // The hook sees allocations at all.
  counting = true;
  // A string of 100 characters is too long for the in-object buffer and is certain to use the
  // heap. Without this probe, a hook that never fired would give a count of zero and the test
  // would pass for the wrong reason.
  auto probe = std::make_unique<std::string>(100, 'x');
  counting = false;
  ASSERT_GT(allocations.load(), 0);
  // Drops the probe's allocations so that the final count covers the `Validate` call alone.
  allocations = 0;

  counting = true;
  // The result is reduced to a bool and checked after counting is off, keeping the test
  // framework's own allocations out of the count.
  bool ok = static_cast<bool>(Validate(m));
  counting = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(allocations.load(), 0);
}
#endif

}  // namespace
}  // namespace agent_server::tool::validator
