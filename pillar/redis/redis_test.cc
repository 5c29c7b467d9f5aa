/*
 * Exercises the client end to end against servers started for each test. Calls go through
 * `Client`, while the server's own `Command` often sets up or inspects state without passing
 * through the client under test. Plain tests cover replies, pipelines, transactions, scans, login,
 * pooling, cancellation and recovery. One fixture adds certificates for TLS, and another runs a
 * master, a replica and a sentinel to check master lookup and failover.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/context.h"
#include "pillar/redis/client.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace pillar::redis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RedisServer;
using testsupport::RedisSentinel;

// Records a failure and returns null when the server does not start. It uses EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value, so callers have to
// assert on the pointer before using it.
std::unique_ptr<RedisServer> MustStart(testsupport::RedisServerOptions options = {}) {
  auto s = RedisServer::Start(std::move(options));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// The 10s time-outs replace the 3s defaults, which gives a slow machine more room. Tests that need
// a small pool or a short time-out override the fields afterwards.
ClientOptions OptionsFor(const RedisServer& server) {
  ClientOptions o;
  o.address = server.Address();
  o.pool_size = 4;
  o.read_timeout = 10s;
  o.write_timeout = 10s;
  return o;
}

base::Context Bg() { return base::Context::Background(); }

TEST(ClientTest, CommandsAreBinarySafeAndRepliesKeepTheirKinds) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(OptionsFor(*server));
  // The lengths are explicit because a plain literal would end at its first zero byte. The value
  // is nine written bytes plus the literal's closing zero, and its "$3\r\n" looks like a protocol
  // header, so it survives only if the length prefixes are obeyed.
  const std::string key("k\0\r\n", 4);
  const std::string value("v\r\n\0\xff$3\r\n", 10);
  auto set = client.Do(Bg(), {"SET", key, value});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->type, Reply::Type::kStatus);
  EXPECT_EQ(set->str, "OK");

  auto get = client.Do(Bg(), {"GET", key});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->type, Reply::Type::kString);
  EXPECT_EQ(get->str, value);

  auto missing = client.Do(Bg(), {"GET", "missing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->type, Reply::Type::kNil);

  auto incr = client.Do(Bg(), {"INCRBY", "n", "41"});
  ASSERT_TRUE(incr);
  EXPECT_EQ(incr->type, Reply::Type::kInteger);
  EXPECT_EQ(incr->integer, 41);

  // The key holds a string, so a hash command on it is refused. `Do` reports that as a failed
  // result, while a nil reply above counts as success.
  auto wrong = client.Do(Bg(), {"HGET", key, "f"});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), StartsWith("WRONGTYPE Operation against a key holding the wrong kind"));
  ASSERT_NE(AsServerError(wrong.error()), nullptr);
  EXPECT_EQ(AsServerError(wrong.error())->Prefix(), "WRONGTYPE");

  // The refused command left the connection usable.
  EXPECT_TRUE(client.Ping(Bg()));
  // The calls ran one after another, so a count above one would mean that some call did not give
  // its connection back.
  EXPECT_EQ(client.OpenConnections(), 1u);
}

TEST(ClientTest, PipelineKeepsOrderAndErrorRepliesInPlace) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(OptionsFor(*server));
  std::vector<Command> commands;
  // RPUSH answers with the new length of the list, so reply `i` must be `i + 1`. This makes every
  // reply distinct and shows any shift in their order.
  for (int i = 0; i < 1000; ++i) commands.push_back({"RPUSH", "list", std::to_string(i)});
  commands.push_back({"HSET", "list", "f", "v"});
  commands.push_back({"LLEN", "list"});
  auto replies = client.Pipeline(Bg(), commands);
  ASSERT_TRUE(replies) << replies.error().Text();
  ASSERT_EQ(replies->size(), 1002u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ((*replies)[i].integer, i + 1);
  // The hash command on a list fails in its own slot, at index 1000, and the LLEN behind it still
  // gets its answer. The total is therefore 1000 + 2 replies.
  EXPECT_TRUE((*replies)[1000].IsError());
  EXPECT_EQ((*replies)[1001].integer, 1000);
}

TEST(ClientTest, TransactionReturnsExecRepliesOrTheFirstError) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(OptionsFor(*server));

  auto ok = client.Transaction(Bg(), {{"HSET", "h", "1", "a", "2", "b"}, {"PEXPIRE", "h", "60000"}});
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  // HSET counts the fields it created, here "1" and "2"; PEXPIRE answers 1 when the expiry was
  // set.
  EXPECT_EQ((*ok)[0].integer, 2);
  EXPECT_EQ((*ok)[1].integer, 1);
  auto ttl = server->Command({"PTTL", "h"});
  ASSERT_TRUE(ttl);
  // The remaining time only shrinks, so it cannot exceed 60000 ms. The lower bound allows ten
  // seconds to pass and also rejects the negative answer for a key without an expiry.
  EXPECT_GT(ttl->integer, 50000);
  EXPECT_LE(ttl->integer, 60000);

  // A command the server refuses to queue aborts the whole block: nothing ran.
  auto refused = client.Transaction(Bg(), {{"SET", "x", "1"}, {"NOSUCHCOMMAND"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("unknown command"));
  auto x = server->Command({"EXISTS", "x"});
  ASSERT_TRUE(x);
  EXPECT_EQ(x->integer, 0);

  // A command that fails inside EXEC reports its error; the others ran, as the server does it.
  auto failed = client.Transaction(Bg(), {{"SET", "y", "1"}, {"INCR", "h"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("WRONGTYPE"));

  EXPECT_TRUE(client.Ping(Bg()));
}

TEST(ClientTest, ScanAndHScanVisitEverything) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(OptionsFor(*server));
  std::vector<Command> fill;
  Command hset = {"HSET", "hash"};
  for (int i = 0; i < 700; ++i) {
    fill.push_back({"SET", fmt::format("k:{}", i), "v"});
    hset.push_back(std::to_string(i));
    hset.push_back(fmt::format("value-{}", i));
  }
  fill.push_back({"SET", "other", "v"});
  fill.push_back(hset);
  // This checks only that the replies came; error replies inside the pipeline would still pass.
  // The counts of 700 further down are what show that the data was stored.
  ASSERT_TRUE(client.Pipeline(Bg(), fill));

  // A set, because SCAN may return the same key more than once during an iteration.
  std::set<std::string> keys;
  uint64_t cursor = 0;
  int pages = 0;
  // Cursor 0 both starts and ends an iteration, hence the test at the bottom. A page may be empty
  // while its cursor is not 0, so the elements say nothing about the end.
  do {
    auto page = client.Scan(Bg(), cursor, "k:*", 100);
    ASSERT_TRUE(page) << page.error().Text();
    keys.insert(page->elements.begin(), page->elements.end());
    cursor = page->cursor;
    ++pages;
  } while (cursor != 0);
  EXPECT_EQ(keys.size(), 700u);
  // More than one page shows that the cursor really was carried from call to call.
  EXPECT_GT(pages, 1);

  std::map<std::string, std::string> fields;
  cursor = 0;
  do {
    auto page = client.HScan(Bg(), "hash", cursor);
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->elements.size() % 2, 0u);
    // HSCAN's elements alternate between field and value, so the loop goes in steps of two; the
    // check above keeps `i + 1` in range.
    for (size_t i = 0; i < page->elements.size(); i += 2) fields[page->elements[i]] = page->elements[i + 1];
    cursor = page->cursor;
  } while (cursor != 0);
  ASSERT_EQ(fields.size(), 700u);
  EXPECT_EQ(fields["699"], "value-699");

  auto wrong = client.HScan(Bg(), "other", 0);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), StartsWith("WRONGTYPE"));
}

TEST(ClientTest, AuthenticatesWithPasswordOrUserAndPassword) {
  // The password ends in a line break, so it reaches the server intact only if it is sent by its
  // length.
  auto server = MustStart({.args = {"--requirepass", "s3cret\n"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Command({"ACL", "SETUSER", "tracker", "on", ">pw", "~*", "+@all"}));

  ClientOptions o = OptionsFor(*server);
  o.password = "s3cret\n";
  // Each temporary client has a pool of its own, so each of these calls dials and logs in afresh
  // with the current options.
  EXPECT_TRUE(Client(o).Ping(Bg()));

  o.username = "tracker";
  o.password = "pw";
  EXPECT_TRUE(Client(o).Ping(Bg()));

  o.password = "wrong";
  auto refused = Client(o).Ping(Bg());
  ASSERT_FALSE(refused);
  // The "auth: " prefix is added while dialling, which shows that the login failed and not the
  // PING.
  EXPECT_THAT(refused.error().Text(), StartsWith("auth: WRONGPASS"));

  // With both fields empty no AUTH is sent and the dial succeeds. The refusal then comes from GET
  // itself, so its text has no "auth: " prefix.
  o.username.clear();
  o.password.clear();
  auto anonymous = Client(o).Do(Bg(), {"GET", "k"});
  ASSERT_FALSE(anonymous);
  EXPECT_THAT(anonymous.error().Text(), StartsWith("NOAUTH"));
}

TEST(ClientTest, ReachesTheServerOverAUnixSocket) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  ClientOptions o = OptionsFor(*server);
  o.network = "unix";
  o.address = server->SocketPath();
  Client client(o);
  ASSERT_TRUE(client.Do(Bg(), {"SET", "via", "unix"}));
  // Read back without the client, to show that the write through the socket reached this server.
  auto v = server->Command({"GET", "via"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "unix");
}

TEST(ClientTest, PoolBoundsConnectionsUnderConcurrentUse) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  ClientOptions o = OptionsFor(*server);
  o.pool_size = 3;
  Client client(o);
  constexpr int kThreads = 12;
  constexpr int kCalls = 100;
  std::latch start(kThreads);
  std::atomic<int> failures = 0;
  std::atomic<size_t> most_open = 0;
  {
    // The threads join when this scope closes, so the checks below see final counts. They also use
    // locals by reference, which must therefore outlive the scope.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kCalls; ++i) {
          if (!client.Do(Bg(), {"INCR", "counter"})) ++failures;
          size_t open = client.OpenConnections();
          size_t seen = most_open.load();
          // Raises the maximum without a lock. If another thread changed `most_open` in between,
          // the exchange fails and reloads `seen`, and the loop goes on only while `open` is still
          // larger.
          while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_open.load(), 3u);
  auto counter = server->Command({"GET", "counter"});
  ASSERT_TRUE(counter);
  // 12 threads with 100 calls each must give exactly 1200: a lost command would lower the count,
  // and one sent twice would raise it.
  EXPECT_EQ(counter->str, std::to_string(kThreads * kCalls));
}

TEST(ClientTest, CancellingEndsABlockedCallAndTheClientGoesOn) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  ClientOptions o = OptionsFor(*server);
  o.pool_size = 1;
  Client client(o);
  auto [ctx, cancel] = base::WithCancel(Bg());
  // BLPOP with time-out 0 blocks on the server without limit, so only the cancellation or the 10s
  // read time-out can end it. The context is copied into the lambda.
  auto blocked = std::async(std::launch::async, [&, ctx = ctx] { return client.Do(ctx, {"BLPOP", "empty", "0"}); });
  // The call is blocked once the server counts a blocked client.
  for (;;) {
    auto info = server->Command({"INFO", "clients"});
    ASSERT_TRUE(info);
    // Going on earlier could let the PING below take the only connection first, and the test would
    // no longer check waiting for the pool.
    if (info->str.find("blocked_clients:1") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  // The only connection is busy: a second call waits for it until its own context ends.
  auto [short_ctx, short_cancel] = base::WithTimeout(Bg(), 50ms);
  auto waited = client.Do(short_ctx, {"PING"});
  ASSERT_FALSE(waited);
  // The error is the context's own deadline and not `kTimeout`, which stands for a socket
  // operation that took too long.
  EXPECT_TRUE(base::Is(waited.error(), base::kDeadlineExceeded)) << waited.error().Text();

  cancel();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  // The kind of error matters here: a call ended by its read time-out would also have finished,
  // but with `kTimeout`.
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Text();
  // The connection whose reply never came was dropped; a new one serves the next call.
  EXPECT_EQ(client.OpenConnections(), 0u);
  EXPECT_TRUE(client.Ping(Bg()));
  short_cancel();
}

TEST(ClientTest, ReadTimeOutFailsTheCall) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  ClientOptions o = OptionsFor(*server);
  o.read_timeout = 200ms;
  Client client(o);
  auto r = client.Do(Bg(), {"BLPOP", "empty", "0"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTimeout)) << r.error().Text();
  // Compares the whole text: the "read" part and the address come from the connection, the rest
  // from `kTimeout`, which `Is` still finds inside the wrapped error.
  EXPECT_THAT(r.error().Text(), fmt::format("read {}: i/o timeout", server->Address()));
  // This needs a new connection. On the old one, a late BLPOP reply could be taken for the answer
  // to PING.
  EXPECT_TRUE(client.Ping(Bg()));
}

TEST(ClientTest, RecoversAfterTheServerRestarts) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(OptionsFor(*server));
  ASSERT_TRUE(client.Do(Bg(), {"SET", "k", "1"}));

  server->Stop();
  auto down = client.Do(Bg(), {"GET", "k"});
  ASSERT_FALSE(down);
  // The text is that of a dial, so the client did not stop at the dead pooled connection but tried
  // to open a new one.
  EXPECT_EQ(down.error().Text(), fmt::format("dial tcp {}: connection refused", server->Address()));
  EXPECT_EQ(client.OpenConnections(), 0u);

  ASSERT_TRUE(server->Restart());
  // The same client, without any reset, works again (the data went with the old process).
  auto up = client.Do(Bg(), {"GET", "k"});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->type, Reply::Type::kNil);
}

TEST(ClientTest, ReplacesPooledConnectionsTheServerClosed) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(OptionsFor(*server));
  ASSERT_TRUE(client.Ping(Bg()));
  // Closes the client's idle connection from the server's side while the server itself keeps
  // running, unlike in the restart test.
  ASSERT_TRUE(server->Command({"CLIENT", "KILL", "TYPE", "normal"}));
  // The pooled connection is dead; the call goes through on a new one.
  EXPECT_TRUE(client.Ping(Bg()));
}

// A client context that checks the server's certificate against the roots given to it afterwards.
std::shared_ptr<SSL_CTX> VerifyingClientContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // An OpenSSL client does not enforce verification by default; without this a handshake would
  // succeed with any certificate. No roots are loaded here, so each caller has to add its own.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MustStart({.tls_cert_file = certs_.server_cert_file, .tls_key_file = certs_.server_key_file,
                         .tls_ca_file = certs_.ca_file});
    ASSERT_TRUE(server_);
  }

  // Loads the test authority as a trusted root, so that the server's certificate can be verified.
  std::shared_ptr<SSL_CTX> TlsContext() {
    std::shared_ptr<SSL_CTX> ctx = VerifyingClientContext();
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), certs_.ca_file.c_str(), nullptr), 1);
    return ctx;
  }

  // The order matters: `certs_` is made in the directory of `dir_`, which must exist first.
  // Destruction runs the other way, so the server goes before the certificates and the directory.
  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_ = testsupport::MakeTestCertificates(dir_.Path());
  std::unique_ptr<RedisServer> server_;
};

TEST_F(TlsClientTest, VerifiesTheServerAgainstTheHostDialled) {
  ClientOptions o = OptionsFor(*server_);
  o.tls = TlsContext();
  o.address = server_->TlsAddress();
  EXPECT_TRUE(Client(o).Ping(Bg()));

  o.address = fmt::format("localhost:{}", server_->TlsPort());
  EXPECT_TRUE(Client(o).Ping(Bg()));

  // A name the certificate does not carry is refused.
  o.tls_server_name = "redis.example.com";
  auto wrong = Client(o).Ping(Bg());
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), HasSubstr("tls handshake"));
  // This is the text of the certificate check, which the handshake reports in place of OpenSSL's
  // general error.
  EXPECT_THAT(wrong.error().Text(), HasSubstr("hostname mismatch"));
}

TEST_F(TlsClientTest, RefusesAServerItDoesNotTrust) {
  ClientOptions o = OptionsFor(*server_);
  o.tls = VerifyingClientContext();
  // Loads the system's roots instead of the test authority. The address is one that passes in the
  // test above, so what differs is the trust in the issuer.
  ASSERT_EQ(SSL_CTX_set_default_verify_paths(o.tls.get()), 1);
  o.address = server_->TlsAddress();
  auto r = Client(o).Ping(Bg());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("certificate"));
}

// A master with a replica and a sentinel watching them.
class SentinelTest : public ::testing::Test {
 protected:
  // The master comes first because the replica and the sentinel are both started with its port.
  // "group" must match the name in `Options`.
  void SetUp() override {
    master_ = MustStart();
    ASSERT_TRUE(master_);
    replica_ = MustStart({.replica_of_port = master_->Port()});
    ASSERT_TRUE(replica_);
    auto sentinel = RedisSentinel::Start("group", master_->Port());
    ASSERT_TRUE(sentinel) << sentinel.error().Text();
    sentinel_ = std::move(*sentinel);
  }

  ClientOptions Options() {
    ClientOptions o;
    o.master_name = "group";
    // A sentinel that is down comes first: the client must move on to the next.
    o.sentinel_addresses = {fmt::format("127.0.0.1:{}", master_->Port() == 1 ? 2 : 1), sentinel_->Address()};
    o.read_timeout = 10s;
    return o;
  }

  // Waits until the sentinel has seen the replica in sync, which a failover needs.
  void WaitForReplica() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto replicas = sentinel_->Command({"SENTINEL", "replicas", "group"});
      ASSERT_TRUE(replicas) << replicas.error().Text();
      for (const auto& r : replicas->elements) {
        std::map<std::string, std::string> fields;
        // Each replica is described by a flat array of names and values, for example "flags",
        // "slave". The bound `i + 1` skips a last name without a value.
        for (size_t i = 0; i + 1 < r.elements.size(); i += 2) fields[r.elements[i].str] = r.elements[i + 1].str;
        // Compares the whole flags field, so a replica with any further flag, such as one seen as
        // down, does not count yet. A missing field reads as an empty string and does not match.
        if (fields["flags"] == "slave" && fields["master-link-status"] == "ok") return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the sentinel never saw the replica";
  }

  // Destroyed in reverse order: the sentinel goes first, so it is no longer watching when the
  // replica and the master stop.
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::unique_ptr<RedisSentinel> sentinel_;
};

TEST_F(SentinelTest, FindsTheMasterThroughTheSentinels) {
  Client client(Options());
  ASSERT_TRUE(client.Do(Bg(), {"SET", "k", "v"}));
  // Asks the master directly, which shows that the client was led to this server.
  auto v = master_->Command({"GET", "k"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "v");
}

TEST_F(SentinelTest, UnknownMasterNameFails) {
  ClientOptions o = Options();
  o.master_name = "nobody";
  auto r = Client(o).Ping(Bg());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("redis: look up master \"nobody\": "));
}

TEST_F(SentinelTest, FollowsAFailover) {
  Client client(Options());
  ASSERT_TRUE(client.Do(Bg(), {"SET", "before", "1"}));
  WaitForReplica();

  // Starts a failover while the old master is still running, so the client's existing connection
  // need not break at this point.
  ASSERT_TRUE(sentinel_->Command({"SENTINEL", "FAILOVER", "group"}));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto port = sentinel_->MasterPort();
    ASSERT_TRUE(port);
    if (*port == replica_->Port()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The loop above also ends when its deadline passes, so the outcome has to be asserted
  // separately.
  ASSERT_EQ(*sentinel_->MasterPort(), replica_->Port());

  // Until the old master has been demoted, writes may still land there; once it has, the client must end up
  // on the new master without being rebuilt.
  bool on_new_master = false;
  while (!on_new_master && std::chrono::steady_clock::now() < deadline) {
    // A failure is expected during the switch and only leads to another try. A success is not
    // enough either: if the old master took the write, the key is absent on the new one and the
    // loop goes on.
    auto r = client.Do(Bg(), {"INCR", "after"});
    auto written = replica_->Command({"EXISTS", "after"});
    ASSERT_TRUE(written);
    on_new_master = r && written->integer == 1;
    if (!on_new_master) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(on_new_master);
  // This key was written before the failover, so it can be here only through replication from the
  // old master.
  auto before = replica_->Command({"GET", "before"});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->str, "1");
}

}  // namespace
}  // namespace pillar::redis
