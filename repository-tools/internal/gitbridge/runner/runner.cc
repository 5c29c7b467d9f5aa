/*
 * Runs the helper program once per call and turns what it prints into a result or an error.
 * Requests take one of two routes: merge, conflicts and submodule pass theirs as a command-line
 * argument through RunJSON, while resolve, cherry-pick, rebase and revert write a binary record to
 * the helper's standard input. Both routes end in RunHelper, which owns the buffers and waits for
 * the process. The routes differ in who names the subcommand in an error: RunRecord adds it,
 * RunJSON passes the helper's text on unchanged.
 */
#include "repository-tools/internal/gitbridge/runner/runner.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>

#include "base/path.h"
#include "repository-tools/internal/command/command.h"

namespace repository_tools::gitbridge::runner {
namespace {

// Collects what a stream wrote, up to a limit.
class BoundedBuffer : public base::Writer {
 public:
  explicit BoundedBuffer(size_t limit) : limit_(limit) {}
  base::IoResult Write(std::span<const char> data) override {
    // The inner min keeps the subtraction from wrapping below zero. A write that does not fit is
    // refused whole: with a limit of 10 and 8 bytes held, 2 more are taken but 3 fail and the text
    // stays at 8.
    if (data.size() > limit_ - std::min(limit_, text.size())) {
      return {.err = base::Error("helper output exceeds " + std::to_string(limit_) + " bytes")};
    }
    text.append(data.data(), data.size());
    return {.n = data.size()};
  }
  std::string text;

 private:
  size_t limit_;
};

class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::IoResult Read(std::span<char> buf) override {
    // The end is reported only on the read after the last byte, so an empty string gives it at
    // once.
    if (off_ == s_.size()) return {.err = base::kEof};
    const size_t n = std::min(buf.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return {.n = n};
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Runs the helper with `args` and gives its standard output; a failed helper gives its standard error.
base::Result<std::string> RunHelper(const base::Context& ctx, const std::string& path, std::optional<std::string> in,
                                    std::vector<std::string> args) {
  BoundedBuffer out(kMaxOutputBytes);
  // Standard error gets no practical limit, because a failed helper's message is taken from it
  // whole.
  BoundedBuffer err(std::numeric_limits<size_t>::max());
  // By convention a program's first argument is its own path, so the subcommand becomes the
  // second.
  args.insert(args.begin(), path);
  // The command receives a bare pointer to this reader, so it has to live until Wait has returned.
  std::optional<StringReader> reader;
  if (in) reader.emplace(std::move(*in));
  auto cmd = command::Command::New(ctx, {path, std::move(args)}, reader ? &*reader : nullptr, &out, &err, {});
  if (!cmd) return base::Fail(cmd.error());
  if (base::Result<void> waited = (*cmd)->Wait(); !waited) {
    // Only an exit error means that the helper itself reported failure; other errors say more than
    // its standard error would.
    if (command::AsExitError(waited.error()) == nullptr) return base::Fail(waited.error());
    // A helper ended with the request may have said nothing: the request's end is then the reason.
    if (err.text.empty() && ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(base::Error(err.text));
  }
  // The text is a member of a local, so without the move it would be copied.
  return std::move(out.text);
}

template <class Command, class Result>
base::Result<Result> RunJSON(const base::Context& ctx, const tavrin::config::Cfg& cfg, const Command& cmd,
                             const std::string& name) {
  base::Result<std::string> request = Serialize(cmd);
  if (!request) return base::Fail(request.error());
  base::Result<std::string> out = RunHelper(ctx, BinaryPath(cfg), std::nullopt, {name, "-request", *request});
  if (!out) return base::Fail(out.error());
  Result result;
  if (base::Result<void> ok = Deserialize(*out, result); !ok) return base::Fail(ok.error());
  return result;
}

template <class Command>
base::Result<std::string> RunRecord(const base::Context& ctx, const tavrin::config::Cfg& cfg, const Command& cmd,
                                    const std::string& name) {
  std::ostringstream in;
  Encoder enc(in);
  if (base::Result<void> ok = WriteRecord(enc, cmd); !ok) return base::Fail(base::Wrap(ok.error(), name));
  base::Result<std::string> out = RunHelper(ctx, BinaryPath(cfg), in.str(), {name});
  if (!out) return base::Fail(base::Wrap(out.error(), name));
  std::istringstream result_in(*out);
  Decoder dec(result_in);
  base::Result<Result> result = ReadRecord<Result>(dec);
  if (!result) return base::Fail(base::Wrap(result.error(), name));
  // The helper can run to its end and still report a failed operation inside the record, which is
  // separate from a failed process.
  if (result->error) return base::Fail(base::Wrap(*result->error, name));
  if (base::Result<void> ok = ValidateObjectID(result->commit_id); !ok) {
    return base::Fail(base::Wrap(ok.error(), "could not parse commit ID"));
  }
  return result->commit_id;
}

}  // namespace

// Base64 of the largest binary record with its frame, and a line end.
const size_t kMaxOutputBytes = (kMaxRecordBytes + 16 + 2) / 3 * 4 + 1;

std::string BinaryPath(const tavrin::config::Cfg& cfg) { return base::JoinPath({cfg.bin_dir, "tavrin-gitbridge"}); }

base::Result<MergeResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const MergeCommand& cmd) {
  // Checked before RunJSON, so an incomplete command never starts a process.
  if (base::Result<void> ok = Verify(cmd); !ok) return base::Fail(ok.error());
  return RunJSON<MergeCommand, MergeResult>(ctx, cfg, cmd, "merge");
}

base::Result<ConflictsResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg,
                                  const ConflictsCommand& cmd) {
  if (base::Result<void> ok = Verify(cmd); !ok) return base::Fail(ok.error());
  base::Result<ConflictsResult> result = RunJSON<ConflictsCommand, ConflictsResult>(ctx, cfg, cmd, "conflicts");
  if (!result) return result;
  // The exchange succeeded, yet the answer may carry a failure of its own; any conflicts listed
  // with it are then dropped.
  if (result->error.code != 0) {
    return base::Fail(base::StatusError(static_cast<base::StatusCode>(result->error.code), result->error.message));
  }
  return result;
}

base::Result<SubmoduleResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg,
                                  const SubmoduleCommand& cmd) {
  if (base::Result<void> ok = Verify(cmd); !ok) return base::Fail(ok.error());
  return RunJSON<SubmoduleCommand, SubmoduleResult>(ctx, cfg, cmd, "submodule");
}

base::Result<ResolveResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const ResolveCommand& cmd) {
  // The name is passed in so that the nested merge command's faults read "resolve: " and not
  // "merge: ".
  if (base::Result<void> ok = Verify(cmd.merge_command, "resolve"); !ok) return base::Fail(ok.error());
  std::ostringstream in;
  Encoder enc(in);
  if (base::Result<void> ok = WriteRecord(enc, cmd); !ok) return base::Fail(base::Wrap(ok.error(), "resolve"));
  base::Result<std::string> out = RunHelper(ctx, BinaryPath(cfg), in.str(), {"resolve"});
  // Not wrapped, unlike the encoding and decoding errors around it: the helper's own line already
  // starts with "resolve: ".
  if (!out) return base::Fail(out.error());
  std::istringstream result_in(*out);
  Decoder dec(result_in);
  base::Result<ResolveResult> result = ReadRecord<ResolveResult>(dec);
  if (!result) return base::Fail(base::Wrap(result.error(), "resolve"));
  return result;
}

base::Result<std::string> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg,
                              const CherryPickCommand& cmd) {
  // Nothing is verified on this side, so the helper starts even for an incomplete command.
  return RunRecord(ctx, cfg, cmd, "cherry-pick");
}

base::Result<std::string> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const RebaseCommand& cmd) {
  return RunRecord(ctx, cfg, cmd, "rebase");
}

base::Result<std::string> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const RevertCommand& cmd) {
  return RunRecord(ctx, cfg, cmd, "revert");
}

}  // namespace repository_tools::gitbridge::runner
