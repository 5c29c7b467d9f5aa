/*
 * Answers a git storage service's gRPC calls in tests by running git and tar on real repositories,
 * or by reading their files, and turning the results into protobuf messages. A call first passes
 * the middleware, which logs it, puts its log index into the stream's context and then checks its
 * token; handlers that take streamed input use that index to add piece sizes to the same log
 * entry. The log is guarded by a mutex because handlers may run at once, while the rest of the
 * handlers' state is constant or atomic. The constructor registers the hook, smart HTTP and commit
 * handlers; the repository handlers are registered by a separate call, and a serve call comes
 * after both.
 */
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

#include "commit.pb.h"
#include "hook.pb.h"
#include "repository-service.pb.h"
#include "shared.pb.h"
#include "pillar/rpc/status.h"
#include "smarthttp.pb.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

namespace {

// Carries a call's position in `calls_` from `Check` to `RecordPiece`. An index stays right when
// the vector grows and moves its elements, where a pointer to the entry would not.
constexpr base::ContextKey<size_t> kCallIndex("fake storage call index");

// Keyed digest as lower-case hex. `CheckV2Token` compares this text directly, so a signature in
// upper-case digits does not match.
std::string HexHmacSha256(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const char kNoKey = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xa7 becomes "a7". SHA-256 gives 32 bytes,
    // hence 64 digits.
    hex += kDigits[out[i] >> 4];
    hex += kDigits[out[i] & 15];
  }
  return hex;
}

base::Error GrpcError(base::StatusCode code, std::string text) {
  return pillar::rpc::NewStatusError(code, std::move(text));
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One pkt-line: its four hex digits of length, then the payload.
std::string PktLine(std::string_view payload) {
  // Room for four digits and the terminating NUL. The length counts its own four digits, so a
  // 26-byte payload gets "001e" (30). Four digits end at ffff, which limits a payload to 65531
  // bytes.
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

}  // namespace

// The accepted form is "Bearer v2.<signature>.<seconds>", where the signature is the HMAC of the
// decimal seconds text with `token` as the key. The time is therefore covered by the signature and
// can't be changed without the token.
base::Result<void> CheckV2Token(const std::string& authorization, const std::string& token,
                                std::chrono::system_clock::time_point now, std::chrono::seconds skew) {
  // One error serves every refusal below, so a client can't tell a malformed value from a wrong
  // signature or a stale time.
  const base::Error denied = pillar::rpc::NewStatusError(base::StatusCode::kPermissionDenied, "permission denied");
  constexpr std::string_view kPrefix = "Bearer v2.";
  if (!authorization.starts_with(kPrefix)) return base::Fail(denied);
  std::string_view rest = std::string_view(authorization).substr(kPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return base::Fail(denied);
  std::string signature(rest.substr(0, dot));
  std::string message(rest.substr(dot + 1));
  long long seconds = 0;
  // The number must take up the whole message: "1700x" stops early and is refused, and a value too
  // large for `long long` sets `ec`.
  auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), seconds);
  if (ec != std::errc() || end != message.data() + message.size() || message.empty()) return base::Fail(denied);
  std::string want = HexHmacSha256(token, message);
  // The sizes are compared first because `CRYPTO_memcmp` reads the same count of bytes from both
  // sides. It takes the same time wherever the first difference is.
  if (want.size() != signature.size() || CRYPTO_memcmp(want.data(), signature.data(), want.size()) != 0) {
    return base::Fail(denied);
  }
  auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  // The larger time is on the left, so the difference is never negative and clocks may be off
  // either way. With a skew of 30 s and a stamp of 1000, a `now` of 970 or 1030 passes and 1031 is
  // refused.
  auto diff = now > stamp ? now - stamp : stamp - now;
  if (diff > skew) return base::Fail(denied);
  return base::Ok();
}

pillar::rpc::ServerOptions FakeStorageServer::ServerOptionsFor(
    std::function<base::Result<void>(pillar::rpc::ServerStream&)> check) {
  pillar::rpc::ServerOptions options;
  // Middleware runs ahead of the handlers, so one check covers handlers added later on `server()`
  // too.
  options.middleware.push_back(std::move(check));
  // Clients ping every 20 seconds, also without calls; a server with the library's defaults would answer
  // that with "too_many_pings".
  options.int_args = {{GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
                      {GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000},
                      {GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0}};
  return options;
}

// The lambda captures `this` while the object is still being built. It runs only for calls, which
// can't arrive before a `Serve...` method starts the server.
FakeStorageServer::FakeStorageServer(Options options)
    : options_(std::move(options)),
      grpc_(ServerOptionsFor([this](pillar::rpc::ServerStream& stream) { return Check(stream); })) {
  server().Handle("/tavrin.HookService/PreReceiveHook", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    std::string input;
    for (;;) {
      tavrin::PreReceiveHookRequest req;
      auto r = stream.Recv(req);
      if (!r) {
        // End of stream is how the client says that its input is complete; another receive error
        // ends the call with that error.
        if (base::Is(r.error(), pillar::rpc::kEOF)) break;
        return r;
      }
      // Messages without stdin, such as one that only opens the call, leave no entry in
      // `data_pieces`.
      if (!req.stdin().empty()) RecordPiece(stream, req.stdin().size());
      input += req.stdin();
    }
    tavrin::PreReceiveHookResponse resp;
    // The whole input goes back in one message after the client has finished sending. Pieces of 3
    // and 5 bytes give "received 8 bytes".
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
                    // Smart HTTP puts a service line and a flush packet ("0000") before the
                    // references. git leaves both out with these options, so they are added here.
                    std::string body = PktLine("# service=git-upload-pack\n") + "0000" + git.out;
                    constexpr size_t kPiece = 64 * 1024;
                    // A body of 150 KiB goes out as 64, 64 and 22 KiB. The service line keeps the
                    // body from being empty, so at least one message is sent.
                    for (size_t off = 0; off < body.size(); off += kPiece) {
                      tavrin::InfoRefsResponse resp;
                      resp.set_data(body.substr(off, kPiece));
                      if (auto r = stream.Send(resp); !r) return r;
                    }
                    return base::Ok();
                  });

  server().Handle("/tavrin.CommitService/TreeEntry", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    tavrin::TreeEntryRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    std::string repo = RepoPath(req.repository().relative_path());
    if (!std::filesystem::is_directory(repo)) return base::Fail(GrpcError(base::StatusCode::kNotFound, "repository not found"));
    // git's own syntax for an object inside a revision. An empty path names the root tree.
    std::string object = req.revision() + ":" + req.path();
    // The type query also serves as the existence test. An unknown revision fails it just as a
    // missing path does, so both get the same answer.
    ProgramResult type = RunProgram({"git", "-C", repo, "cat-file", "-t", object});
    // A path that is not there is answered with an empty message.
    if (type.status != 0) return stream.Send(tavrin::TreeEntryResponse());
    std::string oid = TrimNewline(RunProgram({"git", "-C", repo, "rev-parse", object}).out);
    long long size = std::stoll(TrimNewline(RunProgram({"git", "-C", repo, "cat-file", "-s", object}).out));
    tavrin::TreeEntryResponse first;
    first.set_oid(oid);
    first.set_size(size);
    std::string kind = TrimNewline(type.out);
    // Trees and commits end here with type, object ID and size but no data; the size limit below
    // applies to blobs alone.
    if (kind != "blob") {
      first.set_type(kind == "tree" ? tavrin::TreeEntryResponse::TREE : tavrin::TreeEntryResponse::COMMIT);
      return stream.Send(first);
    }
    // Checked before the content is read, so an oversized blob costs no more than the size query.
    // A `max_size` of 0 means no limit, and a blob of exactly `max_size` bytes passes.
    if (req.max_size() > 0 && size > req.max_size()) {
      return base::Fail(GrpcError(base::StatusCode::kFailedPrecondition,
                                    "object size (" + std::to_string(size) + ") is bigger than the maximum allowed size (" +
                                        std::to_string(req.max_size()) + ")"));
    }
    first.set_type(tavrin::TreeEntryResponse::BLOB);
    first.set_mode(0100644);
    std::string content = RunProgram({"git", "-C", repo, "cat-file", "blob", oid}).out;
    constexpr size_t kPiece = 64 * 1024;
    // The first piece travels with the metadata, so an empty blob still yields one message. A blob
    // of 100 KiB gives 64 KiB here and 36 KiB in the loop, which starts at the second piece.
    first.set_data(content.substr(0, kPiece));
    if (auto r = stream.Send(first); !r) return r;
    for (size_t off = kPiece; off < content.size(); off += kPiece) {
      tavrin::TreeEntryResponse more;
      more.set_data(content.substr(off, kPiece));
      if (auto r = stream.Send(more); !r) return r;
    }
    return base::Ok();
  });

  server().Handle("/tavrin.CommitService/GetTreeEntries", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    tavrin::GetTreeEntriesRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    std::string repo = RepoPath(req.repository().relative_path());
    if (!std::filesystem::is_directory(repo)) return base::Fail(GrpcError(base::StatusCode::kNotFound, "repository not found"));
    // "^{commit}" follows a tag to its commit and rejects a revision that leads to another kind of
    // object. Here an unknown revision is an error, while `TreeEntry` answers it with an empty
    // message.
    ProgramResult commit = RunProgram({"git", "-C", repo, "rev-parse", "--verify", "-q", req.revision() + "^{commit}"});
    if (commit.status != 0) return base::Fail(GrpcError(base::StatusCode::kInvalidArgument, "invalid revision"));
    std::string commit_oid = TrimNewline(commit.out);
    std::string root_oid = TrimNewline(RunProgram({"git", "-C", repo, "rev-parse", commit_oid + "^{tree}"}).out);
    // "-z" ends records with NUL and turns off path quoting, so names with newlines or non-ASCII
    // bytes arrive unchanged. "--full-tree" makes paths relative to the repository's root.
    std::vector<std::string> argv = {"git", "-C", repo, "ls-tree", "-z", "--full-tree"};
    if (req.recursive()) {
      // "-r" descends into subdirectories but then leaves the directories themselves out; "-t"
      // brings them back.
      argv.push_back("-r");
      argv.push_back("-t");
    }
    argv.push_back(commit_oid);
    if (req.path() != "." && !req.path().empty()) argv.push_back("--");
    // The trailing slash asks for what is inside the directory: "src" would list the single entry
    // `src`, "src/" lists its children. An empty path or "." means the root and adds no argument.
    if (req.path() != "." && !req.path().empty()) argv.push_back(req.path() + "/");
    ProgramResult list = RunProgram(argv);
    if (list.status != 0) return base::Fail(GrpcError(base::StatusCode::kInternal, list.err));
    // Records "<mode> <type> <oid>\t<path>", NUL-terminated; sent in batches as the storage service does.
    tavrin::GetTreeEntriesResponse resp;
    // A view into `list.out`, as are the records cut from it, so `list` must outlive the loop.
    std::string_view rest = list.out;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      std::string_view record = rest.substr(0, nul);
      // A last record without a NUL takes all that remains, which ends the loop.
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
      size_t tab = record.find('\t');
      std::string_view meta = record.substr(0, tab);
      // For "100644 blob abc<tab>src/a.c" the spaces are at 6 and 11, so the type is the 4
      // characters from 7 ("blob") and the object ID starts at 12.
      size_t sp1 = meta.find(' ');
      size_t sp2 = meta.find(' ', sp1 + 1);
      std::string_view type = meta.substr(sp1 + 1, sp2 - sp1 - 1);
      tavrin::TreeEntry* e = resp.add_entries();
      e->set_oid(std::string(meta.substr(sp2 + 1)));
      e->set_root_oid(root_oid);
      e->set_path(std::string(record.substr(tab + 1)));
      e->set_flat_path(e->path());
      e->set_type(type == "blob" ? tavrin::TreeEntry::BLOB : type == "tree" ? tavrin::TreeEntry::TREE : tavrin::TreeEntry::COMMIT);
      // git prints modes in octal: "100644" becomes 33188.
      e->set_mode(static_cast<int32_t>(std::stol(std::string(meta.substr(0, sp1)), nullptr, 8)));
      e->set_commit_oid(commit_oid);
      // 250 entries go out as 100, 100 and 50. `Clear` empties the message for the next batch, and
      // after exactly 200 entries nothing is left for the final send.
      if (resp.entries_size() == 100) {
        if (auto r = stream.Send(resp); !r) return r;
        resp.Clear();
      }
    }
    if (resp.entries_size() > 0) return stream.Send(resp);
    return base::Ok();
  });
}

FakeStorageServer::~FakeStorageServer() = default;

void FakeStorageServer::ServeTcp() {
  // The port is known only once the server is bound, so the address is made after `Start`.
  grpc_.Start();
  address_ = "tcp://127.0.0.1:" + std::to_string(grpc_.port());
}

void FakeStorageServer::ServeTls(const std::string& cert_pem, const std::string& key_pem) {
  // Port 0 lets the system pick a free port, so several fakes can run side by side.
  grpc_.Start(pillar::rpc::PortListener{.address = "127.0.0.1:0", .certificate_pem = cert_pem, .private_key_pem = key_pem});
  address_ = "tls://127.0.0.1:" + std::to_string(grpc_.port());
}

void FakeStorageServer::ServeUnix(const std::string& socket_path) {
  grpc_.Start(pillar::rpc::PortListener{.address = "unix:" + socket_path});
  address_ = "unix:" + socket_path;
}

// Returns a copy taken under the lock. Entries of calls that are still streaming may gain pieces
// afterwards, which this copy won't show.
std::vector<FakeStorageServer::Call> FakeStorageServer::Calls() const {
  base::MutexLock lock(&mu_);
  return calls_;
}

// Runs ahead of each handler. The call is recorded before its token is looked at, so refused calls
// appear in `Calls()` as well.
base::Result<void> FakeStorageServer::Check(pillar::rpc::ServerStream& stream) {
  const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(stream.Context());
  {
    base::MutexLock lock(&mu_);
    calls_.push_back(Call{.method = stream.Method(), .peer = stream.Peer(), .metadata = md ? *md : pillar::rpc::Metadata()});
    // Done under the same lock as the `push_back`; otherwise another call could be appended in
    // between and this stream would get the wrong index.
    stream.SetContext(base::WithValue(stream.Context(), kCallIndex, calls_.size() - 1));
  }
  if (options_.token.empty()) return base::Ok();
  const std::vector<std::string>& auth = md ? md->Get("authorization") : std::vector<std::string>{};
  if (auth.empty()) {
    return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kUnauthenticated, "authentication required"));
  }
  // Only the first "authorization" value counts. The clock comes from the options, so a test can
  // set the time.
  return CheckV2Token(auth.front(), options_.token, options_.now(), options_.token_skew);
}

void FakeStorageServer::RecordPiece(const pillar::rpc::ServerStream& stream, size_t n) {
  const size_t* index = stream.Context().Value(kCallIndex);
  // A stream that did not pass `Check` has no index and leaves no record.
  if (index == nullptr) return;
  base::MutexLock lock(&mu_);
  calls_[*index].data_pieces.push_back(n);
}

std::string FakeStorageServer::RepoPath(const std::string& relative_path) const {
  return (std::filesystem::path(options_.storage_root) / relative_path).string();
}

namespace {

// Piece size of the repository handlers below. The handlers in the constructor declare their own
// `kPiece` of 64 KiB.
constexpr size_t kPiece = 128 * 1024;

base::Error Status(base::StatusCode code, std::string message) {
  return pillar::rpc::NewStatusError(code, std::move(message));
}

// Whether the repository at `path` has a branch: a loose ref under "refs/heads" or a packed one. Read from
// the files, as a storage service answers it without starting git.
base::Result<bool> HasBranch(const std::string& path) {
  // The walk is recursive because a branch such as "feature/x" is a file in a subdirectory.
  // Passing `ec` makes errors end the loop instead of throwing.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path + "/refs/heads", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  // A missing "refs/heads" directory is no failure, since the branches may all be packed; the
  // search goes on in "packed-refs".
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Fail("read refs/heads: " + ec.message());
  const std::string packed = ReadFile(path + "/packed-refs");
  for (size_t at = 0; at < packed.size();) {
    size_t eol = packed.find('\n', at);
    // The last line may lack a newline; it then runs to the end of the file.
    if (eol == std::string::npos) eol = packed.size();
    const std::string_view line(packed.data() + at, eol - at);
    // "<object ID> <name>"; comment lines and "^<peeled ID>" lines have no space before a name.
    const size_t space = line.find(' ');
    if (line.substr(0, 1) != "#" && space != std::string_view::npos && line.substr(space + 1).starts_with("refs/heads/")) {
      return true;
    }
    at = eol + 1;
  }
  return false;
}

// Sends `bytes` as the `data` of consecutive `Resp` messages.
template <class Resp>
base::Result<void> SendData(pillar::rpc::ServerStream& stream, const std::string& bytes) {
  // 300 KiB go out as 128, 128 and 44 KiB. Empty `bytes` send no message at all, and the stream
  // just ends successfully.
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
    // Empty pieces are recorded too: a first message that carries only the repository adds a 0 to
    // the call's `data_pieces`.
    record(req.data().size());
    data += req.data();
  }
  // Only a stream without a single message is refused here. Messages whose data is empty pass, and
  // the caller deals with the empty result.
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
        auto found = HasBranch(path);
        if (!found) return base::Fail(Status(base::StatusCode::kInternal, found.error().Text()));
        resp.set_value(*found);
        return base::Ok();
      });

  server().Handle("/tavrin.RepositoryService/CreateBundle", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    tavrin::CreateBundleRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    const std::string path = RepoPath(req.repository().relative_path());
    // The bundle goes out while git writes it, as a storage service streams it: each piece is copied once,
    // from git's output into its message; only a tail shorter than a piece waits for the next output.
    const long fail_after = bundle_fail_after_.exchange(-1);
    std::string pending;
    size_t sent = 0;
    std::optional<base::Error> failed;
    auto send = [&](std::string_view piece) {
      // Tested before a piece is sent, so the limit is rounded up to whole pieces. With 200000,
      // pieces of 131072 bytes go out at totals 0 and 131072, and the third is refused with 262144
      // sent.
      if (fail_after >= 0 && sent >= static_cast<size_t>(fail_after)) {
        failed = Status(base::StatusCode::kInternal, "stream broken by the test");
        return;
      }
      tavrin::CreateBundleResponse resp;
      resp.set_data(piece.data(), piece.size());
      sent += piece.size();
      if (auto r = stream.Send(resp); !r) failed = r.error();
    };
    ProgramResult git = StreamProgram({"git", "-C", path, "bundle", "create", "-", "--all"}, [&](std::string_view out) {
      // After a failure git's output is read and dropped, so that it can end.
      if (!failed && !pending.empty()) {
        // Tops up the held tail to exactly one piece. Two outputs of 100 KiB: the first is held,
        // 28 KiB of the second complete a piece, and the other 72 KiB become the new tail.
        const size_t n = std::min(out.size(), kPiece - pending.size());
        pending.append(out.substr(0, n));
        out.remove_prefix(n);
        // Still short of a piece, which means all of `out` was taken into `pending`.
        if (pending.size() < kPiece) return;
        send(pending);
        pending.clear();
      }
      while (!failed && out.size() >= kPiece) {
        send(out.substr(0, kPiece));
        out.remove_prefix(kPiece);
      }
      if (!failed) pending.assign(out);
    });
    // Looked at before git's exit status, so that a broken stream is reported as such whatever git
    // returned.
    if (failed) return base::Fail(*failed);
    if (git.status != 0) return base::Fail(Status(base::StatusCode::kInternal, git.err));
    // The tail is sent only once git has succeeded, because the callback never learns which output
    // is the last.
    if (!pending.empty()) send(pending);
    // A bundle that ends before the limit was reached must fail as well, or the requested failure
    // would be lost for small repositories.
    if (!failed && fail_after >= 0) failed = Status(base::StatusCode::kInternal, "stream broken by the test");
    if (failed) return base::Fail(*failed);
    return base::Ok();
  });

  server().Handle("/tavrin.RepositoryService/BackupCustomHooks", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    tavrin::BackupCustomHooksRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    const std::string path = RepoPath(req.repository().relative_path());
    // A repository without hooks is a success with no messages, which the client sees as an empty
    // archive.
    if (!std::filesystem::is_directory(path + "/custom_hooks")) return base::Ok();
    // "-C" makes the archive's names start with "custom_hooks", so `RestoreCustomHooks` can unpack
    // it straight into a repository directory.
    ProgramResult tar = RunProgram({"tar", "-C", path, "-cf", "-", "custom_hooks"});
    if (tar.status != 0) return base::Fail(Status(base::StatusCode::kInternal, tar.err));
    return SendData<tavrin::BackupCustomHooksResponse>(stream, tar.out);
  });

  server().HandleUnary<tavrin::RemoveRepositoryRequest, tavrin::RemoveRepositoryResponse>(
      "/tavrin.RepositoryService/RemoveRepository",
      [this](const base::Context&, const tavrin::RemoveRepositoryRequest& req,
             tavrin::RemoveRepositoryResponse&) -> base::Result<void> {
        std::error_code ec;
        // `remove_all` counts a missing path as nothing removed, not as an error, so repeating the
        // call succeeds.
        std::filesystem::remove_all(RepoPath(req.repository().relative_path()), ec);
        if (ec) return base::Fail(Status(base::StatusCode::kInternal, ec.message()));
        return base::Ok();
      });

  server().HandleUnary<tavrin::CreateRepositoryRequest, tavrin::CreateRepositoryResponse>(
      "/tavrin.RepositoryService/CreateRepository",
      [this](const base::Context&, const tavrin::CreateRepositoryRequest& req,
             tavrin::CreateRepositoryResponse&) -> base::Result<void> {
        const std::string path = RepoPath(req.repository().relative_path());
        // Needed because `git init` on an existing repository succeeds and would hide the
        // duplicate.
        if (std::filesystem::exists(path)) return base::Fail(Status(base::StatusCode::kAlreadyExists, "repository exists already"));
        ProgramResult git = RunProgram({"git", "init", "-q", "--bare", path});
        if (git.status != 0) return base::Fail(Status(base::StatusCode::kInternal, git.err));
        return base::Ok();
      });

  server().Handle("/tavrin.RepositoryService/CreateRepositoryFromBundle",
                  [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    // The whole bundle is held in memory before the target is examined, so even a call refused
    // with AlreadyExists has read its full stream and recorded its pieces.
    auto got = ReceiveData<tavrin::CreateRepositoryFromBundleRequest>(
        stream, [&](size_t n) { RecordPiece(stream, n); });
    if (!got) return base::Fail(got.error());
    const std::string path = RepoPath(got->first.relative_path());
    if (std::filesystem::exists(path)) return base::Fail(Status(base::StatusCode::kAlreadyExists, "repository exists already"));
    // git clones from a bundle file, not from standard input. The file lies next to the target
    // rather than in it, since the target must not exist yet.
    const std::string bundle = path + ".incoming.bundle";
    // Creates the parent directories of a nested path such as "group/project.git", which writing
    // the bundle file needs.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(bundle, got->second);
    // "--mirror" makes a bare repository and keeps all refs under their own names; a plain clone
    // would turn branches into remote-tracking refs.
    ProgramResult git = RunProgram({"git", "clone", "-q", "--mirror", bundle, path});
    // Removed before the status is checked, so a failed clone leaves no bundle file behind.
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
    // The archive is fed to tar's standard input. Files it names replace existing ones, and hooks
    // it does not name stay in place.
    ProgramResult tar = RunProgram({"tar", "-C", path, "-xf", "-"}, got->second);
    if (tar.status != 0) return base::Fail(Status(base::StatusCode::kInternal, tar.err));
    return stream.Send(tavrin::RestoreCustomHooksResponse());
  });
}

}  // namespace testsupport
