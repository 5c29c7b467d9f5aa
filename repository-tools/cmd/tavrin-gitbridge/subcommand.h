#pragma once

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/internal/flag/flag.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {

// One subcommand: its option set (bound to the subcommand's fields), then its run over the standard streams.
class Subcommand {
 public:
  virtual ~Subcommand() = default;
  virtual std::unique_ptr<flag::FlagSet> Flags() = 0;
  virtual base::Result<void> Run(const base::Context& ctx, std::istream& in, std::ostream& out) = 0;
};

// A subcommand that reads one Request record, makes a commit with `Operation` and writes its ID, or the error
// in the form that crosses the process boundary, as a Result record.
template <class Request, auto Operation>
class RecordSubcommand : public Subcommand {
 public:
  explicit RecordSubcommand(std::string name) : name_(std::move(name)) {}

  std::unique_ptr<flag::FlagSet> Flags() override {
    return std::make_unique<flag::FlagSet>(name_, flag::ErrorHandling::kExitOnError);
  }

  base::Result<void> Run(const base::Context&, std::istream& in, std::ostream& out) override {
    Decoder dec(in);
    auto request = ReadRecord<Request>(dec);
    if (!request) return base::Fail(request.error());
    base::Result<std::string> id = Operation(std::move(*request));
    Result result;
    if (id) {
      result.commit_id = *id;
    } else {
      result.error = SerializableError(id.error());
    }
    Encoder enc(out);
    return WriteRecord(enc, result);
  }

 private:
  std::string name_;
};

// The libgit2 signature input of a record's signature; a zero time means now.
SignatureInput SignatureInputAt(const gitbridge::Signature& s);

std::unique_ptr<Subcommand> NewCommitSubcommand();
std::unique_ptr<Subcommand> NewMergeSubcommand();
std::unique_ptr<Subcommand> NewConflictsSubcommand();
std::unique_ptr<Subcommand> NewResolveSubcommand();
std::unique_ptr<Subcommand> NewCherryPickSubcommand();
std::unique_ptr<Subcommand> NewRevertSubcommand();
std::unique_ptr<Subcommand> NewRebaseSubcommand();
std::unique_ptr<Subcommand> NewSubmoduleSubcommand();
std::unique_ptr<Subcommand> NewApplySubcommand();


}  // namespace repository_tools::gitbridge::cmd
