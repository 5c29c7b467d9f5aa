/*
 * Holds the fixed knowledge about git commands: which flags and configuration each one gets, and
 * the checks on keys and arguments passed to them. The command table is built and checked once
 * while the program starts, and a table that does not hide every internal ref prefix ends the
 * process before any command can be looked up. After that the table is read-only and shared by all
 * callers. Failed key and argument checks wrap `kErrInvalidArg`, so callers can recognise them by
 * kind.
 */
#include "repository-tools/internal/git/git.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/strings.h"
#include "pillar/metrics/metrics.h"

namespace repository_tools::git {

const base::Error kErrInvalidArg("invalid argument");
const base::Error kErrHookPayloadRequired("hook payload is required but not configured");
const base::Error kErrPayloadNotFound("no hooks payload found in environment");
const base::Error kErrInvalidObjectID("invalid object ID");
const base::Error kErrReferenceNotFound("reference not found");
const base::Error kErrReferenceAmbiguous("reference is ambiguous");
const base::Error kErrAlreadyExists("already exists");
const base::Error kErrNotFound("not found");

// Each prefix needs a matching "receive.hideRefs" pair under "receive-pack" in `BuildTable`;
// adding one only here stops the program at start-up. The list must stay above `kStartupTable`,
// because values in one file are initialised in order and the check reads it.
const std::vector<std::string> kInternalRefPrefixes = {"refs/environments/", "refs/keep-around/",
                                                       "refs/merge-requests/", "refs/pipelines/"};

namespace {

using Table = std::map<std::string, CommandDescription, std::less<>>;

constexpr unsigned kNoRefUpdates = CommandDescription::kNoRefUpdates;
constexpr unsigned kNoEndOfOptions = CommandDescription::kNoEndOfOptions;
constexpr unsigned kGeneratesPackfiles = CommandDescription::kGeneratesPackfiles;

// The key is not checked here; that happens when the pair is turned into arguments.
ConfigPair Pair(std::string key, std::string value) { return ConfigPair{.key = std::move(key), .value = std::move(value)}; }

// The loops assign whole descriptions, so they have to run before the lines that add options; a
// later assignment would erase those options.
Table BuildTable() {
  Table t;
  for (const char* name : {"commit", "fetch", "receive-pack", "symbolic-ref", "tag", "update-ref", "worktree"}) {
    t[name] = {.flags = 0};
  }
  for (const char* name : {"apply", "cat-file", "commit-graph", "count-objects", "diff", "diff-tree", "format-patch",
                           "fsck", "hash-object", "init", "log", "merge-base", "merge-file", "multi-pack-index",
                           "pack-refs", "rev-list", "show", "show-ref"}) {
    t[name] = {.flags = kNoRefUpdates};
  }
  for (const char* name : {"checkout", "linguist", "remote"}) t[name] = {.flags = kNoEndOfOptions};
  for (const char* name : {"archive", "blame", "check-ref-format", "config", "for-each-ref", "grep", "ls-remote",
                           "ls-tree", "mktag", "push", "rev-parse", "upload-archive", "version"}) {
    t[name] = {.flags = kNoRefUpdates | kNoEndOfOptions};
  }
  for (const char* name : {"bundle", "gc", "pack-objects", "repack", "upload-pack"}) {
    t[name] = {.flags = kNoRefUpdates | kGeneratesPackfiles};
  }
  t["clone"] = {.flags = kNoEndOfOptions | kGeneratesPackfiles};

  t["fetch"].opts = {Pair("fetch.fsckObjects", "true"), Pair("fetch.fsck.badTimezone", "ignore")};
  t["init"].opts = {Pair("init.defaultBranch", "master")};
  // Git runs the alternate refs command through a shell with a path appended: "exit 0" prints no
  // refs and "#" turns the path into a comment. The hidden refs repeat one key with different
  // values, which is why options are a list and not a map.
  t["receive-pack"].opts = {
      Pair("core.alternateRefsCommand", "exit 0 #"),  Pair("receive.fsckObjects", "true"),
      Pair("receive.fsck.badTimezone", "ignore"),     Pair("receive.advertisePushOptions", "true"),
      Pair("receive.hideRefs", "refs/environments/"), Pair("receive.hideRefs", "refs/keep-around/"),
      Pair("receive.hideRefs", "refs/merge-requests/"), Pair("receive.hideRefs", "refs/pipelines/"),
  };
  t["repack"].opts = {Pair("repack.writeBitmaps", "true")};
  t["upload-pack"].opts = {Pair("uploadpack.allowFilter", "true"), Pair("uploadpack.allowAnySHA1InWant", "true")};
  // Revision lists may contain "--all" and "--not" among their revisions, which the plain
  // positional check would refuse.
  t["rev-list"].validate_positional_args = &ValidateRevListArgs;
  return t;
}

// The table, checked when the program starts: a table that fails its check stops the program as its
// other start-up failures do, with a dated line.
const Table& CheckedTable() {
  // The table is allocated and never freed, so references to it stay good even while the program
  // shuts down. The lambda runs once, on the first call.
  static const auto& table = *new Table([] {
    Table t = BuildTable();
    if (base::Result<void> r = CheckCommandDescriptions(t); !r) {
      char stamp[32];
      std::time_t now = std::time(nullptr);
      struct tm tm {};
      localtime_r(&now, &tm);
      std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
      std::fprintf(stderr, "%s %s\n", stamp, r.error().Text().c_str());
      std::exit(1);
    }
    return t;
  }());
  return table;
}

// The result of registering is dropped, so the caller gets a counter that can be incremented
// whether or not the registry accepted it.
std::shared_ptr<pillar::metrics::CounterVec> RegisteredCounter(std::string name, std::string help) {
  auto c = std::make_shared<pillar::metrics::CounterVec>(std::move(name), std::move(help));
  (void)pillar::metrics::DefaultRegistry().Register(c);
  return c;
}

base::Error KeyFailure(std::string_view key) {
  return base::Wrap(kErrInvalidArg, "config key " + base::Quote(key) + " failed regexp validation");
}

// Built when the program starts, like the other package values.
const std::shared_ptr<pillar::metrics::CounterVec> kBadBitmapRequestCount =
    RegisteredCounter("tavrin_bad_bitmap_request_total", "RPC calls during which there was not exactly 1 packfile bitmap");
const std::shared_ptr<pillar::metrics::CounterVec> kGitProtocolRequests =
    RegisteredCounter("tavrin_git_protocol_requests_total", "Counter of Git protocol requests");
// Binding the reference here forces the check at start-up instead of at the first lookup.
const Table& kStartupTable = CheckedTable();

}  // namespace

// Upper-case digits are refused, and so are abbreviated identifiers and the 64-digit SHA-256 form.
bool IsObjectID(std::string_view id) {
  if (id.size() != 40) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Like the accessors below, compiles its expression on the first call and keeps it for the life of
// the process.
const std::regex& ObjectIDRegex() {
  static const auto& re = *new std::regex("^[0-9a-f]{40}$");
  return re;
}
// Needs at least one dot. The first and last parts are letters, digits and dashes, but the middle
// is nearly free: "remote.my repo.url" matches.
const std::regex& ConfigKeyOptionRegex() {
  static const auto& re = *new std::regex(R"(^[[:alnum:]]+[-[:alnum:]]*\.(.+\.)*[[:alnum:]]+[-[:alnum:]]*$)");
  return re;
}
// Narrower in the middle than the option form: a space or "=" is refused everywhere, so the first
// "=" in "key=value" always ends the key. Slashes and underscores are allowed after the first dot.
const std::regex& ConfigKeyGlobalRegex() {
  static const auto& re = *new std::regex(R"(^[[:alnum:]]+(\.[-/_a-zA-Z0-9]+)+$)");
  return re;
}
// Anchored only at the start, so it suits a search, not a full match: "--all" is found by
// `regex_search` but fails `regex_match`. A lone "--" and "---x" do not fit.
const std::regex& FlagRegex() {
  static const auto& re = *new std::regex("^(-|--)[[:alnum:]]");
  return re;
}
const std::regex& ActionRegex() {
  static const auto& re = *new std::regex("^[[:alnum:]]+[-[:alnum:]]*$");
  return re;
}
// `multiline` lets the anchors match at line breaks, so a search can find this line inside a
// longer text.
const std::regex& LfsOidLineRegex() {
  static const auto& re = *new std::regex("^oid sha256:[0-9a-f]{64}$", std::regex::ECMAScript | std::regex::multiline);
  return re;
}
// The number of digits is not limited, so a match does not mean the size fits an integer type.
const std::regex& LfsSizeLineRegex() {
  static const auto& re = *new std::regex("^size [0-9]+$", std::regex::ECMAScript | std::regex::multiline);
  return re;
}

// These are the characters `git fetch` prints as the status of a ref update; the space is a real
// status, not a missing one.
bool Valid(char type) {
  switch (type) {
    case ' ':
    case '+':
    case '-':
    case 't':
    case '*':
    case '!':
    case '=':
      return true;
    default:
      return false;
  }
}

// Gives key and value as two separate arguments. The whole key must match; the value is passed on
// unchecked.
base::Result<std::vector<std::string>> ConfigPair::OptionArgs() const {
  if (!std::regex_match(key, ConfigKeyOptionRegex())) return base::Fail(KeyFailure(key));
  return std::vector<std::string>{key, value};
}

// Joins key and value into one argument after "-c", which is why the key must pass the stricter
// expression.
base::Result<std::vector<std::string>> ConfigPair::GlobalArgs() const {
  if (!std::regex_match(key, ConfigKeyGlobalRegex())) return base::Fail(KeyFailure(key));
  return std::vector<std::string>{"-c", key + "=" + value};
}

const std::map<std::string, CommandDescription, std::less<>>& CommandDescriptions() { return kStartupTable; }

// Null means the command is not in the table. Other pointers stay valid, as the table is neither
// changed nor freed.
const CommandDescription* LookupCommand(std::string_view name) {
  const Table& t = CommandDescriptions();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

// An empty argument passes. A leading dash is refused because git could take the argument for an
// option.
base::Result<void> ValidatePositionalArg(std::string_view arg) {
  if (!arg.empty() && arg.front() == '-') {
    return base::Fail(base::Wrap(kErrInvalidArg, "positional arg " + base::Quote(arg) + " cannot start with dash '-'"));
  }
  return base::Ok();
}

// Only the exact words are let through: "--all" passes, "--all=x" fails like any other dash
// argument.
base::Result<void> ValidateRevListArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--all" || a == "--not") continue;
    if (base::Result<void> r = ValidatePositionalArg(a); !r) return base::Fail(base::Wrap(r.error(), "rev-list"));
  }
  return base::Ok();
}

// Takes the table as a parameter, so it can run on the table still being built, before that one is
// published.
base::Result<void> CheckCommandDescriptions(const std::map<std::string, CommandDescription, std::less<>>& table) {
  auto it = table.find("receive-pack");
  if (it == table.end()) return base::Fail("could not find command description of git-receive-pack(1)");
  for (const std::string& prefix : kInternalRefPrefixes) {
    bool hidden = false;
    // The key occurs several times, so every pair is looked at. The value must equal the prefix
    // including its final slash.
    for (const ConfigPair& p : it->second.opts) {
      if (p.key == "receive.hideRefs" && p.value == prefix) hidden = true;
    }
    if (!hidden) return base::Fail("command description of receive-pack is missing hidden ref " + base::Quote(prefix));
  }
  return base::Ok();
}

// Every caller gets the same counter, so increments add up across the process.
pillar::metrics::CounterVec& BadBitmapRequestCount() { return *kBadBitmapRequestCount; }
pillar::metrics::CounterVec& GitProtocolRequests() { return *kGitProtocolRequests; }

}  // namespace repository_tools::git
