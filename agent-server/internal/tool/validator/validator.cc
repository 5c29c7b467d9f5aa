/*
 * Checks protobuf messages against the rules written as options in their schema. On first use of a
 * message type the registry reads its options by reflection and builds a plan, with failure texts
 * and compiled patterns ready, also for the message types its fields reach. Validate fetches the
 * plan and Walk runs it over the message, descending into nested messages and stopping at the
 * first failure. Plans are shared between threads: they are built under an exclusive lock, not
 * changed afterwards and never freed. A rule that does not fit its field aborts the program while
 * the plan is built.
 */
#include "agent-server/internal/tool/validator/validator.h"

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/url.h"
#include "validate/validate.pb.h"

namespace agent_server::tool::validator {

namespace pb = ::google::protobuf;

namespace {

constexpr std::string_view kRequired = "value is required";
constexpr std::string_view kEmbedded = "embedded message failed validation";
constexpr std::string_view kInvalidDuration = "value is not a valid duration";
constexpr std::string_view kInvalidUri = "value must be a valid URI";
constexpr std::string_view kNotAbsolute = "value must be absolute";

// The limits protobuf sets for its Duration type, the same in both directions. They are far wider
// than 64-bit nanoseconds can hold, so a valid duration may still be clamped by ClampedNanos.
constexpr int64_t kMaxDurationSeconds = 315'576'000'000;
constexpr int32_t kMaxDurationNanos = 999'999'999;

// Number text as the failure reasons print bounds: shortest round-trip digits, in exponent form when the
// exponent is below -4 or at least the larger of 6 and the digit count ("0", "0.5", "1e+06").
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::array<char, 64> buf;
  // The longest shortest-form double, such as -1.7976931348623157e+308, has 24 characters, so the
  // buffer is large enough and `ec` needs no test.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string sci(buf.data(), end);
  // sci is "[-]d[.ddd]e[+-]xx".
  bool neg = sci[0] == '-';
  std::string_view body = std::string_view(sci).substr(neg ? 1 : 0);
  size_t e = body.find('e');
  std::string digits;
  for (char c : body.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the sign and leading zeros, so "+06" gives 6 and "-05" gives -5.
  int exp = std::atoi(std::string(body.substr(e + 1)).c_str());
  int nd = static_cast<int>(digits.size());
  // With 1000000 the digits are "1", so the limit is 6 and the exponent 6 reaches it: "1e+06".
  // With 1234567 there are seven digits, the limit is 7 and the number is printed in full.
  int eprec = nd > 6 ? nd : 6;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  // For 0.05 the digits are "5" and the exponent is -2, so one zero goes between the point and the
  // digit.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // A whole number whose trailing zeros were dropped by the shortest form: 1500 has digits "15"
  // and exponent 3, so two zeros are put back.
  if (nd <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
    return out;
  }
  // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits go
  // before it.
  out += digits.substr(0, static_cast<size_t>(exp + 1));
  out += '.';
  out += digits.substr(static_cast<size_t>(exp + 1));
  return out;
}

// Code points in `s`, each byte that does not start a valid UTF-8 sequence counting as one.
uint64_t RuneCount(std::string_view s) {
  uint64_t n = 0;
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // False beyond the end of the string, so a sequence cut short is counted byte by byte: the bytes
  // E2 82 alone count as two.
  const auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = byte(i);
    size_t width = 1;
    // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = byte(i + 1);
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // be a surrogate. Neither is valid UTF-8, so the width stays 1.
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F)) width = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = byte(i + 1);
      // The same for four bytes: below 90 after F0 is overlong, above 8F after F4 lies beyond
      // U+10FFFF.
      if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F)) width = 4;
    }
    // The width is at least 1, so the loop ends on any input.
    i += width;
    ++n;
  }
  return n;
}

// Nanoseconds of a Duration, clamped to the 64-bit range.
int64_t ClampedNanos(int64_t seconds, int32_t nanos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Tested before multiplying, since signed overflow is undefined. The quotient is 9223372036
  // seconds, about 292 years.
  if (seconds > kMax / 1'000'000'000) return kMax;
  if (seconds < kMin / 1'000'000'000) return kMin;
  int64_t base = seconds * 1'000'000'000;
  // Written as a subtraction so that the test itself cannot overflow. At 9223372036 seconds only
  // 854775807 nanoseconds still fit, so 900000000 more gives the maximum.
  if (nanos > 0 && base > kMax - nanos) return kMax;
  if (nanos < 0 && base < kMin - nanos) return kMin;
  return base + nanos;
}

// Returns nothing for a well-formed duration, otherwise the error that becomes the cause of the
// "not a valid duration" failure.
std::optional<base::Error> DurationRangeError(int64_t seconds, int32_t nanos) {
  if (seconds > kMaxDurationSeconds || seconds < -kMaxDurationSeconds) {
    return base::Error(fmt::format("duration of {} seconds is beyond the range of plus or minus {} seconds", seconds,
                                   kMaxDurationSeconds));
  }
  if (nanos > kMaxDurationNanos || nanos < -kMaxDurationNanos) {
    return base::Error(fmt::format("duration nanoseconds {} out of range", nanos));
  }
  // With zero seconds either sign of nanoseconds is fine, so -0.5 s is written as 0 and
  // -500000000.
  if ((seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
    return base::Error(fmt::format("duration of {} seconds and {} nanoseconds has opposite signs", seconds, nanos));
  }
  return std::nullopt;
}

// Declared early because ValueChecks points at the plan of a nested message, while that plan in
// turn holds ValueChecks.
struct MessagePlan;

// The reasons are composed once, when the plan is built, so a value that passes costs no
// formatting. An unset optional, a null pattern or an empty `in` list means that check is off.
struct StringChecks {
  std::optional<uint64_t> min_len;
  std::string min_len_reason;
  // RE2 can be neither copied nor moved, hence the pointer. It also makes the plan structs
  // move-only, which is why they are moved into their vectors.
  std::unique_ptr<RE2> pattern;
  std::string pattern_reason;
  std::vector<std::string> in;
  std::string in_reason;
  bool uri = false;
};

// Bounds are nanoseconds, already clamped, so a check is a plain integer comparison.
struct DurationChecks {
  std::optional<int64_t> gt;
  std::string gt_reason;
  std::optional<int64_t> gte;
  std::string gte_reason;
};

struct DoubleChecks {
  double gte = 0;
  std::string gte_reason;
};

// The checks of one value: a singular field, a oneof member or a list entry.
struct ValueChecks {
  // Set only from message rules, so it concerns the presence of a message and is not read for
  // strings or doubles.
  bool required = false;
  std::optional<StringChecks> str;
  std::optional<DurationChecks> dur;
  std::optional<DoubleChecks> dbl;
  // The validated type of a message value, or null.
  const MessagePlan* nested = nullptr;

  // True when running the checks could never fail; such fields are left out of the plan so that
  // Walk does not visit them.
  bool Empty() const { return !required && !str && !dur && !dbl && nested == nullptr; }
};

// A null `field` is the mark for "nothing to check". Code that takes a plan from BuildField has to
// test it before using the rest.
struct FieldPlan {
  const pb::FieldDescriptor* field = nullptr;
  // Copied from `field`, whose accessors are not free.
  pb::FieldDescriptor::CppType cpp_type = pb::FieldDescriptor::CPPTYPE_INT32;
  // Protobuf counts a map as a repeated field, so for a map both flags are true and `map` must be
  // asked separately.
  bool repeated = false;
  bool map = false;
  std::string code_name;
  // Of a list: at least this many entries.
  std::optional<uint64_t> min_items;
  std::string min_items_reason;
  // For a singular field its own checks; for a list or map the checks of each entry (value).
  ValueChecks value;
};

struct OneofPlan {
  const pb::OneofDescriptor* oneof = nullptr;
  std::string code_name;
  bool required = false;
  // Indexed like the oneof's fields; an entry without checks has a null `field`.
  std::vector<FieldPlan> members;
};

// When `validated` is false the two lists stay empty, and the message passes without being looked
// at.
struct MessagePlan {
  std::string record;
  bool validated = false;
  std::vector<FieldPlan> fields;
  std::vector<OneofPlan> oneofs;
};

// For rules that contradict the schema itself, which no message content can cause. It ends the
// program, so callers need no error path and the code after a call can rely on the field's type.
// The precision in the format is needed because a string_view has no terminating zero.
[[noreturn]] void SchemaBug(const pb::FieldDescriptor* field, std::string_view what) {
  std::fprintf(stderr, "validate: field %s: %.*s\n", field->full_name().c_str(), static_cast<int>(what.size()),
               what.data());
  std::abort();
}

// Compares the name and not the descriptor's address, so a Duration from a dynamically built pool
// is recognised too.
bool IsDuration(const pb::FieldDescriptor* field) {
  return field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
         field->message_type()->full_name() == "google.protobuf.Duration";
}

// Searches one message type and, by recursion, the types nested in it for a field rule or a
// required oneof. It has to be declared before the overload for files, which calls it.
bool FileDeclaresRules(const pb::Descriptor* type) {
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->options().HasExtension(::validate::rules)) return true;
  }
  for (int i = 0; i < type->oneof_decl_count(); ++i) {
    if (type->oneof_decl(i)->options().GetExtension(::validate::required)) return true;
  }
  for (int i = 0; i < type->nested_type_count(); ++i) {
    if (FileDeclaresRules(type->nested_type(i))) return true;
  }
  return false;
}

// Whether the messages of `file` are validated: it declares a rule, or imports the annotations (which lets a
// file whose messages only nest validated ones opt in).
bool FileDeclaresRules(const pb::FileDescriptor* file) {
  // Asks the annotations' own descriptor for its file name, so the path is not repeated here as a
  // literal.
  for (int i = 0; i < file->dependency_count(); ++i) {
    if (file->dependency(i)->name() == ::validate::FieldRules::descriptor()->file()->name()) return true;
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (FileDeclaresRules(file->message_type(i))) return true;
  }
  return false;
}

// Prepared checks of every message type met so far. Plans are never freed: they live as long as the
// descriptors they point into, which is the whole program.
class Registry {
 public:
  static Registry& Get() {
    // Allocated and never destroyed, so validation still works while other static objects are
    // being torn down at exit.
    static Registry& r = *new Registry();
    return r;
  }

  const MessagePlan& PlanFor(const pb::Descriptor* type) {
    {
      // The usual case needs only the shared lock. Using the plan after unlocking is fine because
      // it is never freed, and it is complete because Build keeps the exclusive lock until the
      // whole type graph is done.
      mu_.ReaderLock();
      auto it = plans_.find(type);
      const MessagePlan* found = it == plans_.end() ? nullptr : it->second;
      mu_.ReaderUnlock();
      if (found != nullptr) return *found;
    }
    mu_.Lock();
    // Another thread may have built the plan between the two locks; Build looks in the map again
    // before doing any work.
    const MessagePlan& plan = Build(type);
    mu_.Unlock();
    return plan;
  }

  bool FileValidated(const pb::FileDescriptor* file) {
    // Takes the exclusive lock even for a lookup, because a file seen for the first time is added
    // to the map.
    mu_.Lock();
    bool v = FileValidatedLocked(file);
    mu_.Unlock();
    return v;
  }

 private:
  bool FileValidatedLocked(const pb::FileDescriptor* file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // The false is a placeholder, replaced on the next line before the lock is released.
    // FileDeclaresRules does not touch the map, so the iterator stays valid.
    auto [it, inserted] = files_.try_emplace(file, false);
    if (inserted) it->second = FileDeclaresRules(file);
    return it->second;
  }

  // Builds the plan of `type` and of every type reachable from it. The plan is filed before its fields are
  // looked at, so recursive types end.
  const MessagePlan& Build(const pb::Descriptor* type) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (auto it = plans_.find(type); it != plans_.end()) return *it->second;
    // Allocated on its own so that its address stays the same when the map grows; other plans and
    // callers keep pointers to it.
    auto& plan = *new MessagePlan();
    plans_.emplace(type, &plan);
    plan.record = RecordName(type);
    // Must be set before the fields are visited. A recursive type meets its own half-built plan in
    // AddNested, which reads this flag to decide whether to link to it.
    plan.validated = FileValidatedLocked(type->file());
    // Nothing below an unvalidated type is followed, so a validated message nested in it is not
    // checked when validation starts from the outer one.
    if (!plan.validated) return plan;

    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* field = type->field(i);
      // Oneof members are handled in the loop below. A proto3 `optional` field sits in a synthetic
      // oneof, for which this returns null, so it is planned here like a plain field.
      if (field->real_containing_oneof() != nullptr) continue;
      FieldPlan fp = BuildField(field);
      if (fp.field != nullptr) plan.fields.push_back(std::move(fp));
    }
    for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
      // Protobuf places the real oneofs before the synthetic ones, so indexes below the real count
      // never reach a synthetic one.
      const pb::OneofDescriptor* oneof = type->oneof_decl(i);
      OneofPlan op;
      op.oneof = oneof;
      op.code_name = OneofCodeName(oneof);
      op.required = oneof->options().GetExtension(::validate::required);
      bool any = false;
      for (int j = 0; j < oneof->field_count(); ++j) {
        // Members without checks are added as well, to keep the position in the vector equal to
        // the field's index in the oneof, which Walk uses to find the set member.
        op.members.push_back(BuildField(oneof->field(j)));
        any = any || op.members.back().field != nullptr;
      }
      // An empty list tells Walk that only presence matters for this oneof.
      if (!any) op.members.clear();
      if (op.required || any) plan.oneofs.push_back(std::move(op));
    }
    return plan;
  }

  // The plan of one field; its `field` stays null when the field has nothing to check.
  FieldPlan BuildField(const pb::FieldDescriptor* field) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    FieldPlan fp;
    const bool has_rules = field->options().HasExtension(::validate::rules);
    // Without the option this is the default instance, in which no rule is set, so the code below
    // needs no separate case for it.
    const ::validate::FieldRules& rules = field->options().GetExtension(::validate::rules);

    if (field->is_map()) {
      if (has_rules) SchemaBug(field, "a map field takes no rules");
      const pb::FieldDescriptor* value = field->message_type()->map_value();
      // Only message values of a map can have checks, and only those of their own type; keys are
      // not checked.
      if (value->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        const MessagePlan& nested = Build(value->message_type());
        if (nested.validated) fp.value.nested = &nested;
      }
    } else if (field->is_repeated()) {
      // Rules for the entries belong under the repeated rules' `items`, so a scalar or message
      // rule placed directly on a list is refused.
      if (rules.has_message() || (rules.type_case() != ::validate::FieldRules::TYPE_NOT_SET &&
                                  rules.type_case() != ::validate::FieldRules::kRepeated)) {
        SchemaBug(field, "a list takes only repeated rules");
      }
      if (rules.has_repeated()) {
        const ::validate::RepeatedRules& r = rules.repeated();
        if (r.has_min_items()) {
          fp.min_items = r.min_items();
          fp.min_items_reason = fmt::format("value must contain at least {} item(s)", r.min_items());
        }
        if (r.has_items()) fp.value = BuildValue(field, r.items());
      }
      // Has to follow the assignment from BuildValue, which replaces the whole struct and would
      // wipe out the nested plan.
      AddNested(field, fp.value);
    } else {
      fp.value = BuildValue(field, rules);
      AddNested(field, fp.value);
    }
    // Returns a fresh plan with a null `field`. A list with only a minimum count is kept, although
    // its entries have no checks.
    if (fp.value.Empty() && !fp.min_items) return FieldPlan{};
    fp.field = field;
    fp.cpp_type = field->cpp_type();
    fp.repeated = field->is_repeated();
    fp.map = field->is_map();
    fp.code_name = FieldCodeName(field);
    return fp;
  }

  void AddNested(const pb::FieldDescriptor* field, ValueChecks& value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return;
    // May return a plan still under construction when types refer to each other. Only its address
    // and its `validated` flag are used here, and both are settled by then.
    const MessagePlan& nested = Build(field->message_type());
    if (nested.validated) value.nested = &nested;
  }

  // The checks one value of `field` runs for `rules` (the field's own, or its list's `items`).
  static ValueChecks BuildValue(const pb::FieldDescriptor* field, const ::validate::FieldRules& rules) {
    ValueChecks v;
    // Read apart from the switch because message rules are not one of the type rules: a Duration
    // field can be required and have a lower bound at once.
    if (rules.has_message()) {
      if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        SchemaBug(field, "message rules on a field that is not a message");
      }
      v.required = rules.message().required();
    }
    switch (rules.type_case()) {
      case ::validate::FieldRules::TYPE_NOT_SET:
        break;
      case ::validate::FieldRules::kString: {
        // Bytes fields share the C++ type of strings, so the declared type has to be compared as
        // well.
        if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING ||
            field->type() != pb::FieldDescriptor::TYPE_STRING) {
          SchemaBug(field, "string rules on a field that is not a string");
        }
        const ::validate::StringRules& r = rules.string();
        StringChecks s;
        if (r.has_min_len()) {
          s.min_len = r.min_len();
          s.min_len_reason = fmt::format("value length must be at least {} runes", r.min_len());
        }
        if (r.has_pattern()) {
          // Compiled once per plan; a pattern RE2 refuses stops the program here and not at the
          // first message that needs it.
          s.pattern = std::make_unique<RE2>(r.pattern());
          if (!s.pattern->ok()) SchemaBug(field, "pattern does not compile: " + s.pattern->error());
          s.pattern_reason = "value does not match regex pattern " + base::Quote(r.pattern());
        }
        // The reason lists the values separated by spaces: "a" and "b" give "value must be in list
        // [a b]".
        if (r.in_size() > 0) {
          s.in.assign(r.in().begin(), r.in().end());
          s.in_reason = "value must be in list [";
          for (int i = 0; i < r.in_size(); ++i) {
            if (i > 0) s.in_reason += ' ';
            s.in_reason += r.in(i);
          }
          s.in_reason += ']';
        }
        s.uri = r.uri();
        v.str = std::move(s);
        break;
      }
      case ::validate::FieldRules::kDouble: {
        if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_DOUBLE) {
          SchemaBug(field, "double rules on a field that is not a double");
        }
        if (rules.double_().has_gte()) {
          double gte = rules.double_().gte();
          v.dbl = DoubleChecks{gte, "value must be greater than or equal to " + FormatFloat(gte)};
        }
        break;
      }
      case ::validate::FieldRules::kDuration: {
        if (!IsDuration(field)) SchemaBug(field, "duration rules on a field that is not a Duration");
        const ::validate::DurationRules& r = rules.duration();
        DurationChecks d;
        if (r.has_gt()) {
          // The reason below is formatted from the clamped bound, so the text names the value the
          // comparison really uses.
          d.gt = ClampedNanos(r.gt().seconds(), r.gt().nanos());
          d.gt_reason = "value must be greater than " + base::FormatDuration(std::chrono::nanoseconds(*d.gt));
        }
        if (r.has_gte()) {
          d.gte = ClampedNanos(r.gte().seconds(), r.gte().nanos());
          d.gte_reason =
              "value must be greater than or equal to " + base::FormatDuration(std::chrono::nanoseconds(*d.gte));
        }
        v.dur = std::move(d);
        break;
      }
      // Reached for a field that is no list, and also when a list's `items` hold repeated rules
      // again. SchemaBug does not return, so nothing falls out of the switch.
      case ::validate::FieldRules::kRepeated:
        SchemaBug(field, "repeated rules on a field that is not a list");
    }
    return v;
  }

  // Guards both maps but not the plans they point to, which readers use without the lock once
  // Build is done.
  base::RwMutex mu_;
  absl::flat_hash_map<const pb::Descriptor*, const MessagePlan*> plans_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<const pb::FileDescriptor*, bool> files_ ABSL_GUARDED_BY(mu_);
};

// The record named is the message that holds the field. For a failure deeper down, the inner error
// is handed over as the cause.
base::Error Failure(const MessagePlan& plan, std::string field, std::string_view reason,
                    std::optional<base::Error> cause = std::nullopt) {
  return ValidationError(plan.record, std::move(field), std::string(reason), std::move(cause)).ToError();
}

std::string EntryName(const std::string& code_name, int index) { return fmt::format("{}[{}]", code_name, index); }

// The text a map key shows in brackets.
std::string MapKeyText(const pb::Message& entry) {
  // A map entry seen through reflection is a small message with a key and a value field. Schemas
  // allow only integer, bool and string keys, so the default branch is there for completeness.
  const pb::FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const pb::Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(entry, key);
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, key));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, key));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, key));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, key));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, key) ? "true" : "false";
    default:
      return "?";
  }
}

// Declared early because Walk and CheckMessage call each other: a nested message is walked with
// its own plan.
base::Result<void> Walk(const MessagePlan& plan, const pb::Message& msg);

// Runs the checks of a string value.
std::optional<base::Error> CheckString(const MessagePlan& plan, const StringChecks& s, std::string_view value,
                                       absl::FunctionRef<std::string()> name) {
  // The checks run in a fixed order and the first failure is returned. `name` is a function so
  // that a name such as "Items[3]" is put together only when something failed.
  if (s.min_len && RuneCount(value) < *s.min_len) return Failure(plan, name(), s.min_len_reason);
  // The pattern may match anywhere in the value, so "b" accepts "abc"; a rule for the whole text
  // needs its own anchors.
  if (s.pattern && !RE2::PartialMatch(value, *s.pattern)) return Failure(plan, name(), s.pattern_reason);
  if (!s.in.empty()) {
    bool found = false;
    for (const std::string& allowed : s.in) {
      if (allowed == value) {
        found = true;
        break;
      }
    }
    if (!found) return Failure(plan, name(), s.in_reason);
  }
  if (s.uri) {
    auto url = base::Url::Parse(value);
    // Text that is no URI keeps the parser's error as its cause, while a relative URI fails on the
    // next line with a reason of its own and no cause.
    if (!url) return Failure(plan, name(), kInvalidUri, std::move(url).error());
    if (!url->IsAbs()) return Failure(plan, name(), kNotAbsolute);
  }
  return std::nullopt;
}

// Runs the checks of a present message value (message rules other than `required`, then nesting).
std::optional<base::Error> CheckMessage(const MessagePlan& plan, const ValueChecks& v, const pb::Message& value,
                                        absl::FunctionRef<std::string()> name) {
  if (v.dur) {
    int64_t seconds;
    int32_t nanos;
    // The cast succeeds for the generated class and allows direct access; the other branch reads
    // by position, seconds first and nanos second.
    if (const auto* d = dynamic_cast<const pb::Duration*>(&value)) {
      seconds = d->seconds();
      nanos = d->nanos();
    } else {
      // A message of a dynamic pool.
      const pb::Reflection* r = value.GetReflection();
      const pb::Descriptor* type = value.GetDescriptor();
      seconds = r->GetInt64(value, type->field(0));
      nanos = r->GetInt32(value, type->field(1));
    }
    // Comes before the bounds, so a malformed duration is reported as such and never compared with
    // them.
    if (auto range = DurationRangeError(seconds, nanos)) return Failure(plan, name(), kInvalidDuration, range);
    int64_t ns = ClampedNanos(seconds, nanos);
    // With a bound of 0 s, a zero duration fails `gt` but passes `gte` on the next line.
    if (v.dur->gt && !(ns > *v.dur->gt)) return Failure(plan, name(), v.dur->gt_reason);
    if (v.dur->gte && !(ns >= *v.dur->gte)) return Failure(plan, name(), v.dur->gte_reason);
  }
  if (v.nested != nullptr) {
    // The inner failure becomes the cause, so the text reads from the outside in: "invalid
    // Outer.Child: embedded message failed validation | caused by: invalid Child.Name: ...".
    if (auto r = Walk(*v.nested, value); !r) return Failure(plan, name(), kEmbedded, std::move(r).error());
  }
  return std::nullopt;
}

// The checks of a singular field or a set oneof member.
std::optional<base::Error> CheckSingular(const MessagePlan& plan, const FieldPlan& fp, const pb::Message& msg,
                                         const pb::Reflection* r) {
  const pb::FieldDescriptor* f = fp.field;
  const auto name = [&] { return fp.code_name; };
  switch (fp.cpp_type) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // An absent message is only tested for `required`; its duration bounds and nested rules are
      // skipped.
      if (!r->HasField(msg, f)) {
        if (fp.value.required) return Failure(plan, fp.code_name, kRequired);
        return std::nullopt;
      }
      return CheckMessage(plan, fp.value, r->GetMessage(msg, f), name);
    case pb::FieldDescriptor::CPPTYPE_STRING:
      if (fp.value.str) {
        std::string scratch;
        // Strings are checked without asking for presence, so an unset one is normally checked as
        // "" and fails a minimum length of 1. `scratch` may back the returned reference and so has
        // to live until the check is over.
        return CheckString(plan, *fp.value.str, r->GetStringReference(msg, f, &scratch), name);
      }
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      if (fp.value.dbl && r->GetDouble(msg, f) < fp.value.dbl->gte) {
        return Failure(plan, fp.code_name, fp.value.dbl->gte_reason);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<base::Error> CheckRepeated(const MessagePlan& plan, const FieldPlan& fp, const pb::Message& msg,
                                         const pb::Reflection* r) {
  const pb::FieldDescriptor* f = fp.field;
  const int n = r->FieldSize(msg, f);
  // The count is tested before the entries, so a list that is too short is reported first,
  // whatever its entries hold.
  if (fp.min_items && static_cast<uint64_t>(n) < *fp.min_items) {
    return Failure(plan, fp.code_name, fp.min_items_reason);
  }
  if (fp.value.Empty()) return std::nullopt;
  // Must come before the switch: a map's C++ type is message, and the code there would check the
  // key-value entry itself instead of its value.
  if (fp.map) {
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(msg, f, i);
      const pb::Reflection* er = entry.GetReflection();
      const pb::FieldDescriptor* value = entry.GetDescriptor()->map_value();
      // An entry without a value has nothing to check.
      if (!er->HasField(entry, value)) continue;
      const auto name = [&] { return fmt::format("{}[{}]", fp.code_name, MapKeyText(entry)); };
      if (auto err = CheckMessage(plan, fp.value, er->GetMessage(entry, value), name)) return err;
    }
    return std::nullopt;
  }
  switch (fp.cpp_type) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      for (int i = 0; i < n; ++i) {
        const auto name = [&] { return EntryName(fp.code_name, i); };
        if (auto err = CheckMessage(plan, fp.value, r->GetRepeatedMessage(msg, f, i), name)) return err;
      }
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      if (fp.value.str) {
        // Declared outside the loop so that one buffer serves the whole list; each reference is
        // used before the next call may overwrite it.
        std::string scratch;
        for (int i = 0; i < n; ++i) {
          const auto name = [&] { return EntryName(fp.code_name, i); };
          const std::string& value = r->GetRepeatedStringReference(msg, f, i, &scratch);
          if (auto err = CheckString(plan, *fp.value.str, value, name)) return err;
        }
      }
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      if (fp.value.dbl) {
        for (int i = 0; i < n; ++i) {
          if (r->GetRepeatedDouble(msg, f, i) < fp.value.dbl->gte) {
            return Failure(plan, EntryName(fp.code_name, i), fp.value.dbl->gte_reason);
          }
        }
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Runs plain fields in schema order, then oneofs, and returns the first failure. Recursion follows
// the messages actually present, so a recursive type ends where the data ends.
base::Result<void> Walk(const MessagePlan& plan, const pb::Message& msg) {
  // Looked up once per message: every call of `GetReflection` runs the runtime's once-only initialisation check.
  const pb::Reflection* r = msg.GetReflection();
  for (const FieldPlan& fp : plan.fields) {
    // Maps take the repeated branch too and are told apart inside CheckRepeated.
    auto err = fp.repeated ? CheckRepeated(plan, fp, msg, r) : CheckSingular(plan, fp, msg, r);
    if (err) return base::Fail(std::move(*err));
  }
  for (const OneofPlan& op : plan.oneofs) {
    // Null when no member is set, which is a failure only for a required oneof.
    const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(msg, op.oneof);
    if (set == nullptr) {
      if (op.required) return base::Fail(Failure(plan, op.code_name, kRequired));
      continue;
    }
    if (op.members.empty()) continue;
    // The index is within range because a list that is not empty has one entry for each member of
    // the oneof.
    const FieldPlan& member = op.members[static_cast<size_t>(set->index_in_oneof())];
    if (member.field == nullptr) continue;
    if (auto err = CheckSingular(plan, member, msg, r)) return base::Fail(std::move(*err));
  }
  return base::Ok();
}

}  // namespace

ValidationError::ValidationError(std::string record, std::string field, std::string reason,
                                 std::optional<base::Error> cause, bool key)
    : record_(std::move(record)),
      field_(std::move(field)),
      reason_(std::move(reason)),
      cause_(std::move(cause)),
      key_(key) {}

// For a message Foo this gives "FooValidationError".
std::string ValidationError::ErrorName() const { return record_ + "ValidationError"; }

// Builds one line, for example "invalid Foo.Name: value is required"; a cause is appended with its
// full text, which may hold causes of its own.
std::string ValidationError::Error() const {
  std::string out = "invalid ";
  if (key_) out += "key for ";
  out += record_;
  out += '.';
  out += field_;
  out += ": ";
  out += reason_;
  if (cause_) {
    out += " | caused by: ";
    out += cause_->Text();
  }
  return out;
}

// The payload is a copy of this object, so the error stays usable after the original is gone, and
// callers can read record, field and reason without parsing the text.
base::Error ValidationError::ToError() const {
  return base::Error(Error()).WithPayload(std::make_shared<const ValidationError>(*this));
}

base::Result<void> Validate(const pb::Message& msg) {
  const MessagePlan& plan = Registry::Get().PlanFor(msg.GetDescriptor());
  // A message from a file that is not validated passes without being looked at.
  if (!plan.validated) return base::Ok();
  return Walk(plan, msg);
}

base::Result<void> Validate(const pb::Message* msg) {
  // A null message counts as valid, so callers with an optional message need no test of their own.
  if (msg == nullptr) return base::Ok();
  return Validate(*msg);
}

// Does not test the duration's range or signs; values beyond 64-bit nanoseconds end at the nearest
// limit.
std::chrono::nanoseconds DurationNanos(const pb::Duration& d) {
  return std::chrono::nanoseconds(ClampedNanos(d.seconds(), d.nanos()));
}

// The answer is for the type's file, so a message without any rule gives true when another message
// in the same file has one.
bool HasValidate(const pb::Descriptor* type) { return Registry::Get().FileValidated(type->file()); }

// "user_id" becomes "UserId". Underscores are dropped even when doubled, and a digit uses up the
// capital: "foo_1bar" becomes "Foo1bar". Only ASCII letters are changed.
std::string CamelCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out += c;
  }
  return out;
}

std::string FieldCodeName(const pb::FieldDescriptor* field) {
  std::string name = CamelCase(field->name());
  static constexpr std::array<std::string_view, 5> kOperations = {"Reset", "String", "ProtoMessage", "ProtoReflect",
                                                                  "Descriptor"};
  // A name equal to one of these operations gets an underscore at the end, so a field called
  // `string` is reported as "String_".
  for (std::string_view op : kOperations) {
    if (name == op) {
      name += '_';
      break;
    }
  }
  return name;
}

std::string OneofCodeName(const pb::OneofDescriptor* oneof) { return CamelCase(oneof->name()); }

// Joins the enclosing types from the outside in and leaves out the package: Inner within Outer
// gives "Outer_Inner".
std::string RecordName(const pb::Descriptor* type) {
  std::string name = type->name();
  for (const pb::Descriptor* outer = type->containing_type(); outer != nullptr; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return name;
}

}  // namespace agent_server::tool::validator
