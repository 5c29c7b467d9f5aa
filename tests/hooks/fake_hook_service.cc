/*
 * Runs an in-process RPC server on a unix socket that gives tests canned answers for Git hooks,
 * except for pack-objects, which runs the real git. The constructor installs the token check and
 * the handlers, Serve starts the listening thread, and the destructor stops it. A handler turns
 * the first message into a Call, reads any further stdin, records the Call and then replies. The
 * recorded list is shared between server threads and the test, so it is touched only under mu_.
 */
#include "tests/hooks/fake_hook_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/io.h"
#include "base/strings.h"
#include "hook.pb.h"
#include "tests/support/fake_storage.h"
#include "tests/support/run_program.h"

namespace hookstest {

namespace {

using pillar::rpc::ServerStream;

template <class Request>
void AppendEnv(FakeHookService::Call& call, const Request& req) {
  for (const std::string& e : req.environment_variables()) call.environment.push_back(e);
}

// Reads the stdin-only messages after the first one to the end of the client's stream.
template <class Request>
base::Result<std::string> ReadStdin(ServerStream& stream) {
  std::string data;
  while (true) {
    Request req;
    base::Result<void> r = stream.Recv(req);
    if (!r) {
      // End of stream is the client's normal way to finish stdin. Any other error drops the data
      // gathered so far.
      if (base::Is(r.error(), base::kEof)) return data;
      return base::Fail(r.error());
    }
    // A repository marks an opening message, so seeing one here means the client broke the
    // protocol.
    if (req.has_repository()) {
      return base::Fail(base::StatusError(base::StatusCode::kInvalidArgument, "only stdin may follow the first message"));
    }
    // Chunks are joined with no separator, so a line split as "ab" and "cd" comes back as "abcd".
    data += req.stdin();
  }
}

// Sends stderr, then stdout, then the exit status as separate messages, and stops at the first
// failed send. Empty texts are skipped, so a silent success is a single message.
template <class Response>
base::Result<void> Answer(ServerStream& stream, std::string out, std::string err, int status) {
  if (!err.empty()) {
    Response r;
    r.set_stderr(err);
    if (auto s = stream.Send(r); !s) return s;
  }
  if (!out.empty()) {
    Response r;
    r.set_stdout(out);
    if (auto s = stream.Send(r); !s) return s;
  }
  Response r;
  // mutable_exit_status marks the field as present even for 0, which lets a client tell success
  // from a missing status.
  r.mutable_exit_status()->set_value(status);
  return stream.Send(r);
}

}  // namespace

FakeHookService::FakeHookService(std::string storage_root, std::string token)
    : storage_root_(std::move(storage_root)), token_(std::move(token)) {
  pillar::rpc::ServerOptions options;
  // This lambda and the handlers capture this, so the object must keep its address while the
  // server runs.
  options.middleware.push_back([this](ServerStream& stream) { return CheckToken(stream); });
  server_ = std::make_unique<pillar::rpc::Server>(std::move(options));
  Register();
}

FakeHookService::~FakeHookService() {
  // Stop has to come before join, because the thread sits in the server's Serve call until then.
  // If Serve was never called there is nothing to join.
  server_->Stop();
  if (serving_.joinable()) serving_.join();
}

// Call this once per object: assigning over a running jthread joins it first, and its lambda
// ignores the stop token.
void FakeHookService::Serve(const std::string& path) {
  serving_ = std::jthread([this, path] { (void)server_->Serve(pillar::rpc::PortListener{.address = "unix:" + path}); });
  // Waiting here lets a client connect as soon as this returns.
  if (auto r = server_->WaitStarted(base::Context::Background()); !r) {
    std::fprintf(stderr, "fake hook service did not start: %s\n", r.error().Text().c_str());
    std::abort();
  }
}

std::vector<FakeHookService::Call> FakeHookService::Calls() const {
  base::MutexLock lock(&mu_);
  // Returns a copy, so the caller can walk it while handlers keep appending.
  return calls_;
}

void FakeHookService::Record(Call call) {
  base::MutexLock lock(&mu_);
  calls_.push_back(std::move(call));
}

std::string FakeHookService::RepoPath(const std::string& relative) const { return storage_root_ + "/" + relative; }

base::Result<void> FakeHookService::CheckToken(const ServerStream& stream) const {
  // An empty token turns authentication off.
  if (token_.empty()) return base::Ok();
  const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(stream.Context());
  // Missing metadata and a missing header both become an empty string below, leaving the verdict
  // to CheckV2Token.
  const std::vector<std::string>* auth = md == nullptr ? nullptr : &md->Get("authorization");
  return testsupport::CheckV2Token(auth == nullptr || auth->empty() ? std::string() : auth->front(), token_,
                                   std::chrono::system_clock::now(), std::chrono::seconds(30));
}

void FakeHookService::Register() {
  // Copies the metadata so a recorded Call can outlive its stream. Handlers capture this lambda by
  // value because it is local to Register.
  auto metadata = [](const ServerStream& stream) {
    const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(stream.Context());
    return md == nullptr ? pillar::rpc::Metadata() : *md;
  };

  server_->Handle("/tavrin.HookService/PreReceiveHook", [this, metadata](ServerStream& stream) -> base::Result<void> {
    ::tavrin::PreReceiveHookRequest first;
    if (auto r = stream.Recv(first); !r) return r;
    Call call{.method = "PreReceiveHook", .metadata = metadata(stream)};
    AppendEnv(call, first);
    call.push_options.assign(first.git_push_options().begin(), first.git_push_options().end());
    base::Result<std::string> in = ReadStdin<::tavrin::PreReceiveHookRequest>(stream);
    if (!in) return base::Fail(in.error());
    call.stdin_data = *in;
    // Recording before the answer means a client that has its reply will already find the call in
    // Calls(). A call whose stdin fails is not recorded.
    Record(call);
    // The word may appear anywhere in stdin, so a push to refs/heads/refused-x is rejected. The
    // rejection is exit status 1 on an RPC that itself succeeds.
    if (in->find("refused") != std::string::npos) {
      return Answer<::tavrin::PreReceiveHookResponse>(stream, "", "GL-HOOK-ERR: pushes to refused branches are not allowed\n", 1);
    }
    return Answer<::tavrin::PreReceiveHookResponse>(stream, "pre-receive ok\n", "", 0);
  });

  // Takes one message and no stdin; the recorded args keep the order ref, old value, new value.
  server_->Handle("/tavrin.HookService/UpdateHook", [this, metadata](ServerStream& stream) -> base::Result<void> {
    ::tavrin::UpdateHookRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    Call call{.method = "UpdateHook", .metadata = metadata(stream)};
    AppendEnv(call, req);
    call.args = {req.ref(), req.old_value(), req.new_value()};
    Record(call);
    return Answer<::tavrin::UpdateHookResponse>(stream, "", "", 0);
  });

  server_->Handle("/tavrin.HookService/PostReceiveHook", [this, metadata](ServerStream& stream) -> base::Result<void> {
    ::tavrin::PostReceiveHookRequest first;
    if (auto r = stream.Recv(first); !r) return r;
    Call call{.method = "PostReceiveHook", .metadata = metadata(stream)};
    AppendEnv(call, first);
    call.push_options.assign(first.git_push_options().begin(), first.git_push_options().end());
    base::Result<std::string> in = ReadStdin<::tavrin::PostReceiveHookRequest>(stream);
    if (!in) return base::Fail(in.error());
    call.stdin_data = *in;
    Record(call);
    return Answer<::tavrin::PostReceiveHookResponse>(
        stream, "To create a merge request for main, visit:\n  https://varnel.example.com/group/project/-/merge_requests/new\n", "",
        0);
  });

  server_->Handle("/tavrin.HookService/ReferenceTransactionHook",
                  [this, metadata](ServerStream& stream) -> base::Result<void> {
                    ::tavrin::ReferenceTransactionHookRequest first;
                    if (auto r = stream.Recv(first); !r) return r;
                    Call call{.method = "ReferenceTransactionHook", .metadata = metadata(stream)};
                    AppendEnv(call, first);
                    // Stores the enum's name as text; a number the enum doesn't define gives an
                    // empty string.
                    call.state = ::tavrin::ReferenceTransactionHookRequest::State_Name(first.state());
                    base::Result<std::string> in = ReadStdin<::tavrin::ReferenceTransactionHookRequest>(stream);
                    if (!in) return base::Fail(in.error());
                    call.stdin_data = *in;
                    Record(call);
                    return Answer<::tavrin::ReferenceTransactionHookResponse>(stream, "", "", 0);
                  });

  server_->Handle("/tavrin.HookService/PackObjectsHook", [this, metadata](ServerStream& stream) -> base::Result<void> {
    ::tavrin::PackObjectsHookRequest first;
    if (auto r = stream.Recv(first); !r) return r;
    Call call{.method = "PackObjectsHook", .metadata = metadata(stream)};
    call.args.assign(first.args().begin(), first.args().end());
    base::Result<std::string> in = ReadStdin<::tavrin::PackObjectsHookRequest>(stream);
    if (!in) return base::Fail(in.error());
    call.stdin_data = *in;
    // Recorded before the command is checked, so rejected commands show up in Calls() too.
    Record(call);
    if (call.args.empty() || call.args[0] != "pack-objects") {
      return base::Fail(base::StatusError(base::StatusCode::kInvalidArgument, "not a pack-objects command"));
    }
    // With root /s, path a.git and args pack-objects --stdout, this runs git -C /s/a.git
    // pack-objects --stdout.
    std::vector<std::string> argv = {"git", "-C", RepoPath(first.repository().relative_path())};
    argv.insert(argv.end(), call.args.begin(), call.args.end());
    testsupport::ProgramResult git = testsupport::RunProgram(argv, *in);
    const std::string& out = git.out;
    const int status = git.status;
    // Sent before the status is examined, so git's messages reach the client even when it fails.
    if (!git.err.empty()) {
      ::tavrin::PackObjectsHookResponse r;
      r.set_stderr(git.err);
      if (auto s = stream.Send(r); !s) return s;
    }
    // The pack goes back in pieces, as the service streams it.
    for (size_t off = 0; off < out.size(); off += 64 * 1024) {
      ::tavrin::PackObjectsHookResponse r;
      // substr shortens the last piece: 150000 bytes go out as 65536, 65536 and 18928.
      r.set_stdout(out.substr(off, 64 * 1024));
      if (auto s = stream.Send(r); !s) return s;
    }
    // Failure is an RPC error here, not an exit status message, and it can follow pack data
    // already sent.
    if (status != 0) return base::Fail(base::StatusError(base::StatusCode::kInternal, "pack-objects failed"));
    return base::Ok();
  });
}

}  // namespace hookstest
