// tavrin-backup: backs repositories of the storage service up into a directory tree of bundles and
// custom-hooks archives, or restores them from it. The repositories come as JSON objects on standard input
// and are handled one after another; the log goes to standard output.
#include <malloc.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "pillar/log/standard_logger.h"
#include "repository-tools/client/pool.h"
#include "repository-tools/internal/backup/backup.h"
#include "repository-tools/internal/flag/flag.h"
#include "repository-tools/internal/jsonfield/jsonfield.h"
#include "repository-tools/internal/log/configure.h"
#include "repository-tools/internal/log/loggers.h"
#include "shared.pb.h"

namespace repository_tools::backup::cmd {
namespace {

using pillar::log::Field;

class Subcmd {
 public:
  virtual ~Subcmd() = default;
  virtual void Flags(flag::FlagSet& fs) = 0;
  virtual base::Result<void> Run(const base::Context& ctx, std::istream& in, std::ostream& out) = 0;
};

// One input object: where the repository lives and which one it is.
struct InputRecord {
  ServerInfo server;
  std::string storage_name;
  std::string relative_path;
  std::string vn_project_path;
  bool always_create = false;
};

base::Result<InputRecord> DecodeRecord(const nlohmann::json& j, bool restore) {
  InputRecord rec;
  jsonfield::Reader r(j, restore ? "restore request" : "server repository");
  r.String("address", rec.server.address);
  r.String("token", rec.server.token);
  r.String("storage_name", rec.storage_name);
  r.String("relative_path", rec.relative_path);
  r.String("vn_project_path", rec.vn_project_path);
  if (restore) r.Bool("always_create", rec.always_create);
  if (r.Error()) return base::Fail(*r.Error());
  return rec;
}

// What one subcommand's loop logs and how it calls into `Filesystem`.
struct Loop {
  std::string_view name;  // "create" or "restore"
  std::string_view started, completed, skipped, failed;
  // Whether the skip line carries the error (a restore's names the missing bundle).
  bool skip_with_error;
  bool restore;
  std::function<base::Result<void>(const base::Context&, Filesystem&, const InputRecord&, const tavrin::Repository&,
                                   const pillar::log::Logger&)>
      handle;
};

// Handles the repositories of `in` in order; a repository that fails does not stop the run.
base::Result<void> RunLoop(const base::Context& ctx, std::istream& in, const std::string& backup_path, const Loop& loop) {
  std::unique_ptr<client::Pool> pool = client::NewPool();
  Filesystem fs(backup_path, *pool);
  jsonfield::StreamReader reader(in);
  int failures = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next) return base::Fail(base::Wrap(next.error(), std::string(loop.name)));
    if (!next->has_value()) break;
    auto rec = DecodeRecord(**next, loop.restore);
    if (!rec) return base::Fail(base::Wrap(rec.error(), std::string(loop.name)));

    const pillar::log::Logger logger = pillar::log::StandardLogger().Get().With({
        Field::String("storage_name", rec->storage_name),
        Field::String("relative_path", rec->relative_path),
        Field::String("vn_project_path", rec->vn_project_path),
    });
    tavrin::Repository repo;
    repo.set_storage_name(rec->storage_name);
    repo.set_relative_path(rec->relative_path);
    repo.set_vn_project_path(rec->vn_project_path);

    logger.Info(loop.started);
    auto done = loop.handle(ctx, fs, *rec, repo, logger);
    if (done) {
      logger.Info(loop.completed);
    } else if (base::Is(done.error(), ErrSkipped())) {
      if (loop.skip_with_error) {
        logger.Warn(loop.skipped, {Field::Err(done.error())});
      } else {
        logger.Warn(loop.skipped);
      }
    } else {
      logger.Error(loop.failed, {Field::Err(done.error())});
      ++failures;
    }
  }
  if (failures > 0) return base::Fail(std::string(loop.name) + ": " + std::to_string(failures) + " failures encountered");
  return base::Ok();
}

// "create" and "restore": the same loop with their own messages and call.
class LoopSubcommand : public Subcmd {
 public:
  explicit LoopSubcommand(Loop loop) : loop_(std::move(loop)) {}

  void Flags(flag::FlagSet& fs) override { fs.StringVar(&backup_path_, "path", "", "repository backup path"); }

  base::Result<void> Run(const base::Context& ctx, std::istream& in, std::ostream&) override {
    return RunLoop(ctx, in, backup_path_, loop_);
  }

 private:
  const Loop loop_;
  std::string backup_path_;
};

std::unique_ptr<Subcmd> NewCreateSubcommand() {
  return std::make_unique<LoopSubcommand>(Loop{
      .name = "create",
      .started = "started backup",
      .completed = "completed backup",
      .skipped = "skipped backup",
      .failed = "backup failed",
      .skip_with_error = false,
      .restore = false,
      .handle = [](const base::Context& ctx, Filesystem& fs, const InputRecord& rec, const tavrin::Repository& repo,
                   const pillar::log::Logger& logger) {
        return fs.BackupRepository(ctx, rec.server, repo, logger);
      }});
}

std::unique_ptr<Subcmd> NewRestoreSubcommand() {
  return std::make_unique<LoopSubcommand>(Loop{
      .name = "restore",
      .started = "started restore",
      .completed = "completed restore",
      .skipped = "skipped restore",
      .failed = "restore failed",
      .skip_with_error = true,
      .restore = true,
      .handle = [](const base::Context& ctx, Filesystem& fs, const InputRecord& rec, const tavrin::Repository& repo,
                   const pillar::log::Logger&) {
        return fs.RestoreRepository(ctx, rec.server, repo, rec.always_create);
      }});
}

const std::map<std::string, std::function<std::unique_ptr<Subcmd>()>>& Subcommands() {
  static const auto* table = new std::map<std::string, std::function<std::unique_ptr<Subcmd>()>>{
      {"create", NewCreateSubcommand},
      {"restore", NewRestoreSubcommand},
  };
  return *table;
}

int Main(int argc, char** argv) {
  // A bundle arrives as a stream of large buffers, allocated by gRPC's threads and freed by this one. With the
  // allocator's defaults each thread grows an arena of its own and freed memory goes back to the kernel, so
  // that most buffers are pages faulted in afresh, which costs more than the copying: one arena, and freed
  // memory kept for reuse. Set before any thread starts.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::ios::sync_with_stdio(false);
  log::UseStandardOutput();
  auto loggers = log::Loggers();
  log::Configure(loggers, "", "");
  const pillar::log::Logger logger = pillar::log::StandardLogger().Get();

  // The program's own option set defines nothing; parsing stops at once at the program path, so anything
  // before the subcommand is taken as its name.
  flag::FlagSet top("tavrin-backup", flag::ErrorHandling::kExitOnError);
  (void)top.Parse(std::vector<std::string>(argv, argv + argc));
  if (top.NArg() < 2) pillar::log::Fatal(logger, "missing subcommand");
  const std::string name = top.Arg(1);
  auto found = Subcommands().find(name);
  if (found == Subcommands().end()) pillar::log::Fatal(logger, "unknown subcommand: " + base::Quote(name));

  std::unique_ptr<Subcmd> sub = found->second();
  flag::FlagSet flags(name, flag::ErrorHandling::kExitOnError);
  sub->Flags(flags);
  (void)flags.Parse(std::vector<std::string>(top.Args().begin() + 2, top.Args().end()));

  if (auto ok = sub->Run(base::Context::Background(), std::cin, std::cout); !ok) {
    pillar::log::Fatal(logger, ok.error().Text());
  }
  return 0;
}

}  // namespace
}  // namespace repository_tools::backup::cmd

int main(int argc, char** argv) { return repository_tools::backup::cmd::Main(argc, argv); }
