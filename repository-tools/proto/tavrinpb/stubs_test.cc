// The generated client stubs and server handlers over a real in-process gRPC connection: the full method
// names and bytes the stubs put on the wire for each streaming kind, and status errors passed unchanged.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "commit.grpc.pb.h"
#include "hook.grpc.pb.h"
#include "repository-service.grpc.pb.h"
#include "smarthttp.grpc.pb.h"

namespace {

using namespace std::string_literals;

// Joins the slices of a raw message, which may arrive in several pieces. Lengths are passed
// explicitly, so zero bytes are kept. If the dump fails the result is an empty string, which looks
// the same as an empty message.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A server that accepts any method, records the raw requests of each call, and answers with raw
// responses chosen per method. It stands in for the storage service so that the tests see exactly what
// the stubs send.
class RecordingServer {
 public:
  // One finished request side: the full method name and each request's bytes in order of arrival.
  struct Call {
    std::string method;
    std::vector<std::string> requests;
  };
  // status defaults to OK, so a method without a chosen reply ends successfully with no responses.
  struct Reply {
    std::vector<std::string> responses;
    grpc::Status status;
  };

  // No listening port is added; clients reach the server through the in-process channel. The
  // builder keeps a pointer to service_, which must therefore outlive the server.
  RecordingServer() {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Shutdown waits for calls in progress to finish, so no reactor is left using service_ when the
  // members are destroyed.
  ~RecordingServer() { server_->Shutdown(); }

  std::shared_ptr<grpc::Channel> Channel() { return server_->InProcessChannel(grpc::ChannelArguments()); }

  // The key is the full path, such as "/tavrin.HookService/PreReceiveHook". Set the reply before
  // making the call: a reactor copies it when the client stops sending, and a later change does
  // not reach that call. A second reply for the same method replaces the first.
  void SetReply(const std::string& method, Reply reply) {
    base::MutexLock lock(&service_.mu);
    service_.replies[method] = std::move(reply);
  }

  // Calls whose requests have all arrived, in the order they ended their sending side.
  std::vector<Call> Calls() {
    // A call is recorded before its first response or status goes out, so once the client has seen
    // the call finish, its record is here. The list is returned as a copy, since gRPC threads may
    // still append to the original.
    base::MutexLock lock(&service_.mu);
    return service_.calls;
  }

 private:
  struct Service : grpc::CallbackGenericService {
    // Guards both the replies and the records, which the test thread and gRPC's callback threads
    // share.
    base::Mutex mu;
    std::map<std::string, Reply> replies ABSL_GUARDED_BY(mu);
    std::vector<Call> calls ABSL_GUARDED_BY(mu);

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      // A new reactor serves each call. Nobody else owns it; it deletes itself in OnDone.
      return new Reactor(this, ctx->method());
    }
  };

  // Reads every request, then writes the chosen responses one at a time and finishes. Reactions only
  // record and start the next operation.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(Service* service, std::string method) : service_(service) {
      call_.method = std::move(method);
      // Reading may be started here, before gRPC has bound the reactor to the call; the library
      // holds the operation back until then. The method name is stored first so that reactions
      // find it in place.
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      // Just one read may be pending at a time, so the bytes are copied out before in_ is reused
      // for the next request. A read that fails means that no more requests will come, usually
      // because the client ended its side.
      if (ok) {
        call_.requests.push_back(ToString(in_));
        StartRead(&in_);
        return;
      }
      {
        // The lock covers recording and the lookup alone; it is released before WriteNext starts a
        // gRPC operation.
        base::MutexLock lock(&service_->mu);
        service_->calls.push_back(call_);
        auto it = service_->replies.find(call_.method);
        if (it != service_->replies.end()) reply_ = it->second;
      }
      WriteNext();
    }

    void OnWriteDone(bool ok) override {
      // A failed write means the stream is broken. Finish must still be called, or OnDone would
      // not run and the reactor would leak.
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        return;
      }
      WriteNext();
    }

    // The last reaction of a call; gRPC does not touch the reactor after this.
    void OnDone() override { delete this; }

   private:
    // Sends one response and leaves the next to OnWriteDone, as two writes may not overlap. With
    // two responses it runs three times: next_ goes 0, 1, 2, and at 2 it sends the status instead.
    // With none it finishes at once.
    void WriteNext() {
      if (next_ == reply_.responses.size()) {
        Finish(reply_.status);
        return;
      }
      grpc::Slice slice(reply_.responses[next_++]);
      // The buffer is a member because it must stay alive until OnWriteDone; the local slice may
      // go, since the buffer holds its own reference to the data.
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }

    Service* service_;
    Call call_;
    Reply reply_;
    size_t next_ = 0;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
  };

  Service service_;
  // Declared after service_ so that it is destroyed first.
  std::unique_ptr<grpc::Server> server_;
};

// The encoding of Repo(): 12 07 "default" takes nine bytes and 1a 05 "a.git" seven. The total of
// 16 is the 10 in the "\x0a\x10" that the tests put in front, so a change to either string must
// also change those lengths.
const std::string kRepoWire = "\x12\x07" "default" "\x1a\x05" "a.git"s;

// Must stay in step with kRepoWire, which spells out the same values by hand.
tavrin::Repository Repo() {
  tavrin::Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path("a.git");
  return repo;
}

// Each test gets a fresh server, so its list of calls starts empty. channel_ is initialised from
// server_ and has to be declared after it.
class StubsTest : public ::testing::Test {
 protected:
  RecordingServer server_;
  std::shared_ptr<grpc::Channel> channel_ = server_.Channel();
};

TEST_F(StubsTest, UnaryCallUsesTheFullMethodName) {
  // The reply 08 01 is field 1 set to true, read below through exists().
  server_.SetReply("/tavrin.RepositoryService/RepositoryExists", {{"\x08\x01"s}, grpc::Status::OK});
  auto stub = tavrin::RepositoryService::NewStub(channel_);
  tavrin::RepositoryExistsRequest request;
  *request.mutable_repository() = Repo();
  tavrin::RepositoryExistsResponse response;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub->RepositoryExists(&ctx, request, &response).ok());
  EXPECT_TRUE(response.exists());

  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tavrin.RepositoryService/RepositoryExists");
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{"\x0a\x10"s + kRepoWire});
}

TEST_F(StubsTest, ServerStreamPiecesJoinIntoOneContent) {
  // Piece boundaries carry no meaning, and an empty piece is still one response.
  server_.SetReply("/tavrin.SmartHTTPService/InfoRefsUploadPack",
                   {{"\x0a\x03" "abc"s, ""s, "\x0a\x02" "de"s}, grpc::Status::OK});
  auto stub = tavrin::SmartHTTPService::NewStub(channel_);
  tavrin::InfoRefsRequest request;
  *request.mutable_repository() = Repo();
  grpc::ClientContext ctx;
  auto reader = stub->InfoRefsUploadPack(&ctx, request);
  std::string content;
  int responses = 0;
  // Read returns false when the stream ends, whether it succeeded or not, so Finish below is what
  // tells the two apart. The replies "abc", "" and "de" give three responses and five characters.
  for (tavrin::InfoRefsResponse response; reader->Read(&response); ++responses) content += response.data();
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(responses, 3);
  EXPECT_EQ(content, "abcde");

  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tavrin.SmartHTTPService/InfoRefsUploadPack");
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{"\x0a\x10"s + kRepoWire});
}

TEST_F(StubsTest, TreeEntryDescribesTheObjectInTheFirstMessage) {
  // BLOB, oid "1a", size 3, data "ab"; then the rest of the content.
  server_.SetReply("/tavrin.CommitService/TreeEntry",
                   {{"\x08\x01\x12\x02" "1a" "\x18\x03\x2a\x02" "ab"s, "\x2a\x01" "c"s}, grpc::Status::OK});
  auto stub = tavrin::CommitService::NewStub(channel_);
  tavrin::TreeEntryRequest request;
  request.set_revision("main");
  request.set_path("config.yaml");
  // Sent as 28 80 08: field 5, then 1024 as a varint, which is 8 shifted left by seven bits.
  request.set_max_size(1024);
  grpc::ClientContext ctx;
  auto reader = stub->TreeEntry(&ctx, request);
  tavrin::TreeEntryResponse first;
  ASSERT_TRUE(reader->Read(&first));
  std::string content = first.data();
  // Later messages go into a separate variable because each Read replaces the whole message;
  // reusing first would wipe the type, oid and size that just the first one carries.
  for (tavrin::TreeEntryResponse next; reader->Read(&next);) content += next.data();
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(first.type(), tavrin::TreeEntryResponse::BLOB);
  EXPECT_EQ(first.oid(), "1a");
  EXPECT_EQ(first.size(), 3);
  EXPECT_EQ(content, "abc");

  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tavrin.CommitService/TreeEntry");
  // Without a repository, field 1 is not sent.
  EXPECT_EQ(calls[0].requests,
            std::vector<std::string>{"\x12\x04" "main" "\x1a\x0b" "config.yaml" "\x28\x80\x08"s});
}

TEST_F(StubsTest, ClientStreamSendsEveryChunkThenReceivesOneResponse) {
  // The one empty string is a single response with default values, which a client-streaming call
  // needs in order to succeed. An empty list would mean no response at all.
  server_.SetReply("/tavrin.RepositoryService/CreateRepositoryFromBundle", {{""s}, grpc::Status::OK});
  auto stub = tavrin::RepositoryService::NewStub(channel_);
  grpc::ClientContext ctx;
  tavrin::CreateRepositoryFromBundleResponse response;
  // The stub keeps a pointer to response and fills it by the time Finish returns, so it must
  // outlive the writer.
  auto writer = stub->CreateRepositoryFromBundle(&ctx, &response);
  tavrin::CreateRepositoryFromBundleRequest first;
  *first.mutable_repository() = Repo();
  first.set_data("x");
  ASSERT_TRUE(writer->Write(first));
  // Holds data alone: the repository is named in the first message and not repeated.
  tavrin::CreateRepositoryFromBundleRequest later;
  later.set_data("yz");
  ASSERT_TRUE(writer->Write(later));
  // Ends the request side. The recording server answers after that, so without this call Finish
  // would wait for a reply that does not come.
  ASSERT_TRUE(writer->WritesDone());
  ASSERT_TRUE(writer->Finish().ok());

  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tavrin.RepositoryService/CreateRepositoryFromBundle");
  // The two writes arrive as two requests, not merged: the first carries the repository and 12 01
  // "x", the second just 12 02 "yz".
  EXPECT_EQ(calls[0].requests,
            (std::vector<std::string>{"\x0a\x10"s + kRepoWire + "\x12\x01x"s, "\x12\x02yz"s}));
}

TEST_F(StubsTest, BidirectionalHookKeepsTheLastExitStatus) {
  // stdout "o", exit 1; stderr "e"; exit 0.
  server_.SetReply("/tavrin.HookService/PreReceiveHook",
                   {{"\x0a\x01o\x1a\x02\x08\x01"s, "\x12\x01" "e"s, "\x1a\x00"s}, grpc::Status::OK});
  auto stub = tavrin::HookService::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->PreReceiveHook(&ctx);
  tavrin::PreReceiveHookRequest first;
  *first.mutable_repository() = Repo();
  // Expected below as field 2 with twelve bytes (12 0c), while the push option is field 5 with
  // seven (2a 07) and stdin field 4 with twelve (22 0c), newline included.
  first.add_environment_variables("VN_ID=user-1");
  first.add_git_push_options("ci.skip");
  ASSERT_TRUE(stream->Write(first));
  tavrin::PreReceiveHookRequest input;
  input.set_stdin("old new ref\n");
  ASSERT_TRUE(stream->Write(input));
  // Must come before the read loop here, because the recording server sends nothing until the
  // client has stopped sending.
  ASSERT_TRUE(stream->WritesDone());
  std::string out, err;
  int exit_status = 0;
  for (tavrin::PreReceiveHookResponse response; stream->Read(&response);) {
    out += response.stdout();
    err += response.stderr();
    // The presence check matters for the message that carries just stderr, whose absent status
    // would read as 0. The third message has an empty but present status, so its 0 replaces the
    // earlier 1.
    if (response.has_exit_status()) exit_status = response.exit_status().value();
  }
  ASSERT_TRUE(stream->Finish().ok());
  EXPECT_EQ(out, "o");
  EXPECT_EQ(err, "e");
  EXPECT_EQ(exit_status, 0);

  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tavrin.HookService/PreReceiveHook");
  EXPECT_EQ(calls[0].requests,
            (std::vector<std::string>{"\x0a\x10"s + kRepoWire + "\x12\x0cVN_ID=user-1\x2a\x07" "ci.skip"s,
                                      "\x22\x0cold new ref\n"s}));
}

TEST_F(StubsTest, StatusErrorsReachTheCallerUnchanged) {
  // No responses and an error status: the call fails, and both code and message must come through
  // as they were set.
  server_.SetReply("/tavrin.RepositoryService/HasLocalBranches",
                   {{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "repository not found")});
  auto stub = tavrin::RepositoryService::NewStub(channel_);
  tavrin::HasLocalBranchesRequest request;
  tavrin::HasLocalBranchesResponse response;
  grpc::ClientContext ctx;
  grpc::Status status = stub->HasLocalBranches(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "repository not found");

  // A stream with no response ends at once, with the server's status.
  server_.SetReply("/tavrin.RepositoryService/GetSnapshot",
                   {{}, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "busy")});
  // A ClientContext serves one call and cannot be reused, hence a second one for the stream.
  grpc::ClientContext stream_ctx;
  auto reader = stub->GetSnapshot(&stream_ctx, tavrin::GetSnapshotRequest());
  tavrin::GetSnapshotResponse chunk;
  // The failed Read says just that nothing more will come; the reason is in the status from
  // Finish.
  EXPECT_FALSE(reader->Read(&chunk));
  grpc::Status stream_status = reader->Finish();
  EXPECT_EQ(stream_status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(stream_status.error_message(), "busy");
}

// The generated server side: a handler of a server-streaming RPC gets the one request and streams back.
class InfoAttributesService final : public tavrin::RepositoryService::Service {
 public:
  grpc::Status GetInfoAttributes(grpc::ServerContext*, const tavrin::GetInfoAttributesRequest* request,
                                 grpc::ServerWriter<tavrin::GetInfoAttributesResponse>* writer) override {
    // An absent repository reads as default values, so this covers a request without a repository
    // as well as one with an empty path. It returns before any write, so the client sees a status
    // and no responses.
    if (request->repository().relative_path().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty relative path");
    }
    for (const char* piece : {"*.png ", "binary\n"}) {
      tavrin::GetInfoAttributesResponse response;
      response.set_attributes(piece);
      // Write returns false once the stream is broken, for instance after the client cancelled,
      // and further pieces would be pointless.
      if (!writer->Write(response)) break;
    }
    return grpc::Status::OK;
  }
};

// Covers the server half of the generated code, with a real handler in place of raw bytes. The
// service is declared before the server and so outlives it, as registration keeps just a pointer.
TEST(GeneratedServiceTest, ServerStreamHandlerAnswersThroughTheStub) {
  InfoAttributesService service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto stub = tavrin::RepositoryService::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  tavrin::GetInfoAttributesRequest request;
  *request.mutable_repository() = Repo();
  grpc::ClientContext ctx;
  auto reader = stub->GetInfoAttributes(&ctx, request);
  std::string attributes;
  for (tavrin::GetInfoAttributesResponse response; reader->Read(&response);) attributes += response.attributes();
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(attributes, "*.png binary\n");

  grpc::ClientContext bad_ctx;
  // The default request names no repository, which takes the handler's early return.
  auto bad = stub->GetInfoAttributes(&bad_ctx, tavrin::GetInfoAttributesRequest());
  tavrin::GetInfoAttributesResponse unused;
  EXPECT_FALSE(bad->Read(&unused));
  grpc::Status status = bad->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "empty relative path");

  // An RPC the service does not implement answers Unimplemented.
  grpc::ClientContext other_ctx;
  tavrin::RepositoryExistsResponse exists;
  // The handler class overrides one method; the others keep the generated base's default answer.
  // exists is there because the stub needs a place for a response.
  EXPECT_EQ(stub->RepositoryExists(&other_ctx, tavrin::RepositoryExistsRequest(), &exists).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  server->Shutdown();
}

}  // namespace
