#include "tests/support/fake_storage.h"

#include <grpc/grpc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "hook.pb.h"
#include "repository-service.pb.h"
#include "shared.pb.h"
#include "pillar/rpc/status.h"
#include "smarthttp.pb.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

namespace {

constexpr base::ContextKey<size_t> kCallIndex("fake storage call index");

std::string HexHmacSha256(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const char kNoKey = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[out[i] >> 4];
    hex += kDigits[out[i] & 15];
  }
  return hex;
}

// One pkt-line: its four hex digits of length, then the payload.
std::string PktLine(std::string_view payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

}  // namespace

base::Result<void> CheckV2Token(const std::string& authorization, const std::string& token,
                                std::chrono::system_clock::time_point now, std::chrono::seconds skew) {
  const base::Error denied = pillar::rpc::NewStatusError(base::StatusCode::kPermissionDenied, "permission denied");
  constexpr std::string_view kPrefix = "Bearer v2.";
  if (!authorization.starts_with(kPrefix)) return base::Fail(denied);
  std::string_view rest = std::string_view(authorization).substr(kPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return base::Fail(denied);
  std::string signature(rest.substr(0, dot));
  std::string message(rest.substr(dot + 1));
  long long seconds = 0;
  auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), seconds);
  if (ec != std::errc() || end != message.data() + message.size() || message.empty()) return base::Fail(denied);
  std::string want = HexHmacSha256(token, message);
  if (want.size() != signature.size() || CRYPTO_memcmp(want.data(), signature.data(), want.size()) != 0) {
    return base::Fail(denied);
  }
  auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  auto diff = now > stamp ? now - stamp : stamp - now;
  if (diff > skew) return base::Fail(denied);
  return base::Ok();
}

pillar::rpc::ServerOptions FakeStorageServer::ServerOptionsFor(
    std::function<base::Result<void>(pillar::rpc::ServerStream&)> check) {
  pillar::rpc::ServerOptions options;
  options.middleware.push_back(std::move(check));
  // Clients ping every 20 seconds, also without calls; a server with the library's defaults would answer
  // that with "too_many_pings".
  options.int_args = {{GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
                      {GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000},
                      {GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0}};
  return options;
}

FakeStorageServer::FakeStorageServer(Options options)
    : options_(std::move(options)),
      grpc_(ServerOptionsFor([this](pillar::rpc::ServerStream& stream) { return Check(stream); })) {
  server().Handle("/tavrin.HookService/PreReceiveHook", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    std::string input;
    for (;;) {
      tavrin::PreReceiveHookRequest req;
      auto r = stream.Recv(req);
      if (!r) {
        if (base::Is(r.error(), pillar::rpc::kEOF)) break;
        return r;
      }
      if (!req.stdin().empty()) RecordPiece(stream, req.stdin().size());
      input += req.stdin();
    }
    tavrin::PreReceiveHookResponse resp;
    resp.set_stdout(input);
    resp.set_stderr("received " + std::to_string(input.size()) + " bytes");
    resp.mutable_exit_status()->set_value(0);
    return stream.Send(resp);
  });

  server().Handle("/tavrin.SmartHTTPService/InfoRefsUploadPack",
                  [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
                    tavrin::InfoRefsRequest req;
                    if (auto r = stream.Recv(req); !r) return r;
                    std::string path = RepoPath(req.repository().relative_path());
                    if (!std::filesystem::is_directory(path)) {
                      return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kNotFound,
                                                                    "repository not found"));
                    }
                    ProgramResult git = RunProgram({"git", "upload-pack", "--stateless-rpc", "--advertise-refs", path});
                    if (git.status != 0) {
                      return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kInternal, git.err));
                    }
                    std::string body = PktLine("# service=git-upload-pack\n") + "0000" + git.out;
                    constexpr size_t kPiece = 64 * 1024;
                    for (size_t off = 0; off < body.size(); off += kPiece) {
                      tavrin::InfoRefsResponse resp;
                      resp.set_data(body.substr(off, kPiece));
                      if (auto r = stream.Send(resp); !r) return r;
                    }
                    return base::Ok();
                  });
}

FakeStorageServer::~FakeStorageServer() = default;

void FakeStorageServer::ServeTcp() {
  grpc_.Start();
  address_ = "tcp://127.0.0.1:" + std::to_string(grpc_.port());
}

void FakeStorageServer::ServeTls(const std::string& cert_pem, const std::string& key_pem) {
  grpc_.Start(pillar::rpc::PortListener{.address = "127.0.0.1:0", .certificate_pem = cert_pem, .private_key_pem = key_pem});
  address_ = "tls://127.0.0.1:" + std::to_string(grpc_.port());
}

void FakeStorageServer::ServeUnix(const std::string& socket_path) {
  grpc_.Start(pillar::rpc::PortListener{.address = "unix:" + socket_path});
  address_ = "unix:" + socket_path;
}

std::vector<FakeStorageServer::Call> FakeStorageServer::Calls() const {
  base::MutexLock lock(&mu_);
  return calls_;
}

base::Result<void> FakeStorageServer::Check(pillar::rpc::ServerStream& stream) {
  const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(stream.Context());
  {
    base::MutexLock lock(&mu_);
    calls_.push_back(Call{.method = stream.Method(), .peer = stream.Peer(), .metadata = md ? *md : pillar::rpc::Metadata()});
    stream.SetContext(base::WithValue(stream.Context(), kCallIndex, calls_.size() - 1));
  }
  if (options_.token.empty()) return base::Ok();
  const std::vector<std::string>& auth = md ? md->Get("authorization") : std::vector<std::string>{};
  if (auth.empty()) {
    return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kUnauthenticated, "authentication required"));
  }
  return CheckV2Token(auth.front(), options_.token, options_.now(), options_.token_skew);
}

void FakeStorageServer::RecordPiece(const pillar::rpc::ServerStream& stream, size_t n) {
  const size_t* index = stream.Context().Value(kCallIndex);
  if (index == nullptr) return;
  base::MutexLock lock(&mu_);
  calls_[*index].data_pieces.push_back(n);
}

std::string FakeStorageServer::RepoPath(const std::string& relative_path) const {
  return (std::filesystem::path(options_.storage_root) / relative_path).string();
}

namespace {

constexpr size_t kPiece = 128 * 1024;

base::Error Status(base::StatusCode code, std::string message) {
  return pillar::rpc::NewStatusError(code, std::move(message));
}

// Sends `bytes` as the `data` of consecutive `Resp` messages.
template <class Resp>
base::Result<void> SendData(pillar::rpc::ServerStream& stream, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size(); off += kPiece) {
    Resp resp;
    resp.set_data(bytes.substr(off, kPiece));
    if (auto r = stream.Send(resp); !r) return r;
  }
  return base::Ok();
}

// Receives a client stream of `Req`: the repository of the first message and the data of all.
template <class Req>
base::Result<std::pair<tavrin::Repository, std::string>> ReceiveData(pillar::rpc::ServerStream& stream,
                                                                      const std::function<void(size_t)>& record) {
  tavrin::Repository repo;
  std::string data;
  bool first = true;
  for (;;) {
    Req req;
    auto r = stream.Recv(req);
    if (!r) {
      if (base::Is(r.error(), pillar::rpc::kEOF)) break;
      return base::Fail(r.error());
    }
    if (first) repo = req.repository();
    first = false;
    record(req.data().size());
    data += req.data();
  }
  if (first) return base::Fail(Status(base::StatusCode::kInvalidArgument, "empty request"));
  return std::make_pair(std::move(repo), std::move(data));
}

}  // namespace

void FakeStorageServer::RegisterRepositoryService() {
  server().HandleUnary<tavrin::HasLocalBranchesRequest, tavrin::HasLocalBranchesResponse>(
      "/tavrin.RepositoryService/HasLocalBranches",
      [this](const base::Context&, const tavrin::HasLocalBranchesRequest& req,
             tavrin::HasLocalBranchesResponse& resp) -> base::Result<void> {
        const std::string path = RepoPath(req.repository().relative_path());
        if (!std::filesystem::is_directory(path)) {
          return base::Fail(Status(base::StatusCode::kNotFound, "repository does not exist"));
        }
        ProgramResult git = RunProgram({"git", "-C", path, "for-each-ref", "--count=1", "--format=%(refname)", "refs/heads/"});
        if (git.status != 0) return base::Fail(Status(base::StatusCode::kInternal, git.err));
        resp.set_value(!git.out.empty());
        return base::Ok();
      });

  server().Handle("/tavrin.RepositoryService/CreateBundle", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    tavrin::CreateBundleRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    const std::string path = RepoPath(req.repository().relative_path());
    // The bundle goes out while git writes it, as a storage service streams it.
    const long fail_after = bundle_fail_after_.exchange(-1);
    std::string pending;
    size_t sent = 0;
    std::optional<base::Error> failed;
    auto send = [&](bool last) {
      while (!failed && (pending.size() >= kPiece || (last && !pending.empty()))) {
        if (fail_after >= 0 && sent >= static_cast<size_t>(fail_after)) {
          failed = Status(base::StatusCode::kInternal, "stream broken by the test");
          return;
        }
        tavrin::CreateBundleResponse resp;
        const size_t n = std::min(pending.size(), kPiece);
        resp.set_data(pending.substr(0, n));
        pending.erase(0, n);
        sent += n;
        if (auto r = stream.Send(resp); !r) failed = r.error();
      }
    };
    ProgramResult git = StreamProgram({"git", "-C", path, "bundle", "create", "-", "--all"}, [&](std::string_view out) {
      // After a failure git's output is read and dropped, so that it can end.
      if (failed) return;
      pending.append(out);
      send(false);
    });
    if (failed) return base::Fail(*failed);
    if (git.status != 0) return base::Fail(Status(base::StatusCode::kInternal, git.err));
    send(true);
    if (!failed && fail_after >= 0) failed = Status(base::StatusCode::kInternal, "stream broken by the test");
    if (failed) return base::Fail(*failed);
    return base::Ok();
  });

  server().Handle("/tavrin.RepositoryService/BackupCustomHooks", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    tavrin::BackupCustomHooksRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    const std::string path = RepoPath(req.repository().relative_path());
    if (!std::filesystem::is_directory(path + "/custom_hooks")) return base::Ok();
    ProgramResult tar = RunProgram({"tar", "-C", path, "-cf", "-", "custom_hooks"});
    if (tar.status != 0) return base::Fail(Status(base::StatusCode::kInternal, tar.err));
    return SendData<tavrin::BackupCustomHooksResponse>(stream, tar.out);
  });

  server().HandleUnary<tavrin::RemoveRepositoryRequest, tavrin::RemoveRepositoryResponse>(
      "/tavrin.RepositoryService/RemoveRepository",
      [this](const base::Context&, const tavrin::RemoveRepositoryRequest& req,
             tavrin::RemoveRepositoryResponse&) -> base::Result<void> {
        std::error_code ec;
        std::filesystem::remove_all(RepoPath(req.repository().relative_path()), ec);
        if (ec) return base::Fail(Status(base::StatusCode::kInternal, ec.message()));
        return base::Ok();
      });

  server().HandleUnary<tavrin::CreateRepositoryRequest, tavrin::CreateRepositoryResponse>(
      "/tavrin.RepositoryService/CreateRepository",
      [this](const base::Context&, const tavrin::CreateRepositoryRequest& req,
             tavrin::CreateRepositoryResponse&) -> base::Result<void> {
        const std::string path = RepoPath(req.repository().relative_path());
        if (std::filesystem::exists(path)) return base::Fail(Status(base::StatusCode::kAlreadyExists, "repository exists already"));
        ProgramResult git = RunProgram({"git", "init", "-q", "--bare", path});
        if (git.status != 0) return base::Fail(Status(base::StatusCode::kInternal, git.err));
        return base::Ok();
      });

  server().Handle("/tavrin.RepositoryService/CreateRepositoryFromBundle",
                  [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    auto got = ReceiveData<tavrin::CreateRepositoryFromBundleRequest>(
        stream, [&](size_t n) { RecordPiece(stream, n); });
    if (!got) return base::Fail(got.error());
    const std::string path = RepoPath(got->first.relative_path());
    if (std::filesystem::exists(path)) return base::Fail(Status(base::StatusCode::kAlreadyExists, "repository exists already"));
    const std::string bundle = path + ".incoming.bundle";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(bundle, got->second);
    ProgramResult git = RunProgram({"git", "clone", "-q", "--mirror", bundle, path});
    std::filesystem::remove(bundle);
    if (git.status != 0) return base::Fail(Status(base::StatusCode::kInternal, git.err));
    return stream.Send(tavrin::CreateRepositoryFromBundleResponse());
  });

  server().Handle("/tavrin.RepositoryService/RestoreCustomHooks", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    auto got = ReceiveData<tavrin::RestoreCustomHooksRequest>(
        stream, [&](size_t n) { RecordPiece(stream, n); });
    if (!got) return base::Fail(got.error());
    const std::string path = RepoPath(got->first.relative_path());
    if (!std::filesystem::is_directory(path)) return base::Fail(Status(base::StatusCode::kNotFound, "repository does not exist"));
    ProgramResult tar = RunProgram({"tar", "-C", path, "-xf", "-"}, got->second);
    if (tar.status != 0) return base::Fail(Status(base::StatusCode::kInternal, tar.err));
    return stream.Send(tavrin::RestoreCustomHooksResponse());
  });
}

}  // namespace testsupport
