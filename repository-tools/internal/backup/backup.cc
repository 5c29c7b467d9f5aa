#include "repository-tools/internal/backup/backup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/io.h"
#include "base/scoped_fd.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/status.h"
#include "repository-service.pb.h"
#include "repository-tools/internal/backup/bundle.h"
#include "repository-tools/streamio/streamio.h"
#include "shared.pb.h"

namespace repository_tools::backup {

namespace {

constexpr char kHasLocalBranches[] = "/tavrin.RepositoryService/HasLocalBranches";
constexpr char kCreateBundle[] = "/tavrin.RepositoryService/CreateBundle";
constexpr char kBackupCustomHooks[] = "/tavrin.RepositoryService/BackupCustomHooks";
constexpr char kRemoveRepository[] = "/tavrin.RepositoryService/RemoveRepository";
constexpr char kCreateRepositoryFromBundle[] = "/tavrin.RepositoryService/CreateRepositoryFromBundle";
constexpr char kCreateRepository[] = "/tavrin.RepositoryService/CreateRepository";
constexpr char kRestoreCustomHooks[] = "/tavrin.RepositoryService/RestoreCustomHooks";

base::Error Wrapf(base::Error cause, std::string prefix) { return base::Wrap(std::move(cause), std::move(prefix)); }

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// The lexical form of `p`: no "." elements, no repeated or trailing separators, ".." resolved where it can be.
std::string Clean(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The directory holding `path`.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// How much of a file is written before its write-back is started.
constexpr size_t kWriteBackStep = 1 << 20;

// The prefix of the temporary files beside `path`: a backup finds those an earlier, killed run of the same
// target left behind by it.
std::string TempPrefix(const std::string& path) { return path + ".tmp-"; }

// Whether `name` is `prefix` followed by the eight hexadecimal digits `CreateTemp` puts after it.
bool IsTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 8) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A new file beside `path` with a random suffix, open for writing, and its name. The file stays locked while
// it is open, which tells `RemoveStaleTemps` of another run that it is still being written.
base::Result<std::pair<base::ScopedFd, std::string>> CreateTemp(const std::string& path) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = fmt::format("{}{:08x}", TempPrefix(path), rd());
    base::ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno != EEXIST) return base::Fail(ErrnoError("open", tmp, errno));
      continue;
    }
    if (::flock(fd.Get(), LOCK_EX) != 0) return base::Fail(ErrnoError("lock", tmp, errno));
    // A sweep of another run may have taken the file for stale between its creation and the lock, and
    // removed it: then it is no longer under its name, and another one is made.
    struct stat by_fd {}, by_name {};
    if (::fstat(fd.Get(), &by_fd) != 0) return base::Fail(ErrnoError("stat", tmp, errno));
    if (::stat(tmp.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev) {
      return std::make_pair(std::move(fd), std::move(tmp));
    }
  }
  return base::Fail(ErrnoError("open", TempPrefix(path) + "*", EEXIST));
}

// Removes the temporary files of `path` that no running backup holds: those of a run that was killed before
// it could remove them. Returns how many it removed; files it cannot remove stay for a later run.
int RemoveStaleTemps(const std::string& path) {
  const std::string prefix = TempPrefix(std::filesystem::path(path).filename().string());
  std::error_code ec;
  std::filesystem::directory_iterator it(DirOf(path), ec);
  if (ec) return 0;
  int removed = 0;
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!IsTempName(name, prefix)) continue;
    base::ScopedFd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

// A stream's bytes, written and synced to a temporary file beside `path` that is not yet in place. `tmp` is
// empty when the stream carried no bytes.
struct Received {
  std::string path;
  std::string tmp;
};

// Drops a file that will not be put in place.
void Discard(const Received& r) {
  if (!r.tmp.empty()) ::unlink(r.tmp.c_str());
}

// Syncs the directory holding `path`, so that a name just made or removed in it survives a crash.
base::Result<void> SyncDirectoryOf(const std::string& path) {
  const std::string dir = DirOf(path);
  base::ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.Get()) != 0) return base::Fail(ErrnoError("sync directory", dir, errno));
  return base::Ok();
}

// Puts a received file in place, replacing `path`, or removes `path` when the stream carried no bytes; then
// syncs the directory. A failed rename removes the temporary file.
base::Result<void> Commit(const Received& r) {
  if (r.tmp.empty()) {
    if (::unlink(r.path.c_str()) != 0) {
      if (errno == ENOENT) return base::Ok();
      return base::Fail(Wrapf(ErrnoError("remove", r.path, errno), "write file"));
    }
  } else if (::rename(r.tmp.c_str(), r.path.c_str()) != 0) {
    const int err = errno;
    Discard(r);
    return base::Fail(Wrapf(ErrnoError("rename", r.tmp, err), "write file"));
  }
  if (auto synced = SyncDirectoryOf(r.path); !synced) return base::Fail(Wrapf(synced.error(), "write file"));
  return base::Ok();
}

// Copies a server stream's `data` pieces into a temporary file beside `path` and syncs it; `Commit` puts it
// in place. Nothing is left behind on failure.
template <class Resp>
base::Result<Received> Receive(const std::string& path, pillar::rpc::ClientStream& stream) {
  base::ScopedFd fd;
  Received out{.path = path};
  auto fail = [&](base::Error err) -> base::Result<Received> {
    fd.Reset();
    Discard(out);
    return base::Fail(std::move(err));
  };
  size_t written = 0;
  size_t flushed = 0;
  for (Resp resp;;) {
    if (auto r = stream.Recv(resp); !r) {
      if (base::Is(r.error(), pillar::rpc::kEOF)) break;
      return fail(Wrapf(r.error(), "write file " + base::Quote(path)));
    }
    const std::string& data = resp.data();
    if (data.empty()) continue;
    // The temporary file is made with the first bytes: a stream without any leaves nothing behind.
    if (!fd) {
      auto made = CreateTemp(path);
      if (!made) return base::Fail(Wrapf(made.error(), "write file"));
      std::tie(fd, out.tmp) = std::move(*made);
    }
    if (base::IoResult w = base::FdWriter(fd.Get()).Write(data); !w.ok()) {
      return fail(Wrapf(*w.err, "write file " + base::Quote(path)));
    }
    written += data.size();
    // Writing back what arrived so far while the stream goes on leaves less for the sync at the end to wait
    // for. Only a hint: the sync below is what makes the file durable.
    if (written - flushed >= kWriteBackStep) {
      ::sync_file_range(fd.Get(), static_cast<off_t>(flushed), static_cast<off_t>(written - flushed),
                        SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
  }
  if (fd && (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0)) {
    return fail(Wrapf(ErrnoError("close", out.tmp, errno), "write file"));
  }
  return out;
}

// Opens a server stream of `Req` for `repo` and receives its data for `path`.
template <class Req, class Resp>
base::Result<Received> Download(const base::Context& ctx, const pillar::rpc::ClientConn& conn, std::string_view method,
                                const tavrin::Repository& repo, const std::string& path) {
  auto stream = conn.NewStream(ctx, method);
  if (!stream) return base::Fail(stream.error());
  Req req;
  *req.mutable_repository() = repo;
  if (auto r = stream->Send(req); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(r.error());
  if (auto r = stream->CloseSend(); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(r.error());
  return Receive<Resp>(path, *stream);
}

// Sends the file `fd` as the data of a client stream of `Req` for `repo`: the repository in the first
// message only, one message per piece read; then waits for the answer.
template <class Req, class Resp>
base::Result<void> Upload(const base::Context& ctx, const pillar::rpc::ClientConn& conn, std::string_view method,
                          const tavrin::Repository& repo, int fd) {
  auto stream = conn.NewStream(ctx, method);
  if (!stream) return base::Fail(stream.error());
  Req req;
  *req.mutable_repository() = repo;
  streamio::SendWriter writer = streamio::NewWriter([&](std::span<const char> piece) -> base::Result<void> {
    req.set_data(piece.data(), piece.size());
    auto r = stream->Send(req);
    req = Req();
    return r;
  });
  base::FdReader file(fd);
  base::IoResult copied = base::Copy(writer, file);
  // A send that met the end of the call leaves the reason to `Recv`.
  if (!copied.ok() && !base::Is(*copied.err, pillar::rpc::kEOF)) {
    stream->Cancel();
    return base::Fail(*copied.err);
  }
  if (auto r = stream->CloseSend(); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(r.error());
  Resp resp;
  if (auto r = stream->Recv(resp); !r) return base::Fail(r.error());
  return base::Ok();
}

// A unary call about `repo` on the pool's connection to `server`.
template <class Req, class Resp>
base::Result<Resp> InvokeOn(const base::Context& ctx, client::Pool& conns, const ServerInfo& server,
                            std::string_view method, const tavrin::Repository& repo) {
  auto conn = conns.Dial(ctx, server.address, server.token);
  if (!conn) return base::Fail(conn.error());
  Req req;
  *req.mutable_repository() = repo;
  Resp resp;
  if (auto r = conn->Invoke(ctx, method, req, resp); !r) return base::Fail(r.error());
  return resp;
}

// A file opened for reading, or why not: `missing` tells a file that does not exist from other failures.
struct Opened {
  base::ScopedFd fd;
  bool missing = false;
  std::optional<base::Error> err;
};

Opened OpenForReading(const std::string& path) {
  Opened out;
  out.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!out.fd) {
    const int err = errno;
    out.missing = err == ENOENT;
    out.err = ErrnoError("open", path, err);
  }
  return out;
}

}  // namespace

const base::Error& ErrSkipped() {
  static const auto& err = *new base::Error("repository skipped");
  return err;
}

base::Result<BackupPaths> PathsFor(const std::string& root, const std::string& relative_path) {
  // The storage service reads the name only up to a NUL, and a control character is in no repository's
  // name: either would make the files of one repository stand for another's.
  for (char c : relative_path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail("relative path has a control character: " + base::Quote(relative_path));
    }
  }
  const std::string rel = Clean(relative_path);
  // A relative path is the storage service's, taken from the input: it must not reach outside the tree.
  if (relative_path.empty() || relative_path.starts_with("/") || rel == "." || rel == ".." || rel.starts_with("../")) {
    return base::Fail("relative path leaves the backup directory: " + base::Quote(relative_path));
  }
  std::string base = Clean(root.empty() ? rel : root + "/" + rel);
  if (base.ends_with(".git")) base.resize(base.size() - 4);
  return BackupPaths{.base = base, .bundle = base + ".bundle", .custom_hooks = base + "/custom_hooks.tar"};
}

Filesystem::Filesystem(std::string root, client::Pool& conns) : root_(std::move(root)), conns_(conns) {}

base::Result<void> Filesystem::BackupRepository(const base::Context& ctx, const ServerInfo& server,
                                                const tavrin::Repository& repo, const pillar::log::Logger& log) {
  auto paths = PathsFor(root_, repo.relative_path());
  if (!paths) return base::Fail(Wrapf(paths.error(), "backup"));

  // What a killed run of this repository left behind would otherwise stay for ever.
  if (const int stale = RemoveStaleTemps(paths->bundle) + RemoveStaleTemps(paths->custom_hooks); stale > 0) {
    log.Info("removed stale temporary files", {pillar::log::Field::Int64("count", stale)});
  }

  auto empty = [&]() -> base::Result<bool> {
    auto resp = InvokeOn<tavrin::HasLocalBranchesRequest, tavrin::HasLocalBranchesResponse>(
        ctx, conns_, server, kHasLocalBranches, repo);
    if (!resp) {
      if (pillar::rpc::StatusCodeOf(resp.error()) == base::StatusCode::kNotFound) return true;
      return base::Fail(resp.error());
    }
    return !resp->value();
  }();
  if (!empty) return base::Fail(Wrapf(Wrapf(empty.error(), "isEmpty"), "backup"));
  if (*empty) return base::Fail(ErrSkipped());

  std::error_code ec;
  std::filesystem::create_directories(paths->base, ec);
  if (ec) return base::Fail(Wrapf(base::Error("mkdir " + paths->base + ": " + ec.message()), "backup"));

  auto conn = conns_.Dial(ctx, server.address, server.token);
  if (!conn) return base::Fail(Wrapf(conn.error(), "backup: write bundle"));
  // The custom hooks travel beside the bundle, so that their call adds no time of its own. Their archive is
  // put in place only once the bundle is, and not at all when the bundle fails: a failed backup leaves both
  // previous files as they were.
  std::optional<Received> hooks;
  base::TaskGroup hooks_task(ctx);
  hooks_task.Go([&](const base::Context& task_ctx) -> base::Result<void> {
    auto got = Download<tavrin::BackupCustomHooksRequest, tavrin::BackupCustomHooksResponse>(
        task_ctx, *conn, kBackupCustomHooks, repo, paths->custom_hooks);
    if (!got) return base::Fail(got.error());
    hooks = std::move(*got);
    return base::Ok();
  });
  auto bundle = Download<tavrin::CreateBundleRequest, tavrin::CreateBundleResponse>(ctx, *conn, kCreateBundle, repo,
                                                                                   paths->bundle);
  base::Result<void> placed = bundle ? Commit(*bundle) : base::Result<void>(base::Fail(bundle.error()));
  if (!placed) {
    hooks_task.Cancel();
    (void)hooks_task.Wait();
    if (hooks) Discard(*hooks);
    return base::Fail(Wrapf(placed.error(), "backup: write bundle"));
  }
  if (auto fetched = hooks_task.Wait(); !fetched) {
    return base::Fail(Wrapf(fetched.error(), "backup: write custom hooks"));
  }
  if (auto r = Commit(*hooks); !r) return base::Fail(Wrapf(r.error(), "backup: write custom hooks"));
  return base::Ok();
}

base::Result<void> Filesystem::RestoreRepository(const base::Context& ctx, const ServerInfo& server,
                                                 const tavrin::Repository& repo, bool always_create) {
  auto paths = PathsFor(root_, repo.relative_path());
  if (!paths) return base::Fail(Wrapf(paths.error(), "restore"));

  // The bundle is opened before the live repository is touched: without one there is nothing to replace it
  // with.
  Opened bundle = OpenForReading(paths->bundle);
  if (bundle.err && !bundle.missing) {
    return base::Fail(Wrapf(Wrapf(*bundle.err, "restore bundle"), "restore"));
  }
  if (bundle.missing && !always_create) {
    return base::Fail(
        Wrapf(base::WrapText(ErrSkipped(), "repository skipped: bundle does not exist: " + base::Quote(paths->bundle)), "restore"));
  }

  // The live repository goes only for a bundle that can take its place: a truncated or corrupted one would
  // be refused by the storage service after the removal.
  if (bundle.fd) {
    if (auto checked = CheckBundle(bundle.fd.Get()); !checked) {
      return base::Fail(Wrapf(Wrapf(checked.error(), "restore bundle: " + base::Quote(paths->bundle)), "restore"));
    }
  }

  auto removed = InvokeOn<tavrin::RemoveRepositoryRequest, tavrin::RemoveRepositoryResponse>(
      ctx, conns_, server, kRemoveRepository, repo);
  if (!removed) return base::Fail(Wrapf(Wrapf(removed.error(), "remove repository"), "restore"));

  if (bundle.fd) {
    auto restored = [&]() -> base::Result<void> {
      auto conn = conns_.Dial(ctx, server.address, server.token);
      if (!conn) return base::Fail(conn.error());
      return Upload<tavrin::CreateRepositoryFromBundleRequest, tavrin::CreateRepositoryFromBundleResponse>(
          ctx, *conn, kCreateRepositoryFromBundle, repo, bundle.fd.Get());
    }();
    if (!restored) {
      return base::Fail(Wrapf(Wrapf(restored.error(), "restore bundle: " + base::Quote(paths->bundle)), "restore"));
    }
  } else {
    auto created = InvokeOn<tavrin::CreateRepositoryRequest, tavrin::CreateRepositoryResponse>(
        ctx, conns_, server, kCreateRepository, repo);
    if (!created) return base::Fail(Wrapf(Wrapf(created.error(), "create repository"), "restore"));
  }

  Opened hooks = OpenForReading(paths->custom_hooks);
  if (hooks.missing) return base::Ok();
  if (hooks.err) return base::Fail(Wrapf(Wrapf(*hooks.err, "restore custom hooks"), "restore"));
  auto restored = [&]() -> base::Result<void> {
    auto conn = conns_.Dial(ctx, server.address, server.token);
    if (!conn) return base::Fail(conn.error());
    return Upload<tavrin::RestoreCustomHooksRequest, tavrin::RestoreCustomHooksResponse>(
        ctx, *conn, kRestoreCustomHooks, repo, hooks.fd.Get());
  }();
  if (!restored) {
    return base::Fail(
        Wrapf(Wrapf(restored.error(), "restore custom hooks, " + base::Quote(paths->custom_hooks)), "restore"));
  }
  return base::Ok();
}

}  // namespace repository_tools::backup
