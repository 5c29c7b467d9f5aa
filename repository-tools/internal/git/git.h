#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pillar::metrics {
template <class Metric>
class FamilyCollector;
}  // namespace pillar::metrics
namespace prometheus {
class Counter;
}  // namespace prometheus

// The repository tools' git layer: object IDs, the git subcommands the storage service may run with the
// configuration each is given, configuration-pair arguments, and the package's error values.
namespace repository_tools::git {

extern const base::Error kErrInvalidArg;           // "invalid argument"
extern const base::Error kErrHookPayloadRequired;  // "hook payload is required but not configured"
extern const base::Error kErrPayloadNotFound;      // "no hooks payload found in environment"
extern const base::Error kErrInvalidObjectID;      // "invalid object ID"
extern const base::Error kErrReferenceNotFound;    // "reference not found"
extern const base::Error kErrReferenceAmbiguous;   // "reference is ambiguous"
extern const base::Error kErrAlreadyExists;        // "already exists"
extern const base::Error kErrNotFound;             // "not found"

// References the storage service keeps from clients.
extern const std::vector<std::string> kInternalRefPrefixes;

// The latest time a commit may claim, used where a date cannot be parsed: whole seconds since the epoch and the
// nanoseconds within the second (no nanosecond clock type reaches that far).
inline constexpr int64_t kFallbackTimeSeconds = 9223371974719179007;
inline constexpr int64_t kFallbackTimeNanos = 999999999;

// An object ID as text.
struct ObjectID {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};

// Forty "0": the ID git uses for a reference that does not exist.
inline constexpr std::string_view kZeroOID = "0000000000000000000000000000000000000000";

// Whether `id` is exactly forty lower-case hexadecimal digits (nothing around them).
bool IsObjectID(std::string_view id);

// Patterns compiled once when the program starts. The object ID pattern is anchored at both ends.
const std::regex& ObjectIDRegex();
const std::regex& ConfigKeyOptionRegex();
const std::regex& ConfigKeyGlobalRegex();
const std::regex& FlagRegex();
const std::regex& ActionRegex();
// Match anywhere in a multi-line text, each a whole line.
const std::regex& LfsOidLineRegex();
const std::regex& LfsSizeLineRegex();

// The kind of one reference update, as git reports it.
enum class RefUpdateType : char {
  kFastForward = ' ',
  kForced = '+',
  kPruned = '-',
  kTag = 't',
  kFetched = '*',
  kFailed = '!',
  kUnchanged = '=',
};
bool Valid(char type);

// One git configuration entry.
struct ConfigPair {
  std::string key;
  std::string value;
  std::string origin;
  std::string scope;

  // `key`, `value` when the key fits the option-argument pattern; else
  // `config key "k" failed regexp validation: invalid argument`.
  base::Result<std::vector<std::string>> OptionArgs() const;
  // "-c", "key=value" when the key fits the global-argument pattern; else the same failure.
  base::Result<std::vector<std::string>> GlobalArgs() const;
};

// How the storage service may run one git subcommand.
struct CommandDescription {
  enum Flags : unsigned {
    kNoRefUpdates = 1,
    kNoEndOfOptions = 2,
    kGeneratesPackfiles = 4,
  };
  unsigned flags = 0;
  // Configuration forced on every run, in order.
  std::vector<ConfigPair> opts;
  // Checks the positional arguments; null for none.
  base::Result<void> (*validate_positional_args)(const std::vector<std::string>& args) = nullptr;

  bool MayUpdateRef() const { return (flags & kNoRefUpdates) == 0; }
  bool SupportsEndOfOptions() const { return (flags & kNoEndOfOptions) == 0; }
  bool MayGeneratePackfiles() const { return (flags & kGeneratesPackfiles) != 0; }
};

// The subcommands the storage service may run, by name; fixed when the program starts.
const std::map<std::string, CommandDescription, std::less<>>& CommandDescriptions();
// The description of `name`, or null.
const CommandDescription* LookupCommand(std::string_view name);

// Fails with `positional arg "-x" cannot start with dash '-': invalid argument`.
base::Result<void> ValidatePositionalArg(std::string_view arg);
// Accepts "--all" and "--not" anywhere and checks every other argument with `ValidatePositionalArg`;
// failures read "rev-list: ...".
base::Result<void> ValidateRevListArgs(const std::vector<std::string>& args);

// The start-up check of a command table: receive-pack must be described and hide every internal reference
// prefix. Fails with "could not find command description of git-receive-pack(1)" or
// `command description of receive-pack is missing hidden ref "refs/x/"`.
base::Result<void> CheckCommandDescriptions(const std::map<std::string, CommandDescription, std::less<>>& table);

// Counters registered in the process-wide registry when the program starts.
pillar::metrics::FamilyCollector<prometheus::Counter>& BadBitmapRequestCount();
pillar::metrics::FamilyCollector<prometheus::Counter>& GitProtocolRequests();

}  // namespace repository_tools::git
