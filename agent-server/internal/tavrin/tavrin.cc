/*
 * Reads references, trees and files from the storage service over server-streaming calls, and
 * turns failures into errors that carry a code, the call's name and the path. A `Pool` dials a
 * connection and hands out a poller or a path fetcher that uses it. Each call sends one request
 * and then receives messages until end of stream, under a cancellable context that ends with the
 * object or function owning it. Single files and files found in a listing go through the same
 * stepwise reader, and the blocking methods are loops over such steps.
 */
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
  // Holds a view, so the string must outlive the reader.
  explicit StringReader(std::string_view data) : data_(data) {}
  base::IoResult Read(std::span<char> buf) override {
    // End of input is reported on a read of its own; the read that takes the last bytes still
    // returns without an error.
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
  // `WithCancel` returns context and cancel function as a pair, and this second constructor exists
  // to spread that pair over the two members.
  explicit CallScope(std::pair<base::Context, base::CancelFunc> c)
      : ctx(std::move(c.first)), cancel(std::move(c.second)) {}
  ~CallScope() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

// Opens a call, sends its one request and closes the sending side, leaving the caller to receive.
// The stream lives under `ctx`, so the caller must keep that context uncancelled while it reads.
base::Result<pillar::rpc::ClientStream> OpenServerStream(const base::Context& ctx, const pillar::rpc::ClientConn& conn,
                                                         std::string_view method,
                                                         const google::protobuf::Message& req) {
  auto stream = conn.NewStream(ctx, method);
  if (!stream) return base::Fail(std::move(stream).error());
  // An end of stream while sending is not treated as a failure here, nor on closing below. The
  // caller goes on to receive and learns from there how the call ended.
  if (auto r = stream->Send(req); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(std::move(r).error());
  if (auto r = stream->CloseSend(); !r && !base::Is(r.error(), pillar::rpc::kEOF)) {
    return base::Fail(std::move(r).error());
  }
  return std::move(*stream);
}

class ClientPoolAdapter final : public ClientPool {
 public:
  // Keeps a reference, so the pool must outlive the adapter.
  explicit ClientPoolAdapter(repository_tools::client::Pool& pool) : pool_(pool) {}
  base::Result<pillar::rpc::ClientConn> Dial(const base::Context& ctx, std::string_view address,
                                             std::string_view token) override {
    return pool_.Dial(ctx, address, token);
  }

 private:
  repository_tools::client::Pool& pool_;
};

::tavrin::GetTreeEntriesRequest ListingRequest(const ::tavrin::Repository& repo, std::string_view revision,
                                              std::string_view path, bool recursive) {
  ::tavrin::GetTreeEntriesRequest req;
  *req.mutable_repository() = repo;
  // Used for both the plain and the fetching walk, so that the two ask for a listing in the same
  // way.
  req.set_revision(std::string(revision));
  req.set_path(std::string(path));
  req.set_recursive(recursive);
  return req;
}

// One file read from the storage service, a message at a time.
class FileRead {
 public:
  // Starts the read without receiving anything, so a missing or oversized file may show only in a
  // later `Step`.
  static base::Result<FileRead> Open(const pillar::rpc::ClientConn& client, const base::Context& ctx,
                                     const ::tavrin::Repository& repo, std::string_view revision,
                                     std::string_view path, int64_t size_limit) {
    // On the heap because a FileRead is moved into its final place. A scope that was moved or
    // copied by value would cancel the call when the temporary one is destroyed.
    auto scope = std::make_unique<CallScope>(ctx);
    ::tavrin::TreeEntryRequest req;
    *req.mutable_repository() = repo;
    req.set_revision(std::string(revision));
    req.set_path(std::string(path));
    // The limit is passed to the storage service, which refuses larger files; bytes are not
    // counted on this side.
    req.set_max_size(size_limit);
    auto stream = OpenServerStream(scope->ctx, client, kTreeEntry, req);
    if (!stream) return base::Fail(NewRpcError(std::move(stream).error(), "TreeEntry", std::string(path)));
    return FileRead(std::move(scope), std::move(*stream), std::string(path));
  }

  // Reads the next message and hands its content to `visitor`. True once the file is over: read whole, or
  // the visitor stopped it.
  base::Result<bool> Step(FileVisitor& visitor) {
    ::tavrin::TreeEntryResponse resp;
    auto r = stream_.Recv(resp);
    if (!r) {
      const base::Error& err = r.error();
      if (base::Is(err, pillar::rpc::kEOF)) {
        // End of stream after the empty first message confirms that the file does not exist;
        // otherwise it means the file was read to its end.
        if (not_found_) return base::Fail(NewNotFoundError("TreeEntry.Recv", path_));
        return true;
      }
      // An error without a status code is taken as unknown and becomes an RpcError. A failed
      // precondition is read as the size limit being exceeded.
      switch (err.Code().value_or(base::StatusCode::kUnknown)) {
        case base::StatusCode::kFailedPrecondition:
          return base::Fail(NewFileTooBigError(err, "TreeEntry", path_));
        case base::StatusCode::kNotFound:
          return base::Fail(NewNotFoundError("TreeEntry.Recv", path_));
        default:
          return base::Fail(NewRpcError(err, "TreeEntry.Recv", path_));
      }
    }
    // After the empty first message the stream must end, so any further message breaks the
    // protocol.
    if (not_found_) {
      return base::Fail(NewProtocolError(std::nullopt, "unexpected message, expecting EOF", "TreeEntry.Recv", path_));
    }
    if (first_) {
      first_ = false;
      // An entirely empty first message stands for a missing file. It is only noted here, and the
      // next step must see the stream end before NotFound is reported. Callers therefore have to
      // keep stepping after false.
      if (resp.ByteSizeLong() == 0) {
        not_found_ = true;
        return false;
      }
      // The type is looked at on the first message alone; later ones are taken as more content of
      // the same file.
      if (resp.type() != ::tavrin::TreeEntryResponse::BLOB) {
        return base::Fail(NewUnexpectedTreeEntryTypeError("TreeEntry.Recv", path_));
      }
    }
    // The visitor's answer becomes the step's answer: true ends the file early with success, and
    // an error from the visitor is passed on without being wrapped.
    return visitor.Chunk(resp.data());
  }

 private:
  FileRead(std::unique_ptr<CallScope> scope, pillar::rpc::ClientStream stream, std::string path)
      : scope_(std::move(scope)), stream_(std::move(stream)), path_(std::move(path)) {}

  // Ends the storage call when the read goes, also before its end.
  std::unique_ptr<CallScope> scope_;
  pillar::rpc::ClientStream stream_;
  std::string path_;
  bool first_ = true;
  bool not_found_ = false;
};

// Hands a file's pieces to a fetch visitor under the file's path.
class ChunkForwarder final : public FileVisitor {
 public:
  // Keeps a view of the path, which must stay in place as long as the forwarder is used.
  ChunkForwarder(FetchVisitor& visitor, std::string_view path) : visitor_(visitor), path_(path) {}
  base::Result<bool> Chunk(std::string_view data) override { return visitor_.StreamChunk(path_, data); }

 private:
  FetchVisitor& visitor_;
  std::string_view path_;
};

// Every file of a listing offered to a fetch visitor, and read when it asks, one storage message per step.
class FetchWalk final : public FetchWalkInterface {
 public:
  // Repository, revision and path are copied because the walk outlives the call that starts it.
  // The visitor is held by reference and must outlive the walk.
  FetchWalk(const pillar::rpc::ClientConn& client, const base::Context& ctx, const ::tavrin::Repository& repo,
            std::string_view revision, std::string_view path, FetchVisitor& visitor,
            std::unique_ptr<CallScope> listing_scope, pillar::rpc::ClientStream listing)
      : client_(client),
        ctx_(ctx),
        repo_(repo),
        revision_(revision),
        path_(path),
        visitor_(visitor),
        listing_scope_(std::move(listing_scope)),
        listing_(std::move(listing)) {}

  // An open file goes before the listing. Say a message lists a.txt, a directory and b.txt, and
  // the visitor wants just a.txt: one step receives the message, the next offers a.txt and opens
  // it, and further steps read it to its end. The step after that skips the directory, offers
  // b.txt and receives the next listing message.
  base::Result<bool> Step() override {
    if (file_) return StepFile();
    // Entries that are not files or not wanted need no storage message, so one step may pass over
    // many of them.
    while (next_entry_ < entries_.entries_size()) {
      // Advanced before the entry is handled, so the walk resumes behind it once its file is done.
      const ::tavrin::TreeEntry& entry = entries_.entries(next_entry_++);
      if (entry.type() != ::tavrin::TreeEntry::BLOB) continue;
      auto decision = visitor_.Entry(entry);
      if (!decision) return base::Fail(std::move(decision).error());
      if (!decision->Fetch) continue;
      // Kept for the later steps that read the file, and set before opening so that a failure to
      // open is reported for this entry.
      entry_ = entry;
      // Reads at the commit named in the entry rather than at `revision_`, so the content belongs
      // to the listed entry even if a branch name has moved since.
      auto file = FileRead::Open(client_, ctx_, repo_, entry_.commit_oid(), entry_.path(), decision->MaxSize);
      if (!file) return EntryFailed(std::move(file).error());
      file_.emplace(std::move(*file));
      return false;
    }
    // Reached only when the received entries have been offered and no file is open. `Recv` then
    // fills an empty message, and counting starts again at 0.
    entries_.Clear();
    next_entry_ = 0;
    auto r = listing_.Recv(entries_);
    if (!r) {
      // The end of the listing is the walk's one successful end.
      if (base::Is(r.error(), pillar::rpc::kEOF)) return true;
      return base::Fail(NewRpcError(std::move(r).error(), "GetTreeEntries.Recv", path_));
    }
    return false;
  }

 private:
  base::Result<bool> StepFile() {
    // The path is a view into `entry_`, which does not change while its file is open.
    ChunkForwarder forward(visitor_, entry_.path());
    auto read = file_->Step(forward);
    if (!read) return EntryFailed(std::move(read).error());
    // True here means that this file is over, not the walk, so the step still returns false. The
    // storage call is ended before the visitor hears of it.
    if (*read) {
      file_.reset();
      visitor_.EntryDone(entry_, std::nullopt);
    }
    return false;
  }

  // Both a failed opening and a failed read end up here, so a visitor that asked for a file gets
  // its EntryDone in either case. The error then ends the whole walk, not just this file.
  base::Result<bool> EntryFailed(base::Error err) {
    file_.reset();
    // The error is passed on before it is moved into the result below.
    visitor_.EntryDone(entry_, err);
    return base::Fail(std::move(err));
  }

  const pillar::rpc::ClientConn client_;
  const base::Context ctx_;
  const ::tavrin::Repository repo_;
  const std::string revision_;
  const std::string path_;
  FetchVisitor& visitor_;
  std::unique_ptr<CallScope> listing_scope_;
  pillar::rpc::ClientStream listing_;
  // The listing's last answer and the next of its entries to offer.
  ::tavrin::GetTreeEntriesResponse entries_;
  int next_entry_ = 0;
  // The file being read, and its entry.
  std::optional<FileRead> file_;
  ::tavrin::TreeEntry entry_;
};

}  // namespace

std::string ErrorCodeString(ErrorCode code) {
  // Without a default case the compiler can warn about a code that is not handled. A number
  // outside the enumeration, say 9, falls through to "invalid ErrorCode: 9".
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

// A missing a.txt gives "FileNotFound: TreeEntry.Recv: file/directory/ref not found: a.txt".
base::Error NewError(ErrorCode code, std::optional<base::Error> cause, std::string message, std::string rpc_name,
                     std::string path) {
  std::string text = ErrorCodeString(code);
  // Has to run before the strings are moved into the payload. Empty parts are left out along with
  // their separator.
  for (const std::string* part : {&rpc_name, &message, &path}) {
    if (!part->empty()) text += ": " + *part;
  }
  auto payload = std::make_shared<Error>();
  payload->Code = code;
  payload->Message = std::move(message);
  payload->RpcName = std::move(rpc_name);
  payload->Path = std::move(path);
  if (!cause) return base::Error(std::move(text)).WithPayload(std::move(payload));
  // The cause's text goes last, and the cause itself is handed on for wrapping instead of being
  // reduced to text.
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
  // An error that did not come from `NewError`, such as one a visitor returned, has no such
  // payload unless it wraps one.
  return e != nullptr ? e->Code : ErrorCode::UnknownError;
}

std::unique_ptr<ClientPool> NewClientPool(repository_tools::client::Pool& pool) {
  return std::make_unique<ClientPoolAdapter>(pool);
}

base::Result<std::unique_ptr<PathFetcherInterface>> Pool::PathFetcher(const base::Context& ctx,
                                                                      const api::TavrinInfo& info) {
  // A dialling error is passed on as it is, without a code or call name being added here.
  auto conn = client_pool_.Dial(ctx, info.Address, info.Token);
  if (!conn) return base::Fail(std::move(conn).error());
  // The namespace is spelled out because inside this class the bare name means the method.
  return std::make_unique<tavrin::PathFetcher>(std::move(*conn));
}

base::Result<std::unique_ptr<PollerInterface>> Pool::Poller(const base::Context& ctx, const api::TavrinInfo& info) {
  auto conn = client_pool_.Dial(ctx, info.Address, info.Token);
  if (!conn) return base::Fail(std::move(conn).error());
  return std::make_unique<tavrin::Poller>(std::move(*conn));
}

// Fetches the whole advertisement, parses it and picks one reference. `last_processed_commit_id`
// affects just the comparison at the end, so an empty one reports an update for whatever commit is
// found.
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
    // The messages cut the data wherever they like, even inside a pkt-line, so the pieces are
    // joined before parsing.
    advertisement += resp.data();
  }
  ReferenceDiscovery discovery;
  StringReader reader(advertisement);
  if (auto r = discovery.Parse(reader); !r) {
    // The call itself succeeded but its content did not parse, hence a ProtocolError with the
    // parser's error as cause.
    return base::Fail(NewProtocolError(std::move(r).error(), "failed to parse reference discovery", "", ""));
  }
  const Reference* chosen = nullptr;
  const Reference* head = nullptr;
  const Reference* master = nullptr;
  for (const Reference& ref : discovery.Refs) {
    std::string_view name = ref.Name;
    // 10 and 11 are the lengths of the two prefixes. The rest must equal the whole name, so "main"
    // does not match "refs/heads/feature/main". The first match ends the search.
    if ((name.starts_with("refs/tags/") && name.substr(10) == ref_name) ||
        (name.starts_with("refs/heads/") && name.substr(11) == ref_name)) {
      chosen = &ref;
      break;
    }
    // Noted on the way in case no name was asked for, since either may come before or after the
    // other.
    if (name == "HEAD" && head == nullptr) head = &ref;
    if (name == "refs/heads/master" && master == nullptr) master = &ref;
  }
  if (chosen == nullptr) {
    // A name that was asked for and not found is an error; the default branch never takes its
    // place.
    if (!ref_name.empty()) return base::Fail(NewNotFoundError("InfoRefsUploadPack", std::string(ref_name)));
    chosen = head != nullptr ? head : master;
    if (chosen == nullptr) return base::Fail(NewNotFoundError("InfoRefsUploadPack", "default branch"));
  }
  return PollInfo{.UpdateAvailable = chosen->Oid != last_processed_commit_id, .CommitId = chosen->Oid};
}

// Offers entries of any type, directories included, unlike the fetching walk, which passes on
// files alone.
base::Result<void> PathVisitor::Visit(const base::Context& ctx, const ::tavrin::Repository& repo,
                                      std::string_view revision, std::string_view path, bool recursive,
                                      PathEntryVisitor& visitor) {
  CallScope scope(ctx);
  auto stream = OpenServerStream(scope.ctx, client_, kGetTreeEntries, ListingRequest(repo, revision, path, recursive));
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
      // Leaving early destroys `scope`, which cancels the call, so the rest of the listing need
      // not be received.
      if (*done) return base::Ok();
    }
  }
}

base::Result<std::string> PathFetcher::FetchFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                                 std::string_view revision, std::string_view path,
                                                 int64_t size_limit) {
  AccumulatingFileVisitor visitor;
  // On failure the pieces gathered so far are dropped, so a caller never gets part of a file.
  if (auto r = StreamFile(ctx, repo, revision, path, size_limit, visitor); !r) return base::Fail(std::move(r).error());
  // The explicit move avoids a copy: a member of a local object is not moved from automatically on
  // return.
  return std::move(visitor.Data);
}

// The visitor may have received pieces before an error is returned, so it must not take them for a
// whole file until this succeeds.
base::Result<void> PathFetcher::StreamFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                           std::string_view revision, std::string_view path, int64_t size_limit,
                                           FileVisitor& visitor) {
  auto file = FileRead::Open(client_, ctx, repo, revision, path, size_limit);
  if (!file) return base::Fail(std::move(file).error());
  for (;;) {
    auto done = file->Step(visitor);
    if (!done) return base::Fail(std::move(done).error());
    if (*done) return base::Ok();
  }
}

// Runs the stepwise walk to its end on the calling thread. Returning destroys the walk, which
// cancels its listing and a file still open.
base::Result<void> PathFetcher::Visit(const base::Context& ctx, const ::tavrin::Repository& repo,
                                      std::string_view revision, std::string_view path, bool recursive,
                                      FetchVisitor& visitor) {
  auto walk = StartVisit(ctx, repo, revision, path, recursive, visitor);
  if (!walk) return base::Fail(std::move(walk).error());
  for (;;) {
    auto done = (*walk)->Step();
    if (!done) return base::Fail(std::move(done).error());
    if (*done) return base::Ok();
  }
}

base::Result<std::unique_ptr<FetchWalkInterface>> PathFetcher::StartVisit(const base::Context& ctx,
                                                                          const ::tavrin::Repository& repo,
                                                                          std::string_view revision,
                                                                          std::string_view path, bool recursive,
                                                                          FetchVisitor& visitor) {
  // Handed to the walk on success, which keeps the listing open after this returns; on failure it
  // is destroyed here and cancels the call.
  auto scope = std::make_unique<CallScope>(ctx);
  auto listing = OpenServerStream(scope->ctx, client_, kGetTreeEntries, ListingRequest(repo, revision, path, recursive));
  if (!listing) return base::Fail(NewRpcError(std::move(listing).error(), "GetTreeEntries", std::string(path)));
  // The walk gets the caller's context, not the listing's, so each file read has its own
  // cancellation and closing one leaves the listing running.
  return std::make_unique<FetchWalk>(client_, ctx, repo, revision, path, visitor, std::move(scope),
                                     std::move(*listing));
}

}  // namespace agent_server::tavrin
