/*
 * Dials a fake storage server over TCP, unix sockets and TLS, and checks both what reaches the
 * server and which errors come back. Most tests push one pre-receive stream through `PreReceive`,
 * whose answer repeats the input, so a matching answer shows that the whole path works. Dialling
 * does not wait for a connection: bad addresses and unreadable roots fail in `DialContext`, while
 * unreachable or unverified servers show up in the first call. That is why many tests first assert
 * that dialling succeeded and then look at the call's error.
 */
#include "repository-tools/client/dial.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "hook.pb.h"
#include "pillar/correlation/context.h"
#include "pillar/rpc/status.h"
#include "repository-tools/auth/auth.h"
#include "repository-tools/streamio/streamio.h"
#include "smarthttp.pb.h"
#include "tests/support/fake_storage.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace repository_tools::client {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeStorageServer;

// Full gRPC method paths, "/package.Service/Method"; the fake records the path of a call in the
// same form.
constexpr char kPreReceive[] = "/tavrin.HookService/PreReceiveHook";
constexpr char kInfoRefs[] = "/tavrin.SmartHTTPService/InfoRefsUploadPack";

// A fresh 60-second limit for each use, so that a call that hangs ends as a failed test instead of
// blocking the run.
base::Context Ctx() { return base::WithTimeout(base::Context::Background(), 60s).first; }

// Sends `input` as the standard input of a pre-receive hook through the byte-stream writer and returns the
// fake's answer.
base::Result<tavrin::PreReceiveHookResponse> PreReceive(const pillar::rpc::ClientConn& conn, const std::string& input,
                                                        const base::Context& ctx = Ctx()) {
  auto stream = conn.NewStream(ctx, kPreReceive);
  if (!stream) return base::Fail(stream.error());
  // A send fails with `kEOF` once the call is over; its outcome then comes from `Recv`.
  auto sent = [&]() -> base::Result<void> {
    // The first message names the repository and carries no input; the messages after it carry
    // input alone.
    tavrin::PreReceiveHookRequest first;
    first.mutable_repository()->set_relative_path("group/project.git");
    if (auto r = stream->Send(first); !r) return r;
    // The writer cuts the input into pieces of at most its buffer size and calls this once per
    // piece, so one `Write` may become several messages.
    streamio::SendWriter w = streamio::NewWriter([&](std::span<const char> piece) -> base::Result<void> {
      tavrin::PreReceiveHookRequest req;
      req.set_stdin(piece.data(), piece.size());
      return stream->Send(req);
    });
    if (base::IoResult res = w.Write(input); !res.ok()) return base::Fail(*res.err);
    // Tells the server that the input is complete, while the answer can still be received.
    return stream->CloseSend();
  }();
  // `kEOF` says that the call ended, not why. When the server refuses a call early, a send can
  // fail this way while `Recv` holds the real status, such as kPermissionDenied; returning here
  // would hide it. Other send errors are final.
  if (!sent && !base::Is(sent.error(), pillar::rpc::kEOF)) return base::Fail(sent.error());
  tavrin::PreReceiveHookResponse resp;
  if (auto r = stream->Recv(resp); !r) return base::Fail(r.error());
  return resp;
}

// No server listens at these addresses; the rows that dial pass because nothing connects yet. Both
// "tls" failures arise while the host is extracted, before the root certificates are read, so they
// do not depend on the machine's bundle. "UNIX:" dials as well: its error is kept for the calls.
TEST(AddressTest, ClassifiesAndParsesAddresses) {
  struct Case {
    const char* address;
    ConnectionType type;
    // What `Dial` fails with; empty when it dials.
    const char* dial_error;
  } cases[] = {
      {"tcp://localhost:1234", ConnectionType::kTcp, ""},
      {"TCP://localhost:1234", ConnectionType::kTcp, ""},
      {"tcp://localhost:1234/", ConnectionType::kTcp,
       "failed to extract host for 'tcp' connection: remote addresses should not have a path: \"/\""},
      {"tls://localhost:1234/x", ConnectionType::kTls,
       "failed to extract host for 'tls' connection: remote addresses should not have a path: \"/x\""},
      {"tls:localhost:1234", ConnectionType::kTls,
       "failed to extract host for 'tls' connection: remote addresses should have a host"},
      {"tcp://%zz:1", ConnectionType::kInvalid, "invalid connection string: \"tcp://%zz:1\""},
      {"localhost:1234", ConnectionType::kInvalid, "invalid connection string: \"localhost:1234\""},
      {"127.0.0.1:1234", ConnectionType::kInvalid, "invalid connection string: \"127.0.0.1:1234\""},
      {"https://storage.example.com", ConnectionType::kInvalid,
       "invalid connection string: \"https://storage.example.com\""},
      {"", ConnectionType::kInvalid, "invalid connection string: \"\""},
      {"unix:/run/storage.socket", ConnectionType::kUnix, ""},
      {"unix:///run/storage.socket", ConnectionType::kUnix, ""},
      {"UNIX:/run/storage.socket", ConnectionType::kUnix, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(GetConnectionType(c.address), c.type);
    auto conn = DialContext(Ctx(), c.address, {});
    if (*c.dial_error == '\0') {
      // The streamed text is evaluated only when the check fails, so `error()` is not touched on a
      // good connection.
      EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Text(), c.dial_error);
    }
  }
}

// The host keeps its port and IPv6 brackets, ready to be used as a dial target. The path is
// returned with its slashes untouched: "///a/b" is folded to "/a/b" later, when `Dial` builds the
// target. "UNIX:" fails here although the scheme check accepts it, because this prefix is compared
// by exact case.
TEST(AddressTest, ExtractsHostsAndSocketPaths) {
  EXPECT_EQ(ExtractHostFromRemoteURL("tcp://10.0.0.1:8075").value(), "10.0.0.1:8075");
  EXPECT_EQ(ExtractHostFromRemoteURL("tls://[::1]:8075").value(), "[::1]:8075");
  auto bad = ExtractHostFromRemoteURL("tcp://host:port");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("failed to parse remote addresses: ")) << bad.error().Text();
  EXPECT_EQ(ExtractPathFromSocketURL("unix:/a/b").value(), "/a/b");
  EXPECT_EQ(ExtractPathFromSocketURL("unix:///a/b").value(), "///a/b");
  EXPECT_EQ(ExtractPathFromSocketURL("UNIX:/a/b").error().Text(), "invalid socket address: UNIX:/a/b");
}

// gtest builds a new fixture for each test, so no two tests share a directory.
class DialTest : public ::testing::Test {
 protected:
  // Holds sockets, repositories and certificates. As a member it outlives the servers and
  // connections that test bodies declare as locals.
  testsupport::TempDir dir_;
};

// The input is one byte longer than the write buffer, the smallest size that needs a second piece:
// 131073 bytes travel as 131072 and 1.
TEST_F(DialTest, TcpCarriesAWholeHookStreamChunkedAtTheBufferSize) {
  FakeStorageServer fake({});
  fake.ServeTcp();
  auto conn = DialContext(Ctx(), fake.address(), DefaultDialOpts());
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string input(streamio::kDefaultWriteBufferSize + 1, '\0');
  // A repeating alphabet makes lost or misplaced bytes visible. The last byte, at index 131072, is
  // 'g', since 131072 % 26 is 6.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto resp = PreReceive(*conn, input);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->stdout(), input);
  EXPECT_EQ(resp->stderr(), "received 131073 bytes");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kPreReceive);
  // Lists input pieces only; the opening message with the repository adds no entry.
  EXPECT_EQ(calls[0].data_pieces, (std::vector<size_t>{131072, 1}));
}

TEST_F(DialTest, UnixSocketWithOneOrThreeSlashes) {
  const std::string socket = dir_.Path() + "/storage.socket";
  FakeStorageServer fake({});
  fake.ServeUnix(socket);
  // `socket` itself starts with a slash, so the second form has three.
  for (const std::string& address : {"unix:" + socket, "unix://" + socket}) {
    SCOPED_TRACE(address);
    auto conn = DialContext(Ctx(), address, {});
    ASSERT_TRUE(conn) << conn.error().Text();
    auto resp = PreReceive(*conn, "old new refs/heads/main\n");
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->stdout(), "old new refs/heads/main\n");
  }
}

// The scheme check ignores case but the path extraction does not. `Dial` then returns a connection
// whose every connect attempt gives the stored error as kUnavailable, so the failure appears in
// the call.
TEST_F(DialTest, UpperCaseUnixPrefixFailsEveryCall) {
  const std::string socket = dir_.Path() + "/storage.socket";
  FakeStorageServer fake({});
  fake.ServeUnix(socket);
  auto conn = DialContext(Ctx(), "UNIX:" + socket, {});
  ASSERT_TRUE(conn) << conn.error().Text();
  auto resp = PreReceive(*conn, "x");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Code(), base::StatusCode::kUnavailable);
  EXPECT_NE(resp.error().Text().find("failed to extract host for 'unix' connection: invalid socket address: UNIX:"),
            std::string::npos)
      << resp.error().Text();
  // The fake does listen on that path, so an empty list shows that the call ended on the client's
  // side.
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(DialTest, ServerThatIsDownFailsTheFirstCallNotTheDial) {
  std::string address;
  {
    // Serving briefly yields a well-formed address with a real port; once the fake is destroyed at
    // the end of the block, nothing answers there.
    FakeStorageServer fake({});
    fake.ServeTcp();
    address = fake.address();
  }
  auto conn = DialContext(Ctx(), address, {});
  ASSERT_TRUE(conn) << conn.error().Text();
  auto resp = PreReceive(*conn, "x");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Code(), base::StatusCode::kUnavailable) << resp.error().Text();

  // The same rule for a socket file that was never created: dialling succeeds and the call is
  // Unavailable.
  auto missing = DialContext(Ctx(), "unix:" + dir_.Path() + "/nobody.socket", {});
  ASSERT_TRUE(missing);
  auto resp2 = PreReceive(*missing, "x");
  ASSERT_FALSE(resp2);
  EXPECT_EQ(resp2.error().Code(), base::StatusCode::kUnavailable) << resp2.error().Text();
}

TEST_F(DialTest, CallsCarryTheCorrelationIdAndTheCallersMiddlewareRunsFirst) {
  FakeStorageServer fake({});
  fake.ServeTcp();
  // Declared before the connection, whose middleware writes to it by reference.
  std::vector<std::string> seen;
  auto mine = [&seen](pillar::rpc::ClientCall& call) -> base::Result<void> {
    const pillar::rpc::Metadata* md = pillar::rpc::OutgoingMetadata(call.Context());
    // The correlation middleware has not run yet.
    seen.push_back(md == nullptr ? "" : (md->Get("x-varnel-correlation-id").empty() ? "" : "set"));
    // Sets outgoing metadata before the correlation step runs. Both headers must reach the server,
    // so the later step has to add to this metadata and not replace it.
    pillar::rpc::Metadata md_mine;
    md_mine.Append("x-mine", "1");
    call.SetContext(pillar::rpc::WithOutgoingMetadata(call.Context(), md_mine));
    return base::Ok();
  };
  auto conn = DialContext(Ctx(), fake.address(), {WithMiddleware(mine)});
  ASSERT_TRUE(conn);
  auto resp = PreReceive(*conn, "data", pillar::correlation::ContextWithCorrelation(Ctx(), "CID-123"));
  ASSERT_TRUE(resp) << resp.error().Text();
  // One entry means that the middleware ran once for the whole stream, not once per message. It is
  // empty although the context already holds "CID-123", because the header is written by a later
  // middleware.
  EXPECT_EQ(seen, std::vector<std::string>{""});
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.Get("x-varnel-correlation-id"), std::vector<std::string>{"CID-123"});
  EXPECT_EQ(calls[0].metadata.Get("x-mine"), std::vector<std::string>{"1"});
}

TEST_F(DialTest, HandshakerGetsPlainTextCredentialsForTcp) {
  FakeStorageServer fake({});
  fake.ServeTcp();
  std::atomic<int> asked = 0;
  // For TCP, `Dial` itself leaves the transport unset; it fills in plain-text credentials before
  // asking a handshaker, which therefore gets a usable object to wrap or return.
  Handshaker handshaker = [&](std::shared_ptr<grpc::ChannelCredentials> chosen) {
    ++asked;
    EXPECT_NE(chosen, nullptr);
    return chosen;
  };
  auto conn = Dial(Ctx(), fake.address(), {}, &handshaker);
  ASSERT_TRUE(conn);
  // Checked before the first call: the handshaker runs inside `Dial`, which does not keep the
  // pointer afterwards.
  EXPECT_EQ(asked, 1);
  auto resp = PreReceive(*conn, "through the handshaker");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->stdout(), "through the handshaker");
}

// Client and server have separate clocks. The credentials stay at `signed_at` and so produce the
// same header each time, while the fake reads `fake_now` by reference and can be moved ahead.
TEST_F(DialTest, TokenMetadataIsExactAtAFixedClockAndRefusedWhenStale) {
  const auto signed_at = std::chrono::system_clock::time_point(1700000000s);
  auto fake_now = signed_at;
  FakeStorageServer fake({.token = "abc123", .now = [&fake_now] { return fake_now; }});
  fake.ServeTcp();
  auto creds = std::make_shared<auth::RpcCredentialsV2>("abc123", [signed_at] { return signed_at; });
  auto conn = DialContext(Ctx(), fake.address(), {WithPerRPCCredentials(creds)});
  ASSERT_TRUE(conn);

  auto ok = PreReceive(*conn, "signed");
  ASSERT_TRUE(ok) << ok.error().Text();
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.Get("authorization"),
            std::vector<std::string>{
                "Bearer v2.1fb0ccda472d8bfebb1d00ba4f9c85dc285983a60f4c337359a690ea51197527.1700000000"});

  // The header is still correctly signed, but is now ten minutes old by the server's clock, so the
  // refusal is kPermissionDenied and not kUnauthenticated.
  fake_now = signed_at + 10min;
  auto stale = PreReceive(*conn, "signed");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Code(), base::StatusCode::kPermissionDenied);

  auto bare = DialContext(Ctx(), fake.address(), {});
  ASSERT_TRUE(bare);
  // Back to the signing time, so that the absent header is the one reason left for a refusal.
  fake_now = signed_at;
  auto missing = PreReceive(*bare, "unsigned");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), base::StatusCode::kUnauthenticated);
  // The bare message, without the "rpc error: code = ..." text in front.
  EXPECT_EQ(pillar::rpc::StatusMessage(missing.error()), "authentication required");
}

// The credentials do not require transport security, which is what lets them go over a plain
// socket. Here they sign with the real clock.
TEST_F(DialTest, TokenTravelsOverAUnixSocket) {
  const std::string socket = dir_.Path() + "/internal.socket";
  FakeStorageServer fake({.token = "internal secret"});
  fake.ServeUnix(socket);
  auto conn = DialContext(Ctx(), "unix://" + socket, {WithPerRPCCredentials(auth::RPCCredentialsV2("internal secret"))});
  ASSERT_TRUE(conn);
  auto resp = PreReceive(*conn, "pushed");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(fake.Calls().at(0).metadata.Get("authorization").size(), 1u);
}

TEST_F(DialTest, ReadsARealReferenceAdvertisementThroughTheReader) {
  const std::string storage = dir_.Path() + "/storage";
  const std::string repo = storage + "/group/project.git";
  const std::string work = dir_.Path() + "/work";
  // A private HOME and no system configuration keep the machine's git settings out; the fixed
  // identity lets git commit without asking for one.
  const std::vector<std::string> env = {"HOME=" + dir_.Path(), "GIT_CONFIG_NOSYSTEM=1",
                                        "GIT_AUTHOR_NAME=A", "GIT_AUTHOR_EMAIL=a@example.com",
                                        "GIT_COMMITTER_NAME=A", "GIT_COMMITTER_EMAIL=a@example.com",
                                        "GIT_AUTHOR_DATE=2020-01-01T00:00:00Z",
                                        "GIT_COMMITTER_DATE=2020-01-01T00:00:00Z"};
  // "-b main" points the bare repository's HEAD at the branch pushed below. With another default
  // branch HEAD would resolve to no commit, and the "HEAD" line checked at the end would not be
  // advertised.
  ASSERT_EQ(testsupport::RunProgram({"git", "init", "-q", "--bare", "-b", "main", repo}, {}, env).status, 0);
  ASSERT_EQ(testsupport::RunProgram({"git", "init", "-q", "-b", "main", work}, {}, env).status, 0);
  ASSERT_EQ(testsupport::RunProgram({"git", "commit", "-q", "--allow-empty", "-m", "first"}, {}, env, work).status, 0);
  ASSERT_EQ(testsupport::RunProgram({"git", "push", "-q", repo, "main"}, {}, env, work).status, 0);
  auto head = testsupport::RunProgram({"git", "rev-parse", "HEAD"}, {}, env, work);
  ASSERT_EQ(head.status, 0);
  // The 40 hex digits of the commit id, without the newline that git prints.
  const std::string commit = head.out.substr(0, 40);

  FakeStorageServer fake({.storage_root = storage});
  fake.ServeTcp();
  auto conn = DialContext(Ctx(), fake.address(), {});
  ASSERT_TRUE(conn);
  auto stream = conn->NewStream(Ctx(), kInfoRefs);
  ASSERT_TRUE(stream);
  tavrin::InfoRefsRequest req;
  req.mutable_repository()->set_relative_path("group/project.git");
  ASSERT_TRUE(stream->Send(req));
  ASSERT_TRUE(stream->CloseSend());
  // Called for the next message whenever the reader needs more data. The end of the stream also
  // arrives as an error from `Recv`; the reader turns it into a normal end, or the copy would not
  // be ok.
  streamio::ReceiveReader reader = streamio::NewReader([&]() -> base::Result<std::string> {
    tavrin::InfoRefsResponse resp;
    if (auto r = stream->Recv(resp); !r) return base::Fail(r.error());
    return std::move(*resp.mutable_data());
  });
  class Collect : public base::Writer {
   public:
    base::IoResult Write(std::span<const char> d) override {
      // Appends by length, since git puts a NUL byte between the first reference and the
      // capability list.
      text.append(d.data(), d.size());
      return {.n = d.size()};
    }
    std::string text;
  } out;
  base::IoResult copied = base::Copy(out, reader);
  ASSERT_TRUE(copied.ok()) << copied.err->Text();
  // Git's packet lines start with their length in four hex digits, counting those digits: 4 + 26
  // bytes of text is 30, or 001e. "0000" is a flush packet, which ends a section and also closes
  // the advertisement.
  EXPECT_TRUE(out.text.starts_with("001e# service=git-upload-pack\n0000")) << out.text;
  EXPECT_NE(out.text.find(commit + " HEAD"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find(commit + " refs/heads/main"), std::string::npos) << out.text;
  EXPECT_TRUE(out.text.ends_with("0000"));
}

// The CA exists only for this test; the client trusts it through the library's roots setting.
TEST_F(DialTest, TlsVerifiesTheServerAgainstTheConfiguredRoots) {
  testsupport::TestCertificates certs = testsupport::MakeTestCertificates(dir_.Path());
  FakeStorageServer fake({.token = "tls token"});
  fake.ServeTls(certs.server_cert_pem, certs.server_key_pem);

  // `Dial` reads the variable and the file each time it runs, so this must come before
  // `DialContext`; connections already made keep the roots they were given.
  ASSERT_EQ(setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", certs.ca_file.c_str(), 1), 0);
  auto conn = DialContext(Ctx(), fake.address(), {WithPerRPCCredentials(auth::RPCCredentialsV2("tls token"))});
  ASSERT_TRUE(conn) << conn.error().Text();
  auto resp = PreReceive(*conn, "over tls");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->stdout(), "over tls");

  // Another CA's roots do not vouch for this server.
  testsupport::TempDir other_dir;
  testsupport::TestCertificates other = testsupport::MakeTestCertificates(other_dir.Path());
  ASSERT_EQ(setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", other.ca_file.c_str(), 1), 0);
  auto untrusted = DialContext(Ctx(), fake.address(), {});
  // The other CA's file is valid, so dialling succeeds; the mismatch appears in the TLS handshake,
  // which the first call sets off.
  ASSERT_TRUE(untrusted);
  auto refused = PreReceive(*untrusted, "over tls");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), base::StatusCode::kUnavailable) << refused.error().Text();

  // A plain-text client cannot talk to the TLS port either.
  auto plain = DialContext(Ctx(), "tcp://" + fake.address().substr(6), {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(PreReceive(*plain, "x"));

  // Unlike a wrong CA, a missing roots file fails the dial itself, because the file is read before
  // any connection is set up.
  ASSERT_EQ(setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir_.Path() + "/missing.pem").c_str(), 1), 0);
  auto no_roots = DialContext(Ctx(), fake.address(), {});
  ASSERT_FALSE(no_roots);
  EXPECT_TRUE(no_roots.error().Text().starts_with("failed to get system certificat pool for 'tls' connection: "))
      << no_roots.error().Text();
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  ASSERT_EQ(unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"), 0);
}

}  // namespace
}  // namespace repository_tools::client
