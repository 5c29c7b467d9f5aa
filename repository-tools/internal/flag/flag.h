#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The command-line option parser of the repository tools: options are written "-name value", "-name=value"
// or with two dashes; a boolean option alone means true and takes a value only as "-name=false". Parsing
// stops before the first argument that is not an option ("-" alone is not one) and after "--".
namespace repository_tools::flag {

// What `Parse` fails with when "-h" or "-help" was given without being defined.
extern const base::Error kErrHelp;

enum class ErrorHandling {
  // `Parse` returns the error.
  kContinueOnError,
  // `Parse` ends the process: status 0 for a help request, 2 for any other error.
  kExitOnError,
};

// One option's value. `Set` parses the text given on the command line; `String` is its text form.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual base::Result<void> Set(std::string_view text) = 0;
  // Boolean options need no value on the command line.
  virtual bool IsBool() const { return false; }
  // The name of the value's kind in the usage text ("string", "int", "duration"); empty for booleans.
  virtual std::string_view TypeName() const = 0;
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  // The text form of the default value.
  std::string default_value;
};

// A named set of options, parsed once over a list of arguments. Thread-compatible; the pointers the
// definition methods return stay valid as long as the set lives.
class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  bool* Bool(std::string name, bool value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  int64_t* Int(std::string name, int64_t value, std::string usage);
  uint64_t* Uint(std::string name, uint64_t value, std::string usage);
  double* Float64(std::string name, double value, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds value, std::string usage);
  // Binds the option to a variable the caller owns, which must outlive the set; it is set to `value` now.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t value, std::string usage);
  void UintVar(uint64_t* p, std::string name, uint64_t value, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);
  // Any other kind of value. Defining a name twice is a programming error and aborts.
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses `args` (without the program's path unless it is meant to stop parsing at once). On an error the
  // message and the usage are written to the output first ("-h"/"-help": the usage only).
  base::Result<void> Parse(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The option of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // Whether the option was given on the command line.
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }

  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return handling_; }

  // Where messages and the usage go; standard error by default. Must outlive the set.
  void SetOutput(std::ostream& out) { output_ = &out; }
  std::ostream& Output() const { return *output_; }
  // Replaces the usage printer (default: "Usage of <name>:" and `PrintDefaults`).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Writes the usage through the usage printer.
  void Usage() const;
  // Writes every option, ordered by name, with its kind, its description and its default when that is not
  // the kind's zero value.
  void PrintDefaults() const;

 private:
  void Define(std::unique_ptr<Value> value, std::string name, std::string usage);
  // Parses one option from the front of `args_`: true when one was parsed, false when parsing stops.
  base::Result<bool> ParseOne();
  base::Error Failf(std::string message);

  struct ValueStore;

  std::string name_;
  ErrorHandling handling_;
  std::ostream* output_;
  std::unique_ptr<ValueStore> store_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace repository_tools::flag
