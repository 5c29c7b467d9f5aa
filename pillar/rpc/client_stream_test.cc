// Client streams: pending operations ended by the context or by dropping the stream, many streams whose
// reactions share a few threads, calls started from reactions, and a stream run beside a server call.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/threads_for_test.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"
#include "tests/support/echo_exchange.h"
#include "tests/support/grpc_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transport_test.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kBidi[] = "/echotest.Echo/Bidi";

using testsupport::Transport;

// Answers every request with its number until the client half-closes, holding no thread meanwhile.
class AsyncEcho : public std::enable_shared_from_this<AsyncEcho> {
 public:
  explicit AsyncEcho(ServerStream stream) : stream_(std::move(stream)) {}

  void Next() {
    stream_.RecvAsync(&req_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        self->stream_.Finish(base::Is(r.error(), kEOF) ? base::Result<void>(base::Ok()) : r);
        return;
      }
      EchoResponse resp;
      resp.set_number(self->req_.number());
      self->stream_.SendAsync(resp, [self](base::Result<void> sent) {
        if (!sent) {
          self->stream_.Finish(sent);
          return;
        }
        self->Next();
      });
    });
  }

 private:
  ServerStream stream_;
  EchoRequest req_;
};

std::string ThisThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

void ServeAsyncEcho(Server& server) {
  server.HandleAsync(kBidi, [](ServerStream stream) { std::make_shared<AsyncEcho>(std::move(stream))->Next(); });
}

// Exchanges `count` messages over a client stream with asynchronous operations only, then half-closes and
// waits for the end; `done` gets the outcome. Notes each thread its reactions ran on.
class AsyncExchange : public std::enable_shared_from_this<AsyncExchange> {
 public:
  AsyncExchange(ClientStream stream, int first, int count, std::move_only_function<void(base::Result<void>)> done)
      : stream_(std::move(stream)), next_(first), last_(first + count), done_(std::move(done)) {}

  void Run() {
    if (next_ == last_) {
      (void)stream_.CloseSend();
      stream_.RecvAsync(&resp_, [self = shared_from_this()](base::Result<void> r) {
        self->Saw();
        if (r) return self->Done(base::Fail("a message after the last one"));
        if (!base::Is(r.error(), kEOF)) return self->Done(std::move(r));
        self->Done(base::Ok());
      });
      return;
    }
    EchoRequest req;
    req.set_number(next_);
    stream_.SendAsync(req, [self = shared_from_this()](base::Result<void> sent) {
      self->Saw();
      if (!sent) return self->Done(std::move(sent));
    });
    stream_.RecvAsync(&resp_, [self = shared_from_this()](base::Result<void> r) {
      self->Saw();
      if (!r) return self->Done(std::move(r));
      if (self->resp_.number() != self->next_) {
        return self->Done(base::Fail("got " + std::to_string(self->resp_.number()) + ", want " +
                                     std::to_string(self->next_)));
      }
      ++self->next_;
      self->Run();
    });
  }

  std::set<std::thread::id> threads() {
    std::lock_guard l(mu_);
    return threads_;
  }

 private:
  void Saw() {
    std::lock_guard l(mu_);
    threads_.insert(std::this_thread::get_id());
  }
  void Done(base::Result<void> r) {
    std::lock_guard l(mu_);
    if (done_) std::exchange(done_, nullptr)(std::move(r));
  }

  ClientStream stream_;
  EchoResponse resp_;
  int next_;
  const int last_;
  std::mutex mu_;
  std::move_only_function<void(base::Result<void>)> done_;
  std::set<std::thread::id> threads_;
};

class ClientStreamTest : public testsupport::TransportTest {};

TEST_P(ClientStreamTest, APendingReceiveEndsWithTheContext) {
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [](ServerStream& stream) -> base::Result<void> {
    stream.Context().Wait();
    // The server's copy of the deadline may pass a moment before the client's: the call then ends with the
    // same reason whichever side noticed first, where a success would have been a real answer.
    const base::Error err = stream.Context().Err().value_or(base::kCanceled);
    return std::unexpected(pillar::rpc::NewStatusError(
        base::Is(err, base::kDeadlineExceeded) ? base::StatusCode::kDeadlineExceeded : base::StatusCode::kCanceled,
        err.Text()));
  });
  server.Start();
  ClientConn conn = Conn(server);

  struct Case {
    const char* name;
    bool async;
    bool deadline;
    base::StatusCode want;
  };
  const Case cases[] = {
      {"blocking receive, cancelled", false, false, base::StatusCode::kCanceled},
      {"blocking receive, deadline", false, true, base::StatusCode::kDeadlineExceeded},
      {"asynchronous receive, cancelled", true, false, base::StatusCode::kCanceled},
      {"asynchronous receive, deadline", true, true, base::StatusCode::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 300ms)
                                    : base::WithCancel(base::Context::Background());
    auto stream = conn.NewStream(ctx, kBidi);
    ASSERT_TRUE(stream);
    // The request reaches the server, so the call is under way when the receive starts.
    EchoRequest req;
    ASSERT_TRUE(stream->Send(req));
    std::future<base::Result<void>> got;
    auto resp = std::make_shared<EchoResponse>();
    if (c.async) {
      auto promise = std::make_shared<std::promise<base::Result<void>>>();
      got = promise->get_future();
      stream->RecvAsync(resp.get(), [promise, resp](base::Result<void> r) { promise->set_value(std::move(r)); });
    } else {
      got = base::AsyncForTest([&stream, resp] { return stream->Recv(*resp); });
    }
    if (!c.deadline) {
      EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
      cancel();
    }
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    auto r = got.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.want) << r.error().Text();
    // Everything after the end fails the same way, without blocking.
    auto again = stream->Recv(*resp);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Code(), c.want) << again.error().Text();
    EXPECT_FALSE(stream->Send(req));
    cancel();
  }
}

TEST_P(ClientStreamTest, DroppingAStreamWithOperationsPendingEndsThemAndFreesIt) {
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [](ServerStream& stream) -> base::Result<void> {
    // Never reads: the client's writes stay queued behind flow control.
    stream.Context().Wait();
    return base::Ok();
  });
  server.Start();

  // The call's hooks live as long as the stream's state: the sentinel they hold goes when it does.
  auto freed = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<grpc::StatusCode>>();
  ClientOptions options;
  options.middleware.push_back([freed, finished](ClientCall& call) -> base::Result<void> {
    std::shared_ptr<void> sentinel(nullptr, [freed](void*) { freed->set_value(); });
    call.AddRecvHook([sentinel](const google::protobuf::Message&) { return base::Ok(); });
    call.AddFinishHook([finished](const grpc::Status& status) { finished->set_value(status.error_code()); });
    return base::Ok();
  });
  ClientConn conn = Conn(server, std::move(options));

  struct Outcomes {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<bool> received{false};
    std::atomic<bool> header{false};
  };
  auto outcomes = std::make_shared<Outcomes>();
  {
    auto stream = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream);
    auto resp = std::make_shared<EchoResponse>();
    ++outcomes->started;
    stream->RecvAsync(resp.get(), [outcomes, resp](base::Result<void> r) {
      outcomes->received = r.has_value();
      ++outcomes->ended;
    });
    ++outcomes->started;
    stream->HeaderAsync([outcomes](base::Result<Metadata> h) {
      outcomes->header = h.has_value() && !h->empty();
      ++outcomes->ended;
    });
    EchoRequest req;
    req.set_text(std::string(64 * 1024, 'q'));
    // Until the send queue is full, and then a wait for room.
    for (int i = 0; i < 4000; ++i) {
      auto refused = std::make_shared<std::atomic<bool>>(false);
      ++outcomes->started;
      stream->SendAsync(req, [outcomes, refused](base::Result<void> r) {
        if (!r && r.error().Code() == base::StatusCode::kResourceExhausted) *refused = true;
        ++outcomes->ended;
      });
      if (refused->load()) break;
    }
    ++outcomes->started;
    stream->WhenSendable([outcomes](base::Result<void>) { ++outcomes->ended; });
  }
  auto freed_fut = freed->get_future();
  ASSERT_EQ(freed_fut.wait_for(30s), std::future_status::ready);
  auto finished_fut = finished->get_future();
  ASSERT_EQ(finished_fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(finished_fut.get(), grpc::StatusCode::CANCELLED);
  // Every callback ran before the state went (room may have come before the drop); the receive and the
  // header wait saw nothing but the end.
  EXPECT_EQ(outcomes->ended.load(), outcomes->started.load());
  EXPECT_FALSE(outcomes->received.load());
  EXPECT_FALSE(outcomes->header.load());
}

TEST_P(ClientStreamTest, ManyConcurrentStreamsShareAFewThreads) {
  constexpr int kStreams = 200;
  constexpr int kMessages = 20;
  testsupport::GrpcTestServer server;
  ServeAsyncEcho(server.server());
  server.Start();
  ClientConn conn = Conn(server);

  std::vector<std::shared_ptr<AsyncExchange>> exchanges;
  std::vector<std::future<base::Result<void>>> results;
  // Every stream is open before any exchange starts: all of them are in flight together.
  std::vector<ClientStream> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto stream = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream);
    streams.push_back(std::move(*stream));
  }
  for (int i = 0; i < kStreams; ++i) {
    auto promise = std::make_shared<std::promise<base::Result<void>>>();
    results.push_back(promise->get_future());
    exchanges.push_back(std::make_shared<AsyncExchange>(
        std::move(streams[i]), i * 1000, kMessages, [promise](base::Result<void> r) { promise->set_value(std::move(r)); }));
  }
  for (auto& e : exchanges) e->Run();
  std::set<std::thread::id> threads;
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(results[i].wait_for(60s), std::future_status::ready) << i;
    auto r = results[i].get();
    EXPECT_TRUE(r) << i << ": " << r.error().Text();
    auto t = exchanges[i]->threads();
    threads.insert(t.begin(), t.end());
  }
  // The reactions of all streams ran on a few threads, not one per stream.
  EXPECT_LT(threads.size(), size_t{kStreams / 10}) << threads.size();
}

TEST_P(ClientStreamTest, ACallStartedFromAReactionCompletes) {
  constexpr int kDepth = 5;
  testsupport::GrpcTestServer server;
  ServeAsyncEcho(server.server());
  server.Start();
  ClientConn conn = Conn(server);

  // Each exchange opens the next one from its first reply's reaction and ends once that one ended.
  struct Chain : std::enable_shared_from_this<Chain> {
    explicit Chain(ClientConn c) : conn(std::move(c)) {}
    ClientConn conn;
    std::promise<base::Result<void>> done;

    void Open(int level, std::move_only_function<void(base::Result<void>)> finished) {
      auto stream = conn.NewStream(base::Context::Background(), kBidi);
      if (!stream) return finished(std::unexpected(stream.error()));
      auto resp = std::make_shared<EchoResponse>();
      auto shared = std::make_shared<ClientStream>(std::move(*stream));
      EchoRequest req;
      req.set_number(level);
      shared->SendAsync(req, [](base::Result<void>) {});
      shared->RecvAsync(resp.get(), [self = shared_from_this(), shared, resp, level,
                                     finished = std::move(finished)](base::Result<void> r) mutable {
        if (!r) return finished(std::move(r));
        if (resp->number() != level) return finished(base::Fail("wrong reply at level " + std::to_string(level)));
        (void)shared->CloseSend();
        auto after_next = [shared, resp, finished = std::move(finished)](base::Result<void> next) mutable {
          if (!next) return finished(std::move(next));
          // The outer call ends only now, from the inner call's reaction.
          shared->RecvAsync(resp.get(), [shared, resp, finished = std::move(finished)](base::Result<void> end) mutable {
            if (end) return finished(base::Fail("a message after the last one"));
            finished(base::Is(end.error(), kEOF) ? base::Result<void>(base::Ok()) : end);
          });
        };
        if (level + 1 == kDepth) return after_next(base::Ok());
        self->Open(level + 1, std::move(after_next));
      });
    }
  };
  auto chain = std::make_shared<Chain>(conn);
  auto fut = chain->done.get_future();
  chain->Open(0, [chain](base::Result<void> r) { chain->done.set_value(std::move(r)); });
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_TRUE(r) << r.error().Text();
}

// A stream whose metadata waits for its first message: the server sees the call, with its metadata, once the
// client sends, or once it half-closes without sending; one dropped before either ends without hanging.
TEST_P(ClientStreamTest, MetadataWithTheFirstMessageStartsTheCallWhenTheClientSendsOrHalfCloses) {
  testsupport::GrpcTestServer server;
  std::atomic<int> calls = 0;
  server.server().Handle(kBidi, [&calls](ServerStream& stream) -> base::Result<void> {
    ++calls;
    const Metadata* md = IncomingMetadata(stream.Context());
    const bool tagged = md != nullptr && md->Get("x-test-tag") == std::vector<std::string>{"corked"};
    EchoRequest req;
    while (stream.Recv(req)) {
      EchoResponse resp;
      resp.set_number(req.number());
      resp.set_text(tagged ? "tagged" : "untagged");
      if (auto sent = stream.Send(resp); !sent) return sent;
    }
    return base::Ok();
  });
  server.Start();
  ClientConn conn = Conn(server);
  Metadata md;
  md.Set("x-test-tag", {"corked"});
  const base::Context ctx = WithOutgoingMetadata(base::Context::Background(), md);
  const CallOptions corked{.metadata_with_first_message = true};

  {
    auto stream = conn.NewStream(ctx, kBidi, corked);
    ASSERT_TRUE(stream) << stream.error().Text();
    for (int i = 1; i <= 3; ++i) {
      auto resp = testsupport::ExchangeNumber(*stream, i);
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->number(), i);
      EXPECT_EQ(resp->text(), "tagged");
    }
    ASSERT_TRUE(stream->CloseSend());
    EchoResponse resp;
    auto end = stream->Recv(resp);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), kEOF)) << end.error().Text();
  }
  {
    auto stream = conn.NewStream(ctx, kBidi, corked);
    ASSERT_TRUE(stream) << stream.error().Text();
    ASSERT_TRUE(stream->CloseSend());
    EchoResponse resp;
    auto end = stream->Recv(resp);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), kEOF)) << end.error().Text();
  }
  EXPECT_EQ(calls.load(), 2);
  {
    auto [cancel_ctx, cancel] = base::WithCancel(ctx);
    auto stream = conn.NewStream(cancel_ctx, kBidi, corked);
    ASSERT_TRUE(stream) << stream.error().Text();
    auto pending = std::async(std::launch::async, [&] {
      EchoResponse resp;
      return stream->Recv(resp);
    });
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    cancel();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto end = pending.get();
    ASSERT_FALSE(end);
    EXPECT_EQ(StatusCodeOf(end.error()), base::StatusCode::kCanceled) << end.error().Text();
  }
}

// Over the network, a stream beside a server call completes on that call's poller. In process it completes on
// the thread that caused the completion, beside or not: here the back end's thread that wrote the answer.
TEST_P(ClientStreamTest, AStreamBesideAServerCallRunsOnThatCallsPollerUntilTheServerStops) {
  testsupport::GrpcTestServer back;
  std::promise<std::thread::id> back_wrote;
  std::string back_thread;
  back.server().HandleAsync(kBidi, [&back_wrote, &back_thread](ServerStream stream) {
    auto in = std::make_shared<ServerStream>(std::move(stream));
    auto req = std::make_shared<EchoRequest>();
    in->RecvAsync(req.get(), [in, req, &back_wrote, &back_thread](base::Result<void> r) {
      if (!r) return in->Finish(r);
      EchoResponse resp;
      resp.set_number(req->number());
      back_thread = ThisThreadName();
      back_wrote.set_value(std::this_thread::get_id());
      // Open until the client's end.
      in->SendAsync(resp, [in, req](base::Result<void>) { in->RecvAsync(req.get(), [in](base::Result<void>) {}); });
    });
  });
  back.Start();
  ClientConn to_back = Conn(back);

  // The front passes one request on to the back end and its answer back, then holds both calls open.
  struct Seen {
    std::promise<std::thread::id> answer;
    std::promise<std::thread::id> answer_sent;
    std::promise<base::Result<void>> out_end;
    std::string answer_thread;
  };
  auto seen = std::make_shared<Seen>();
  testsupport::GrpcTestServer front;
  front.server().HandleAsync(kBidi, [&to_back, seen](ServerStream in) {
    auto out = to_back.NewStream(in.Context(), kBidi, {.beside = &in});
    if (!out) return in.Finish(base::Result<void>(std::unexpected(out.error())));
    auto shared_in = std::make_shared<ServerStream>(std::move(in));
    auto shared_out = std::make_shared<ClientStream>(std::move(*out));
    auto req = std::make_shared<EchoRequest>();
    auto resp = std::make_shared<EchoResponse>();
    shared_in->RecvAsync(req.get(), [=](base::Result<void> r) {
      if (!r) return shared_in->Finish(r);
      shared_out->SendAsync(*req, [](base::Result<void>) {});
      shared_out->RecvAsync(resp.get(), [=](base::Result<void> got) {
        seen->answer.set_value(std::this_thread::get_id());
        seen->answer_thread = ThisThreadName();
        if (!got) return shared_in->Finish(got);
        // The completion of a write on the incoming call runs on the poller of that call's queue.
        shared_in->SendAsync(*resp, [seen](base::Result<void>) { seen->answer_sent.set_value(std::this_thread::get_id()); });
        // Held until the front's call ends, which ends this one with it.
        shared_out->RecvAsync(resp.get(), [=](base::Result<void> end) { seen->out_end.set_value(std::move(end)); });
      });
    });
  });
  front.Start();

  ClientConn conn = Conn(front);
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  auto resp = testsupport::ExchangeNumber(*stream, 7);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->number(), 7);
  auto answer = seen->answer.get_future();
  auto answer_sent = seen->answer_sent.get_future();
  ASSERT_EQ(answer_sent.wait_for(30s), std::future_status::ready);
  if (GetParam() != Transport::kTcp) {
    const std::thread::id writer = back_wrote.get_future().get();
    if (back_thread == "rpc-poller") {
      // The answer went on from the poller that wrote it, without waking another thread.
      EXPECT_EQ(answer.get(), writer);
    } else {
      // Written from a thread that may hold locks of its own (a handler's receive that found its message
      // waiting): the answer goes on from the process's completion thread instead.
      EXPECT_EQ(seen->answer_thread, "rpc-completions");
    }
  } else {
    // The outgoing call's completion ran on the thread that serves the incoming call, not on another one.
    EXPECT_EQ(answer.get(), answer_sent.get());
  }

  // The front stops while both calls are open: its stop ends the incoming call, and the outgoing one with it,
  // before the queue they share goes.
  auto stopped = base::AsyncForTest([&front] {
    front.Stop();
    return base::Ok();
  });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  auto out_end = seen->out_end.get_future();
  ASSERT_EQ(out_end.wait_for(0s), std::future_status::ready);
  auto end = out_end.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Code(), base::StatusCode::kCanceled) << end.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientStreamTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess, Transport::kInProcessInline));

// A dialled connection that cannot be made fails the wait promptly with Unavailable, where a call would only
// learn it at its first receive.
TEST(WaitForConnectionTest, ReadyOrUnavailable) {
  testsupport::GrpcTestServer server;
  server.Start();
  EXPECT_TRUE(server.TcpConn().WaitForConnection(base::Context::Background()));

  testsupport::TempDir dir;
  ClientConn missing = Dial("unix:" + dir.Join("missing.sock"), {}, {});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto r = missing.WaitForConnection(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusCodeOf(r.error()), base::StatusCode::kUnavailable) << r.error().Text();
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace pillar::rpc
