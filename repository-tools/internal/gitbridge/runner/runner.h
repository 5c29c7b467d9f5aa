#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "repository-tools/internal/gitbridge/records.h"
#include "repository-tools/internal/tavrin/config/config.h"

// The storage service's side of the helper exchange: starts tavrin-gitbridge for one operation through the
// process runner, hands the request over and reads the result. The request's context ends the helper.
namespace repository_tools::gitbridge::runner {

// The helper's path: the configuration's binary directory joined with "tavrin-gitbridge", or the bare name
// (looked up in PATH) when the directory is empty.
std::string BinaryPath(const tavrin::config::Cfg& cfg);

// The largest standard output read from the helper: its largest record in the larger of its two forms.
// A helper that writes more fails the call.
extern const size_t kMaxOutputBytes;

base::Result<MergeResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const MergeCommand& cmd);
// A failed merge reported by the helper becomes an RPC status error of its code and message.
base::Result<ConflictsResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg,
                                  const ConflictsCommand& cmd);
base::Result<SubmoduleResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg,
                                  const SubmoduleCommand& cmd);
base::Result<ResolveResult> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const ResolveCommand& cmd);
// The new commit's ID; an operation's failure is "<subcommand>: <error>" with its registered error kept.
base::Result<std::string> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg,
                              const CherryPickCommand& cmd);
base::Result<std::string> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const RebaseCommand& cmd);
base::Result<std::string> Run(const base::Context& ctx, const tavrin::config::Cfg& cfg, const RevertCommand& cmd);

}  // namespace repository_tools::gitbridge::runner
