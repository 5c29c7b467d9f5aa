/*
 * Relays one git hook invocation to the storage service over a Unix socket and turns the answer
 * into an exit status. Run reads the hooks payload from the environment, picks the hook body by
 * the first argument after the program's path, dials the socket and passes everything on in a
 * HookCall. The bodies build a first request, open a stream and let Handler copy the service's
 * output to the local descriptors. For hooks with input, a StdinSender thread feeds standard input
 * into the same stream meanwhile.
 */
#include "repository-tools/cmd/tavrin-hooks/hooks.h"

#include <map>
#include <memory>

#include "base/strings.h"
#include "hook.pb.h"
#include "pillar/rpc/client.h"
#include "pillar/tracing/env.h"
#include "repository-tools/auth/auth.h"
#include "repository-tools/client/dial.h"
#include "repository-tools/cmd/tavrin-hooks/check.h"
#include "repository-tools/cmd/tavrin-hooks/relay.h"
#include "repository-tools/internal/git/hooks_payload.h"
#include "repository-tools/internal/metadata/featureflag/featureflag.h"
#include "repository-tools/streamio/streamio.h"

namespace repository_tools::cmd::tavrin_hooks {

namespace {

constexpr std::string_view kUpdateHookMethod = "/tavrin.HookService/UpdateHook";
constexpr std::string_view kPreReceiveHookMethod = "/tavrin.HookService/PreReceiveHook";
constexpr std::string_view kPostReceiveHookMethod = "/tavrin.HookService/PostReceiveHook";
constexpr std::string_view kReferenceTransactionHookMethod = "/tavrin.HookService/ReferenceTransactionHook";
constexpr std::string_view kPackObjectsHookMethod = "/tavrin.HookService/PackObjectsHook";

// Everything a hook body needs.
struct HookCall {
  // These references point at locals and parameters of Run, so a hook body may use them only until
  // it returns.
  const base::Context& ctx;
  const git::HooksPayload& payload;
  const pillar::rpc::ClientConn& conn;
  const std::vector<std::string>& args;
  const std::vector<std::string>& environ;
  const log::HookLogger& logger;
  Stdio stdio;
};

using HookBody = base::Result<int> (*)(const HookCall& call);

// Pairs the body with the hook type that Run checks against the payload before it dials.
struct HookCommand {
  HookBody exec;
  git::Hook hook_type;
};

template <class Response>
HookResponse ToHookResponse(const Response& r) {
  HookResponse out;
  // The status is copied only when the message carries one, so that Handler can tell "no status
  // yet" from a status of 0.
  if (r.has_exit_status()) out.exit_status = r.exit_status().value();
  out.stdout_bytes = r.stdout();
  out.stderr_bytes = r.stderr();
  return out;
}

// The pack-objects response has no exit status.
HookResponse ToHookResponse(const ::tavrin::PackObjectsHookResponse& r) {
  // Overload resolution prefers this plain function to the template above. The status stays unset,
  // so a pack-objects stream that ends normally gives 0 in Handler.
  HookResponse out;
  out.stdout_bytes = r.stdout();
  out.stderr_bytes = r.stderr();
  return out;
}

template <class Response>
RecvFunc Receiver(pillar::rpc::ClientStream& stream) {
  // The stream is captured by reference and must outlive the returned function. The end of the
  // stream also comes back as an error, which Handler recognises by kEof.
  return [&stream]() -> base::Result<HookResponse> {
    Response resp;
    if (base::Result<void> r = stream.Recv(resp); !r) return base::Fail(r.error());
    return ToHookResponse(resp);
  };
}

// Copies standard input into the stream as stdin-only messages made by `make`, then half-closes the stream.
// The service may end the call before the input is used up (a hook that does not read it); the send that
// then fails is the end of sending, not a failure of the hook.
template <class Request>
std::function<base::Result<void>()> StdinCopier(pillar::rpc::ClientStream& stream, CancellableFdReader& in) {
  return [&stream, &in]() -> base::Result<void> {
    // Each piece becomes a new request with only its stdin field set; repository and arguments
    // travel in the first message alone.
    streamio::SendWriter writer = streamio::NewWriter([&stream](std::span<const char> piece) -> base::Result<void> {
      Request req;
      req.set_stdin(piece.data(), piece.size());
      return stream.Send(req);
    });
    // The result is judged only after the stream is half-closed, so sending is ended even when the
    // copy failed.
    base::IoResult copied = writer.ReadFrom(in);
    (void)stream.CloseSend();
    if (copied.err && !base::Is(*copied.err, base::kEof)) return base::Fail(*copied.err);
    return base::Ok();
  };
}

// Opens `method` once the connection is up: a socket that cannot be reached fails this step, as a call that
// does not wait for readiness fails at its start, rather than the first receive.
base::Result<pillar::rpc::ClientStream> OpenStream(const HookCall& call, std::string_view method) {
  if (auto ready = call.conn.WaitForConnection(call.ctx); !ready) return base::Fail(ready.error());
  return call.conn.NewStream(call.ctx, method);
}

// Opens `method`, sends `first` and relays the call with a stdin sender. `what` names the hook in failures.
template <class Request, class Response>
base::Result<int> StreamingHook(const HookCall& call, std::string_view method, const Request& first,
                                std::string_view open_failure, std::string_view send_failure,
                                std::string_view receive_failure) {
  // Opening, sending the first request and receiving each have their own failure text, because the
  // wording differs from hook to hook.
  base::Result<pillar::rpc::ClientStream> stream = OpenStream(call, method);
  if (!stream) return base::Fail(base::Wrap(stream.error(), std::string(open_failure)));
  if (auto r = stream->Send(first); !r) return base::Fail(base::Wrap(r.error(), std::string(send_failure)));
  CancellableFdReader in(call.stdio.in);
  base::FdWriter out(call.stdio.out);
  base::FdWriter err(call.stdio.err);
  base::Result<int32_t> status;
  {
    // The inner block ends the sender before the status is judged. Its destructor cancels a read
    // still waiting on standard input and joins the thread, which uses stream and in by reference.
    // If the service answers 1 without reading the input, Handler returns 1 and the waiting thread
    // is released here instead of holding up the exit.
    StdinSender sender(StdinCopier<Request>(*stream, in), [&in] { in.Cancel(); });
    status = Handler(Receiver<Response>(*stream), out, err, [&sender] { return sender.PeekError(); });
  }
  if (!status) return base::Fail(base::Wrap(status.error(), std::string(receive_failure)));
  return *status;
}

// Copies the repository and the whole process environment into the request. It works for any
// request type that has these two fields; the pack-objects request is filled separately and gets
// no environment.
template <class Request>
void FillCommon(Request& req, const HookCall& call) {
  *req.mutable_repository() = call.payload.repo;
  for (const std::string& e : call.environ) req.add_environment_variables(e);
}

base::Result<int> UpdateHook(const HookCall& call) {
  // Five counts the program's path and the subcommand, followed by the reference, its old value
  // and its new value.
  if (call.args.size() != 5) return base::Fail("update hook expects exactly three arguments");
  ::tavrin::UpdateHookRequest req;
  FillCommon(req, call);
  req.set_ref(call.args[2]);
  req.set_old_value(call.args[3]);
  req.set_new_value(call.args[4]);
  base::Result<pillar::rpc::ClientStream> stream = OpenStream(call, kUpdateHookMethod);
  // sent keeps the first failure of opening, sending and half-closing, so all three share one
  // message. The stream is dereferenced further down only when sent holds a success, which implies
  // that it was opened.
  base::Result<void> sent = stream ? stream->Send(req) : base::Fail(stream.error());
  // This hook has no standard input to forward, so the sending side is closed right after the only
  // request.
  if (sent) sent = stream->CloseSend();
  if (!sent) return base::Fail(base::Wrap(sent.error(), "error when starting command for update hook"));
  base::FdWriter out(call.stdio.out);
  base::FdWriter err(call.stdio.err);
  // No sender thread exists here, hence the callback that never has an error to report.
  base::Result<int32_t> status =
      Handler(Receiver<::tavrin::UpdateHookResponse>(*stream), out, err, [] { return std::nullopt; });
  if (!status) return base::Fail(base::Wrap(status.error(), "error when receiving data for update hook"));
  return *status;
}

base::Result<int> PreReceiveHook(const HookCall& call) {
  ::tavrin::PreReceiveHookRequest req;
  FillCommon(req, call);
  // Push options come from the environment. The reference updates themselves are not in the
  // arguments: git writes them to the hook's standard input, which StreamingHook forwards.
  for (std::string& o : GitPushOptions(call.environ)) req.add_git_push_options(std::move(o));
  return StreamingHook<::tavrin::PreReceiveHookRequest, ::tavrin::PreReceiveHookResponse>(
      call, kPreReceiveHookMethod, req, "error when getting preReceiveHookStream client for",
      "error when sending request for pre-receive hook", "error when receiving data for pre-receive hook");
}

base::Result<int> PostReceiveHook(const HookCall& call) {
  ::tavrin::PostReceiveHookRequest req;
  FillCommon(req, call);
  for (std::string& o : GitPushOptions(call.environ)) req.add_git_push_options(std::move(o));
  return StreamingHook<::tavrin::PostReceiveHookRequest, ::tavrin::PostReceiveHookResponse>(
      call, kPostReceiveHookMethod, req, "error when getting stream client for post-receive hook",
      "error when sending request for post-receive hook", "error when receiving data for post-receive hook");
}

base::Result<int> ReferenceTransactionHook(const HookCall& call) {
  // The three are the program's path, the subcommand and the transaction state.
  if (call.args.size() != 3) return base::Fail("reference-transaction hook is missing required arguments");
  ::tavrin::ReferenceTransactionHookRequest req;
  const std::string& state = call.args[2];
  if (state == "prepared") {
    req.set_state(::tavrin::ReferenceTransactionHookRequest::PREPARED);
  } else if (state == "committed") {
    req.set_state(::tavrin::ReferenceTransactionHookRequest::COMMITTED);
  } else if (state == "aborted") {
    req.set_state(::tavrin::ReferenceTransactionHookRequest::ABORTED);
  } else {
    // An unknown state fails before a stream is opened, so the service never sees a transaction
    // without a valid state.
    return base::Fail("reference-transaction hook has invalid state: " + base::Quote(state));
  }
  FillCommon(req, call);
  return StreamingHook<::tavrin::ReferenceTransactionHookRequest, ::tavrin::ReferenceTransactionHookResponse>(
      call, kReferenceTransactionHookMethod, req, "error when getting referenceTransactionHookStream client",
      "error when sending request for reference-transaction hook",
      "error when receiving data for reference-transaction hook");
}

// Follows the same course as StreamingHook, but the response has no exit status, so only success
// or failure is returned and PackObjectsHook chooses the status.
base::Result<void> HandlePackObjects(const HookCall& call, const std::vector<std::string>& fixed_args) {
  base::Result<pillar::rpc::ClientStream> stream = OpenStream(call, kPackObjectsHookMethod);
  if (!stream) return base::Fail(base::Wrap(stream.error(), "initiate rpc"));
  ::tavrin::PackObjectsHookRequest first;
  *first.mutable_repository() = call.payload.repo;
  for (const std::string& a : fixed_args) first.add_args(a);
  if (auto r = stream->Send(first); !r) return base::Fail(base::Wrap(r.error(), "first request"));
  CancellableFdReader in(call.stdio.in);
  base::FdWriter out(call.stdio.out);
  base::FdWriter err(call.stdio.err);
  base::Result<int32_t> status;
  {
    // As in StreamingHook, leaving this block stops and joins the sender while the stream and the
    // reader still exist.
    StdinSender sender(StdinCopier<::tavrin::PackObjectsHookRequest>(*stream, in), [&in] { in.Cancel(); });
    status = Handler(Receiver<::tavrin::PackObjectsHookResponse>(*stream), out, err,
                     [&sender] { return sender.PeekError(); });
  }
  if (!status) return base::Fail(base::Wrap(status.error(), "handle stream"));
  return base::Ok();
}

base::Result<int> PackObjectsHook(const HookCall& call) {
  std::vector<std::string> fixed;
  // Skips the program's path and "git". For the arguments "tavrin-hooks git pack-objects --revs"
  // the service receives "pack-objects" and "--revs".
  for (size_t i = 2; i < call.args.size(); ++i) fixed.push_back(FixFilterQuoteBug(call.args[i]));
  if (base::Result<void> r = HandlePackObjects(call, fixed); !r) {
    // Standard output carries the pack: the failure goes to the hook log only.
    call.logger.Logger().Error("PackObjectsHook RPC failed", {pillar::log::Field::String("args", FormatList(call.args)),
                                                              pillar::log::Field::Err(r.error())});
    // Returned as a status and not as an error, so that main does not take the logger's fatal path
    // for it.
    return 1;
  }
  return 0;
}

// Keys are the first argument after the program's path. Pack-objects is listed under "git" because
// git runs that hook with the original command line, starting with "git pack-objects", appended.
// The table is allocated once and never freed, so no destructor runs at exit.
const std::map<std::string, HookCommand, std::less<>>& HooksBySubcommand() {
  static const auto& table = *new std::map<std::string, HookCommand, std::less<>>{
      {"update", {&UpdateHook, git::kUpdateHook}},
      {"pre-receive", {&PreReceiveHook, git::kPreReceiveHook}},
      {"post-receive", {&PostReceiveHook, git::kPostReceiveHook}},
      {"reference-transaction", {&ReferenceTransactionHook, git::kReferenceTransactionHook}},
      {"git", {&PackObjectsHook, git::kPackObjectsHook}},
  };
  return table;
}

base::Result<pillar::rpc::ClientConn> DialTavrin(const git::HooksPayload& payload) {
  std::vector<client::DialOption> options = client::DefaultDialOpts();
  // Credentials are attached only when the payload has a token; without one the connection is made
  // with the default options.
  if (!payload.internal_socket_token.empty()) {
    options.push_back(client::WithPerRPCCredentials(auth::RPCCredentialsV2(payload.internal_socket_token)));
  }
  base::Result<pillar::rpc::ClientConn> conn =
      client::Dial(base::Context::Background(), "unix://" + payload.internal_socket, options);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "error when dialing"));
  return conn;
}

}  // namespace

// Returns a status when the hook was relayed or skipped, and an error when the relay itself
// failed. The payload is read before the subcommand name is looked up, so without a payload an
// unknown name is reported as a payload error.
base::Result<int> Run(const std::vector<std::string>& args, const log::HookLogger& logger, Stdio stdio) {
  if (args.size() < 2) return base::Fail("requires hook name. args: " + FormatList(args));
  // Handled before the payload is read, so the check also works outside a hook, where the
  // environment has none.
  if (args[1] == "check") return Check(args, stdio);

  base::Context root = base::Context::Background();
  auto [cancellable, cancel] = base::WithCancel(root);
  auto [ctx, finish] = pillar::tracing::ExtractFromEnv(cancellable);
  // Runs on every return below: the trace is finished first and the context cancelled after it. It
  // is declared before the connection, which is therefore destroyed before either happens.
  struct Ending {
    std::function<void()> finish;
    base::CancelFunc cancel;
    ~Ending() {
      finish();
      cancel();
    }
  } ending{finish, cancel};

  const std::vector<std::string> environ = pillar::tracing::ProcessEnviron();
  base::Result<git::HooksPayload> payload = git::HooksPayloadFromEnv(environ);
  if (!payload) return base::Fail(base::Wrap(payload.error(), "error when getting hooks payload"));

  auto it = HooksBySubcommand().find(args[1]);
  if (it == HooksBySubcommand().end()) return base::Fail("subcommand name invalid: " + base::Quote(args[1]));
  // A hook that the payload does not ask for succeeds without any connection, so git carries on as
  // if it had passed.
  if (!payload->IsHookRequested(it->second.hook_type)) return 0;

  base::Result<pillar::rpc::ClientConn> conn = DialTavrin(*payload);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "error when connecting to tavrin"));
  // The feature flags from the payload go out with the call, so the service handles the hook under
  // the flags recorded there.
  base::Context call_ctx = featureflag::OutgoingWithRaw(ctx, payload->feature_flags);
  return it->second.exec(HookCall{.ctx = call_ctx,
                                  .payload = *payload,
                                  .conn = *conn,
                                  .args = args,
                                  .environ = environ,
                                  .logger = logger,
                                  .stdio = stdio});
}

}  // namespace repository_tools::cmd::tavrin_hooks
