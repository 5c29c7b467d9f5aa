#include "agent-server/internal/tavrin/tavrin.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "agent-server/internal/tavrin/discovery.h"
#include "base/io.h"
#include "pillar/rpc/status.h"
#include "repository-tools/client/pool.h"
#include "smarthttp.pb.h"

namespace agent_server::tavrin {

namespace {

constexpr std::string_view kInfoRefsUploadPack = "/tavrin.SmartHTTPService/InfoRefsUploadPack";
constexpr std::string_view kTreeEntry = "/tavrin.CommitService/TreeEntry";
constexpr std::string_view kGetTreeEntries = "/tavrin.CommitService/GetTreeEntries";

// The advertisement, gathered whole before it is parsed.
class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::IoResult Read(std::span<char> buf) override {
    if (data_.empty()) return {.n = 0, .err = base::kEof};
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return {.n = n};
  }

 private:
  std::string_view data_;
};

// Cancels the call's own context on every way out, so that returning early also ends the storage
// service's stream.
struct CallScope {
  explicit CallScope(const base::Context& parent) : CallScope(base::WithCancel(parent)) {}
  explicit CallScope(std::pair<base::Context, base::CancelFunc> c)
      : ctx(std::move(c.first)), cancel(std::move(c.second)) {}
  ~CallScope() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

base::Result<pillar::rpc::ClientStream> OpenServerStream(const base::Context& ctx, const pillar::rpc::ClientConn& conn,
                                                         std::string_view method,
                                                         const google::protobuf::Message& req) {
  auto stream = conn.NewStream(ctx, method);
  if (!stream) return base::Fail(std::move(stream).error());
  if (auto r = stream->Send(req); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(std::move(r).error());
  if (auto r = stream->CloseSend(); !r && !base::Is(r.error(), pillar::rpc::kEOF)) {
    return base::Fail(std::move(r).error());
  }
  return std::move(*stream);
}

class ClientPoolAdapter final : public ClientPool {
 public:
  explicit ClientPoolAdapter(repository_tools::client::Pool& pool) : pool_(pool) {}
  base::Result<pillar::rpc::ClientConn> Dial(const base::Context& ctx, std::string_view address,
                                             std::string_view token) override {
    return pool_.Dial(ctx, address, token);
  }

 private:
  repository_tools::client::Pool& pool_;
};

// Every file of a listing offered to a fetch visitor, and read when it asks.
class FetchingEntryVisitor final : public PathEntryVisitor {
 public:
  FetchingEntryVisitor(PathFetcher& fetcher, const base::Context& ctx, const ::tavrin::Repository& repo,
                       FetchVisitor& visitor)
      : fetcher_(fetcher), ctx_(ctx), repo_(repo), visitor_(visitor) {}

  base::Result<bool> Entry(const ::tavrin::TreeEntry& entry) override {
    if (entry.type() != ::tavrin::TreeEntry::BLOB) return false;
    auto decision = visitor_.Entry(entry);
    if (!decision) return base::Fail(std::move(decision).error());
    if (!decision->Fetch) return false;
    ChunkForwarder forward(visitor_, entry.path());
    auto read = fetcher_.StreamFile(ctx_, repo_, entry.commit_oid(), entry.path(), decision->MaxSize, forward);
    std::optional<base::Error> err;
    if (!read) err = read.error();
    visitor_.EntryDone(entry, err);
    if (err) return base::Fail(std::move(*err));
    return false;
  }

 private:
  class ChunkForwarder final : public FileVisitor {
   public:
    ChunkForwarder(FetchVisitor& visitor, std::string_view path) : visitor_(visitor), path_(path) {}
    base::Result<bool> Chunk(std::string_view data) override { return visitor_.StreamChunk(path_, data); }

   private:
    FetchVisitor& visitor_;
    std::string_view path_;
  };

  PathFetcher& fetcher_;
  const base::Context& ctx_;
  const ::tavrin::Repository& repo_;
  FetchVisitor& visitor_;
};

}  // namespace

std::string ErrorCodeString(ErrorCode code) {
  switch (code) {
    case ErrorCode::UnknownError:
      return "UnknownErr";
    case ErrorCode::NotFound:
      return "FileNotFound";
    case ErrorCode::FileTooBig:
      return "FileTooBig";
    case ErrorCode::RpcError:
      return "RpcError";
    case ErrorCode::ProtocolError:
      return "ProtocolError";
    case ErrorCode::UnexpectedTreeEntryType:
      return "UnexpectedTreeEntryType";
  }
  return "invalid ErrorCode: " + std::to_string(static_cast<int>(code));
}

base::Error NewError(ErrorCode code, std::optional<base::Error> cause, std::string message, std::string rpc_name,
                     std::string path) {
  std::string text = ErrorCodeString(code);
  for (const std::string* part : {&rpc_name, &message, &path}) {
    if (!part->empty()) text += ": " + *part;
  }
  auto payload = std::make_shared<Error>();
  payload->Code = code;
  payload->Message = std::move(message);
  payload->RpcName = std::move(rpc_name);
  payload->Path = std::move(path);
  if (!cause) return base::Error(std::move(text)).WithPayload(std::move(payload));
  return base::WrapText(*cause, text + ": " + cause->Text()).WithPayload(std::move(payload));
}

base::Error NewRpcError(base::Error cause, std::string rpc_name, std::string path) {
  return NewError(ErrorCode::RpcError, std::move(cause), "RPC failed", std::move(rpc_name), std::move(path));
}

base::Error NewNotFoundError(std::string rpc_name, std::string path) {
  return NewError(ErrorCode::NotFound, std::nullopt, "file/directory/ref not found", std::move(rpc_name),
                  std::move(path));
}

base::Error NewFileTooBigError(base::Error cause, std::string rpc_name, std::string path) {
  return NewError(ErrorCode::FileTooBig, std::move(cause), "file is too big", std::move(rpc_name), std::move(path));
}

base::Error NewProtocolError(std::optional<base::Error> cause, std::string message, std::string rpc_name,
                             std::string path) {
  return NewError(ErrorCode::ProtocolError, std::move(cause), std::move(message), std::move(rpc_name),
                  std::move(path));
}

base::Error NewUnexpectedTreeEntryTypeError(std::string rpc_name, std::string path) {
  return NewError(ErrorCode::UnexpectedTreeEntryType, std::nullopt, "file is not a usual file", std::move(rpc_name),
                  std::move(path));
}

ErrorCode ErrorCodeFromError(const base::Error& err) {
  const Error* e = err.As<Error>();
  return e != nullptr ? e->Code : ErrorCode::UnknownError;
}

std::unique_ptr<ClientPool> NewClientPool(repository_tools::client::Pool& pool) {
  return std::make_unique<ClientPoolAdapter>(pool);
}

base::Result<std::unique_ptr<PathFetcherInterface>> Pool::PathFetcher(const base::Context& ctx,
                                                                      const api::TavrinInfo& info) {
  auto conn = client_pool_.Dial(ctx, info.Address, info.Token);
  if (!conn) return base::Fail(std::move(conn).error());
  return std::make_unique<tavrin::PathFetcher>(std::move(*conn));
}

base::Result<std::unique_ptr<PollerInterface>> Pool::Poller(const base::Context& ctx, const api::TavrinInfo& info) {
  auto conn = client_pool_.Dial(ctx, info.Address, info.Token);
  if (!conn) return base::Fail(std::move(conn).error());
  return std::make_unique<tavrin::Poller>(std::move(*conn));
}

base::Result<PollInfo> Poller::Poll(const base::Context& ctx, const ::tavrin::Repository& repo,
                                    std::string_view last_processed_commit_id, std::string_view ref_name) {
  CallScope scope(ctx);
  ::tavrin::InfoRefsRequest req;
  *req.mutable_repository() = repo;
  auto stream = OpenServerStream(scope.ctx, client_, kInfoRefsUploadPack, req);
  if (!stream) return base::Fail(NewRpcError(std::move(stream).error(), "InfoRefsUploadPack", ""));
  std::string advertisement;
  for (;;) {
    ::tavrin::InfoRefsResponse resp;
    auto r = stream->Recv(resp);
    if (!r) {
      if (base::Is(r.error(), pillar::rpc::kEOF)) break;
      return base::Fail(NewRpcError(std::move(r).error(), "InfoRefsUploadPack.Recv", ""));
    }
    advertisement += resp.data();
  }
  ReferenceDiscovery discovery;
  StringReader reader(advertisement);
  if (auto r = discovery.Parse(reader); !r) {
    return base::Fail(NewProtocolError(std::move(r).error(), "failed to parse reference discovery", "", ""));
  }
  const Reference* chosen = nullptr;
  const Reference* head = nullptr;
  const Reference* master = nullptr;
  for (const Reference& ref : discovery.Refs) {
    std::string_view name = ref.Name;
    if ((name.starts_with("refs/tags/") && name.substr(10) == ref_name) ||
        (name.starts_with("refs/heads/") && name.substr(11) == ref_name)) {
      chosen = &ref;
      break;
    }
    if (name == "HEAD" && head == nullptr) head = &ref;
    if (name == "refs/heads/master" && master == nullptr) master = &ref;
  }
  if (chosen == nullptr) {
    if (!ref_name.empty()) return base::Fail(NewNotFoundError("InfoRefsUploadPack", std::string(ref_name)));
    chosen = head != nullptr ? head : master;
    if (chosen == nullptr) return base::Fail(NewNotFoundError("InfoRefsUploadPack", "default branch"));
  }
  return PollInfo{.UpdateAvailable = chosen->Oid != last_processed_commit_id, .CommitId = chosen->Oid};
}

base::Result<void> PathVisitor::Visit(const base::Context& ctx, const ::tavrin::Repository& repo,
                                      std::string_view revision, std::string_view path, bool recursive,
                                      PathEntryVisitor& visitor) {
  CallScope scope(ctx);
  ::tavrin::GetTreeEntriesRequest req;
  *req.mutable_repository() = repo;
  req.set_revision(std::string(revision));
  req.set_path(std::string(path));
  req.set_recursive(recursive);
  auto stream = OpenServerStream(scope.ctx, client_, kGetTreeEntries, req);
  if (!stream) return base::Fail(NewRpcError(std::move(stream).error(), "GetTreeEntries", std::string(path)));
  for (;;) {
    ::tavrin::GetTreeEntriesResponse resp;
    auto r = stream->Recv(resp);
    if (!r) {
      if (base::Is(r.error(), pillar::rpc::kEOF)) return base::Ok();
      return base::Fail(NewRpcError(std::move(r).error(), "GetTreeEntries.Recv", std::string(path)));
    }
    for (const ::tavrin::TreeEntry& entry : resp.entries()) {
      auto done = visitor.Entry(entry);
      if (!done) return base::Fail(std::move(done).error());
      if (*done) return base::Ok();
    }
  }
}

base::Result<std::string> PathFetcher::FetchFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                                 std::string_view revision, std::string_view path,
                                                 int64_t size_limit) {
  AccumulatingFileVisitor visitor;
  if (auto r = StreamFile(ctx, repo, revision, path, size_limit, visitor); !r) return base::Fail(std::move(r).error());
  return std::move(visitor.Data);
}

base::Result<void> PathFetcher::StreamFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                           std::string_view revision, std::string_view path, int64_t size_limit,
                                           FileVisitor& visitor) {
  CallScope scope(ctx);
  std::string p(path);
  ::tavrin::TreeEntryRequest req;
  *req.mutable_repository() = repo;
  req.set_revision(std::string(revision));
  req.set_path(p);
  req.set_max_size(size_limit);
  auto stream = OpenServerStream(scope.ctx, client_, kTreeEntry, req);
  if (!stream) return base::Fail(NewRpcError(std::move(stream).error(), "TreeEntry", p));
  bool first = true;
  bool not_found = false;
  for (;;) {
    ::tavrin::TreeEntryResponse resp;
    auto r = stream->Recv(resp);
    if (!r) {
      const base::Error& err = r.error();
      if (base::Is(err, pillar::rpc::kEOF)) break;
      switch (err.Code().value_or(base::StatusCode::kUnknown)) {
        case base::StatusCode::kFailedPrecondition:
          return base::Fail(NewFileTooBigError(err, "TreeEntry", p));
        case base::StatusCode::kNotFound:
          return base::Fail(NewNotFoundError("TreeEntry.Recv", p));
        default:
          return base::Fail(NewRpcError(err, "TreeEntry.Recv", p));
      }
    }
    if (not_found) return base::Fail(NewProtocolError(std::nullopt, "unexpected message, expecting EOF", "TreeEntry.Recv", p));
    if (first) {
      first = false;
      if (resp.ByteSizeLong() == 0) {
        not_found = true;
        continue;
      }
      if (resp.type() != ::tavrin::TreeEntryResponse::BLOB) {
        return base::Fail(NewUnexpectedTreeEntryTypeError("TreeEntry.Recv", p));
      }
    }
    auto done = visitor.Chunk(resp.data());
    if (!done) return base::Fail(std::move(done).error());
    if (*done) return base::Ok();
  }
  if (not_found) return base::Fail(NewNotFoundError("TreeEntry.Recv", p));
  return base::Ok();
}

base::Result<void> PathFetcher::Visit(const base::Context& ctx, const ::tavrin::Repository& repo,
                                      std::string_view revision, std::string_view path, bool recursive,
                                      FetchVisitor& visitor) {
  FetchingEntryVisitor entries(*this, ctx, repo, visitor);
  return PathVisitor(client_).Visit(ctx, repo, revision, path, recursive, entries);
}

}  // namespace agent_server::tavrin
