/*
 * Parses command-line options into typed variables. Each definition writes the default through a
 * pointer, wraps that pointer in a Value and stores it in formal_ under the option's name. Parse
 * then calls ParseOne repeatedly, which takes options off the front of args_ and sets the matching
 * Value, until the first non-option argument, a terminator or an error. What is left in args_ is
 * the positional remainder. Usage text is built from the same formal_ entries, with defaults
 * captured at definition time.
 */
#include "repository-tools/internal/flag/flag.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/strings.h"

namespace repository_tools::flag {

const base::Error kErrHelp("flag: help requested");

namespace {

// The value parsers report one word, as the option's error message expects.
base::Error ParseFailure(const base::Error& err) {
  // Only the range error is told apart, so an integer too big for its type reads "value out of
  // range" and "abc" reads "parse error".
  return base::Is(err, base::kErrRange) ? base::Error("value out of range") : base::Error("parse error");
}

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  base::Result<void> Set(std::string_view text) override {
    base::Result<bool> v = base::ParseBool(text);
    // Returning before the assignment keeps the previous value when the text is bad; the numeric
    // and duration kinds do the same.
    if (!v) return base::Fail(ParseFailure(v.error()));
    *p_ = *v;
    return base::Ok();
  }
  bool IsBool() const override { return true; }
  // Empty, so the usage shows no value name after a boolean option unless its description
  // back-quotes one.
  std::string_view TypeName() const override { return ""; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  base::Result<void> Set(std::string_view text) override {
    *p_ = std::string(text);
    return base::Ok();
  }
  std::string_view TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  base::Result<void> Set(std::string_view text) override {
    base::Result<int64_t> v = base::ParseInt(text);
    if (!v) return base::Fail(ParseFailure(v.error()));
    *p_ = *v;
    return base::Ok();
  }
  std::string_view TypeName() const override { return "int"; }

 private:
  int64_t* p_;
};

class UintValue : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  base::Result<void> Set(std::string_view text) override {
    base::Result<uint64_t> v = base::ParseUint(text);
    if (!v) return base::Fail(ParseFailure(v.error()));
    *p_ = *v;
    return base::Ok();
  }
  std::string_view TypeName() const override { return "uint"; }

 private:
  uint64_t* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // which fits easily in 64 bytes. Zero becomes "0", the form IsZeroValue compares with.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), *p_);
    return std::string(buf, r.ptr);
  }
  base::Result<void> Set(std::string_view text) override {
    base::Result<double> v = base::ParseFloat(text);
    if (!v) return base::Fail(ParseFailure(v.error()));
    *p_ = *v;
    return base::Ok();
  }
  std::string_view TypeName() const override { return "float"; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override { return base::FormatDuration(*p_); }
  base::Result<void> Set(std::string_view text) override {
    base::Result<std::chrono::nanoseconds> v = base::ParseDuration(text);
    // Unlike the numeric kinds, every failure here is reported as a parse error, including a range
    // one.
    if (!v) return base::Fail(base::Error("parse error"));
    *p_ = *v;
    return base::Ok();
  }
  std::string_view TypeName() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

// The zero values' text forms, by kind: a default equal to one of them is not shown in the usage.
bool IsZeroValue(const Flag& f) {
  std::string_view t = f.value->TypeName();
  const std::string& d = f.default_value;
  // Booleans are tested first because their type name is empty and would otherwise fall through to
  // the "0" comparison.
  if (f.value->IsBool()) return d == "false";
  if (t == "string") return d.empty();
  if (t == "duration") return d == "0s";
  // Covers the numeric kinds, and also a custom Value passed to Var whose type name is not handled
  // above.
  return d == "0";
}

// A name for the option's value taken from the first back-quoted word of its description (the quotes then
// removed from the description), else the kind's name.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    // A lone back quote leaves the description untouched. With a pair, "write to `file` now" gives
    // the name "file" and the text "write to file now".
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string rest = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, rest};
    }
  }
  return {std::string(f.value->TypeName()), usage};
}

template <class T>
T* Owned(std::vector<std::unique_ptr<T>>& store) {
  // The vector may reallocate as it grows, but that moves only the unique_ptrs; the objects stay
  // in place, so pointers returned earlier remain valid.
  store.push_back(std::make_unique<T>());
  return store.back().get();
}

}  // namespace

// Storage for the values of `Bool`, `String` and the like, which hand out pointers that must stay put.
struct FlagSet::ValueStore {
  std::vector<std::unique_ptr<bool>> bools;
  std::vector<std::unique_ptr<std::string>> strings;
  std::vector<std::unique_ptr<int64_t>> ints;
  std::vector<std::unique_ptr<uint64_t>> uints;
  std::vector<std::unique_ptr<double>> floats;
  std::vector<std::unique_ptr<std::chrono::nanoseconds>> durations;
};

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(&std::cerr), store_(std::make_unique<ValueStore>()) {}

// Defined here because destroying store_ needs the complete ValueStore type. Pointers returned by
// Bool, String and the like die with the set.
FlagSet::~FlagSet() = default;

void FlagSet::Define(std::unique_ptr<Value> value, std::string name, std::string usage) {
  // A duplicate name ends the process at once, whatever the error handling mode, since it is a
  // mistake in the program and not in its input.
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // The default is whatever text the value yields now, so the variable must already hold its
  // default, and this must run before value is moved away.
  std::string def = value->String();
  Flag f{.name = name, .usage = std::move(usage), .value = std::move(value), .default_value = std::move(def)};
  formal_.emplace(std::move(name), std::move(f));
}

// The set takes ownership of the value, and its current text becomes the default shown in the
// usage.
void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// The set keeps the raw pointer, so the variable must outlive any later parsing or use of the
// flag. The same holds for the other Var forms.
void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Define(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Define(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  Define(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}
void FlagSet::UintVar(uint64_t* p, std::string name, uint64_t value, std::string usage) {
  *p = value;
  Define(std::make_unique<UintValue>(p), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                          std::string usage) {
  *p = value;
  Define(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  bool* p = Owned(store_->bools);
  BoolVar(p, std::move(name), value, std::move(usage));
  return p;
}
std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  std::string* p = Owned(store_->strings);
  StringVar(p, std::move(name), std::move(value), std::move(usage));
  return p;
}
int64_t* FlagSet::Int(std::string name, int64_t value, std::string usage) {
  int64_t* p = Owned(store_->ints);
  IntVar(p, std::move(name), value, std::move(usage));
  return p;
}
uint64_t* FlagSet::Uint(std::string name, uint64_t value, std::string usage) {
  uint64_t* p = Owned(store_->uints);
  UintVar(p, std::move(name), value, std::move(usage));
  return p;
}
double* FlagSet::Float64(std::string name, double value, std::string usage) {
  // The storage comes first, because the Value built below keeps this pointer and Define reads the
  // default through it.
  double* p = Owned(store_->floats);
  *p = value;
  Define(std::make_unique<FloatValue>(p), std::move(name), std::move(usage));
  return p;
}
std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds value, std::string usage) {
  std::chrono::nanoseconds* p = Owned(store_->durations);
  DurationVar(p, std::move(name), value, std::move(usage));
  return p;
}

// Returns null for an unknown name; otherwise the pointer refers to the entry held in formal_, not
// to a copy.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::Usage() const {
  // A custom usage function replaces both the heading and the option list; it must call
  // PrintDefaults itself if it wants the list.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(f);
    // For a string option "o" the line is now "  -o string", too long for the short form below; a
    // plain boolean "v" gives "  -v", exactly four characters.
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter option without a value name fits its description on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      line += c;
      // Continuation lines get the same indent as the first, so a multi-line description stays
      // aligned.
      if (c == '\n') line += "    \t";
    }
    if (!IsZeroValue(f)) {
      // String defaults are quoted so that spaces and special characters in them can be seen.
      if (f.value->TypeName() == "string") {
        line += " (default " + base::Quote(f.default_value) + ")";
      } else {
        line += " (default " + f.default_value + ")";
      }
    }
    Output() << line << "\n";
  }
  Output().flush();
}

// The message and usage are printed before the error is returned, so a caller that prints the
// error again repeats it.
base::Error FlagSet::Failf(std::string message) {
  base::Error err(std::move(message));
  Output() << err.Text() << "\n";
  Usage();
  return err;
}

// Returns true after consuming one option, false when options have ended, and an error otherwise.
// A successful call can remove one or two arguments from args_.
base::Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An ordinary word or a single "-" ends the options and stays in args_ as the first positional
  // argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      // The "--" terminator is dropped, so the positional arguments start after it, even those
      // beginning with a dash.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=x". The argument has not been removed yet, so it is still
  // at the front of args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(Failf("bad flag syntax: " + s));
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "-a=b=c" sets a to "b=c". "-a=" counts as having a value, an empty
  // one.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set defines no such option itself, so a program can give "h" or "help"
    // its own meaning. The usage is printed without an error message.
    if (name == "help" || name == "h") {
      Usage();
      return base::Fail(kErrHelp);
    }
    return base::Fail(Failf("flag provided but not defined: -" + name));
  }
  Flag& f = it->second;
  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" to end
  // the options. Turning it off needs "-v=false".
  if (f.value->IsBool()) {
    if (has_value) {
      if (auto r = f.value->Set(value); !r) {
        return base::Fail(
            Failf("invalid boolean value " + base::Quote(value) + " for -" + name + ": " + r.error().Text()));
      }
    } else if (auto r = f.value->Set("true"); !r) {
      return base::Fail(Failf("invalid boolean flag " + name + ": " + r.error().Text()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value "-5", and
    // "--" would be taken as a value too.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return base::Fail(Failf("flag needs an argument: -" + name));
    if (auto r = f.value->Set(value); !r) {
      return base::Fail(
          Failf("invalid value " + base::Quote(value) + " for flag -" + name + ": " + r.error().Text()));
    }
  }
  // Recorded only after Set succeeds, so actual_ holds the options really given, not those left at
  // their default. A repeated option calls Set again, and for the kinds here the last value wins.
  actual_[name] = true;
  return true;
}

base::Result<void> FlagSet::Parse(std::vector<std::string> args) {
  // Set before any work, so it is true even when parsing fails. Options handled before the failing
  // one keep their new values.
  parsed_ = true;
  args_ = std::move(args);
  while (true) {
    base::Result<bool> more = ParseOne();
    if (more && *more) continue;
    // False without an error means the options are over, and args_ now holds the positional
    // arguments.
    if (more) return base::Ok();
    if (handling_ == ErrorHandling::kExitOnError) {
      Output().flush();
      std::cout.flush();
      // Asking for help exits with 0, any other parse error with 2.
      std::exit(base::Is(more.error(), kErrHelp) ? 0 : 2);
    }
    return base::Fail(more.error());
  }
}

}  // namespace repository_tools::flag
