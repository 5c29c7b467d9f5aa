// Descriptors of the schema files whose services no program of ours calls: RPC order and operations,
// declaration orders that fix index paths, the request annotations, reserved and free field numbers, and
// the spellings the peers use.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lint.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using tavrin::OperationMsg;

// The generated pool holds the descriptors that compiled .proto code registers when it is linked
// into the binary. Of the schemas, lint.pb.h alone is included here, for its annotation
// extensions. The others are looked up by name at run time, so their generated code has to be
// linked into the test, or the lookups below return null.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// The names must match those the schemas were registered under, here without a directory. The
// scans for annotations, nested types, field order, reserved numbers and deprecation cover these
// files and nothing else. kLayouts repeats the same fifteen names, so a new schema file needs an
// entry in both tables.
const char* const kFileNames[] = {
    "blob.proto",      "cleanup.proto",    "conflicts.proto", "diff.proto",   "internal.proto",
    "namespace.proto", "objectpool.proto", "operations.proto", "steerman.proto", "ref.proto",
    "remote.proto",    "server.proto",     "ssh.proto",        "transaction.proto", "wiki.proto",
};

// Visits a message before the messages nested in it, to any depth, so fn sees
// DatalossCheckResponse, then its Repository, then Repository.Storage. A map field would add a
// visit too, because protobuf represents its entries as a synthesized nested message.
template <typename Fn>
void ForEachMessage(const Descriptor* m, const Fn& fn) {
  fn(m);
  for (int i = 0; i < m->nested_type_count(); ++i) ForEachMessage(m->nested_type(i), fn);
}

// Runs fn over top-level and nested messages of the files in kFileNames, in table order and,
// within a file, in declaration order. Tests pass a lambda that collects into local sets or
// counters and compare the result afterwards, so one walk checks what is present as well as what
// must be absent.
template <typename Fn>
void ForEachMessageOfTheseFiles(const Fn& fn) {
  for (const char* name : kFileNames) {
    const FileDescriptor* f = Pool().FindFileByName(name);
    // ASSERT_NE leaves just this function, and needs its void return type to do so. After a
    // missing file the calling test goes on and compares whatever was collected up to then, so the
    // failure that names the file is the one to read first; the mismatches after it may follow
    // from it.
    ASSERT_NE(f, nullptr) << name;
    for (int i = 0; i < f->message_type_count(); ++i) ForEachMessage(f->message_type(i), fn);
  }
}

// The four combinations of a method's client_streaming and server_streaming flags, which KindOf
// folds into one value.
enum class Kind { kUnary, kServerStream, kClientStream, kBidi };
// Joins two parts of the op_type annotation, operation and scope, into one value. kMutator and
// kAccessor stand for any scope other than STORAGE, and kNone for a method that carries no
// annotation.
enum class Op { kNone, kMutator, kAccessor, kStorageMutator, kStorageAccessor };

// One expected RPC. The views point at string literals, so they stay valid for the whole run. The
// name also yields the expected request and response types and, in AnnotatedRequestFields, the
// field that should be marked as the target.
struct Rpc {
  std::string_view service;
  std::string_view name;
  Kind kind;
  Op op;
};

// Short names that keep a row of kRpcs on one line. The order of rows within a service is
// significant, since row i is compared with method i of the descriptor.
constexpr Kind U = Kind::kUnary, SS = Kind::kServerStream, CS = Kind::kClientStream, BI = Kind::kBidi;
constexpr Op M = Op::kMutator, A = Op::kAccessor, SM = Op::kStorageMutator, SA = Op::kStorageAccessor,
             NONE = Op::kNone;

// Every RPC of these services, per service in declaration order.
const Rpc kRpcs[] = {
    {"BlobService", "GetBlob", SS, A},
    {"BlobService", "GetBlobs", SS, A},
    {"BlobService", "GetLFSPointers", SS, A},
    {"BlobService", "ListLFSPointers", SS, A},
    {"BlobService", "ListAllLFSPointers", SS, A},
    {"CleanupService", "ApplyBfgObjectMapStream", BI, M},
    {"ConflictsService", "ListConflictFiles", SS, A},
    {"ConflictsService", "ResolveConflicts", CS, M},
    {"DiffService", "CommitDiff", SS, A},
    {"DiffService", "CommitDelta", SS, A},
    {"DiffService", "RawDiff", SS, A},
    {"DiffService", "RawPatch", SS, A},
    {"DiffService", "DiffStats", SS, A},
    {"DiffService", "FindChangedPaths", SS, A},
    {"InternalTavrin", "WalkRepos", SS, SA},
    {"NamespaceService", "AddNamespace", U, SM},
    {"NamespaceService", "RemoveNamespace", U, SM},
    {"NamespaceService", "RenameNamespace", U, SM},
    {"NamespaceService", "NamespaceExists", U, SA},
    {"ObjectPoolService", "CreateObjectPool", U, M},
    {"ObjectPoolService", "DeleteObjectPool", U, M},
    {"ObjectPoolService", "LinkRepositoryToObjectPool", U, M},
    {"ObjectPoolService", "UnlinkRepositoryFromObjectPool", U, M},
    {"ObjectPoolService", "ReduplicateRepository", U, M},
    {"ObjectPoolService", "DisconnectGitAlternates", U, M},
    {"ObjectPoolService", "FetchIntoObjectPool", U, M},
    {"ObjectPoolService", "GetObjectPool", U, A},
    {"OperationService", "UserCreateBranch", U, M},
    {"OperationService", "UserUpdateBranch", U, M},
    {"OperationService", "UserDeleteBranch", U, M},
    {"OperationService", "UserCreateTag", U, M},
    {"OperationService", "UserDeleteTag", U, M},
    {"OperationService", "UserMergeToRef", U, M},
    {"OperationService", "UserMergeBranch", BI, M},
    {"OperationService", "UserFFBranch", U, M},
    {"OperationService", "UserCherryPick", U, M},
    {"OperationService", "UserCommitFiles", CS, M},
    {"OperationService", "UserRebaseConfirmable", BI, M},
    {"OperationService", "UserRevert", U, M},
    {"OperationService", "UserSquash", U, M},
    {"OperationService", "UserApplyPatch", CS, M},
    {"OperationService", "UserUpdateSubmodule", U, M},
    {"SteermanInfoService", "RepositoryReplicas", U, NONE},
    {"SteermanInfoService", "ConsistencyCheck", SS, NONE},
    {"SteermanInfoService", "DatalossCheck", U, NONE},
    {"SteermanInfoService", "SetAuthoritativeStorage", U, NONE},
    {"SteermanInfoService", "SetReplicationFactor", U, NONE},
    {"RefService", "FindDefaultBranchName", U, A},
    {"RefService", "FindAllBranchNames", SS, A},
    {"RefService", "FindAllTagNames", SS, A},
    {"RefService", "FindRefName", U, A},
    {"RefService", "FindLocalBranches", SS, A},
    {"RefService", "FindAllBranches", SS, A},
    {"RefService", "FindAllTags", SS, A},
    {"RefService", "FindTag", U, A},
    {"RefService", "FindAllRemoteBranches", SS, A},
    {"RefService", "RefExists", U, A},
    {"RefService", "FindBranch", U, A},
    {"RefService", "DeleteRefs", U, M},
    {"RefService", "ListBranchNamesContainingCommit", SS, A},
    {"RefService", "ListTagNamesContainingCommit", SS, A},
    {"RefService", "GetTagMessages", SS, A},
    {"RefService", "ListNewCommits", SS, A},
    {"RefService", "ListNewBlobs", SS, A},
    {"RefService", "PackRefs", U, M},
    {"RemoteService", "AddRemote", U, M},
    {"RemoteService", "FetchInternalRemote", U, M},
    {"RemoteService", "RemoveRemote", U, M},
    {"RemoteService", "UpdateRemoteMirror", CS, A},
    {"RemoteService", "FindRemoteRepository", U, SA},
    {"RemoteService", "FindRemoteRootRef", U, A},
    {"ServerService", "ServerInfo", U, NONE},
    {"ServerService", "DiskStatistics", U, NONE},
    {"SSHService", "SSHUploadPack", BI, A},
    {"SSHService", "SSHReceivePack", BI, M},
    {"SSHService", "SSHUploadArchive", BI, A},
    {"RefTransaction", "VoteTransaction", U, M},
    {"RefTransaction", "StopTransaction", U, M},
    {"WikiService", "WikiGetPageVersions", SS, A},
    {"WikiService", "WikiWritePage", CS, M},
    {"WikiService", "WikiUpdatePage", CS, M},
    {"WikiService", "WikiDeletePage", U, M},
    {"WikiService", "WikiFindPage", SS, A},
    {"WikiService", "WikiGetAllPages", SS, A},
    {"WikiService", "WikiListPages", SS, A},
};

// UserMergeBranch streams both ways and gives kBidi, ResolveConflicts streams its requests alone
// and gives kClientStream, and GetBlob streams its responses alone and gives kServerStream.
Kind KindOf(const MethodDescriptor* m) {
  if (m->client_streaming()) return m->server_streaming() ? Kind::kBidi : Kind::kClientStream;
  return m->server_streaming() ? Kind::kServerStream : Kind::kUnary;
}

// Translates a method's annotation into the table's terms. WalkRepos, an accessor with STORAGE
// scope, becomes kStorageAccessor; GetBlob, whose annotation names no scope, becomes kAccessor.
Op OpOf(const MethodDescriptor* m) {
  // Presence has to be tested first: GetExtension returns a default message when the option is
  // absent, which would hide the difference between a method without an annotation and one with an
  // empty annotation.
  if (!m->options().HasExtension(tavrin::op_type)) return Op::kNone;
  const OperationMsg& op = m->options().GetExtension(tavrin::op_type);
  const bool storage = op.scope_level() == OperationMsg::STORAGE;
  switch (op.op()) {
    case OperationMsg::MUTATOR: return storage ? Op::kStorageMutator : Op::kMutator;
    case OperationMsg::ACCESSOR: return storage ? Op::kStorageAccessor : Op::kAccessor;
    // An operation that is neither mutator nor accessor is reported here by method name. Returning
    // kNone lets the loop go on to the remaining methods. The separate failure matters for rows
    // that expect NONE, because there the returned value alone would compare equal.
    default: ADD_FAILURE() << m->full_name() << " has operation " << op.op(); return Op::kNone;
  }
}

// Compares each service with its rows in kRpcs: method count, order, streaming kind, operation and
// message types. Adding, removing or moving an RPC in a schema therefore needs the same change in
// the table.
TEST(ServiceSchemaTest, RpcsInDeclarationOrderWithTheirOperations) {
  // Grouping keeps the table order within a service, so index i in a vector is the i-th declared
  // RPC. The services themselves are visited in alphabetical order, which has no bearing on the
  // checks. The pointers refer to the static table and stay valid.
  std::map<std::string_view, std::vector<const Rpc*>> by_service;
  for (const Rpc& rpc : kRpcs) by_service[rpc.service].push_back(&rpc);
  // Guards the table itself: a misspelt service name in one row would form a sixteenth group, and
  // dropping a service's rows altogether would leave fourteen.
  ASSERT_EQ(by_service.size(), 15u);
  for (const auto& [service_name, rpcs] : by_service) {
    SCOPED_TRACE(service_name);
    // Pool lookups take the fully qualified name, package first and without a leading dot, for
    // example tavrin.BlobService.
    const ServiceDescriptor* s = Pool().FindServiceByName("tavrin." + std::string(service_name));
    ASSERT_NE(s, nullptr);
    // The first row can speak for the whole service because the table never mixes NONE with other
    // operations inside one service. SteermanInfoService and ServerService are the two whose rows
    // are all NONE, and they are the ones expected to carry the intercepted option.
    const bool intercepted = rpcs.front()->op == Op::kNone;
    EXPECT_EQ(s->options().GetExtension(tavrin::intercepted), intercepted);
    // This is fatal because the loop below indexes rpcs with the method number; a schema with more
    // methods than rows would read past the end of the vector.
    ASSERT_EQ(s->method_count(), static_cast<int>(rpcs.size()));
    for (int i = 0; i < s->method_count(); ++i) {
      const MethodDescriptor* m = s->method(i);
      const Rpc& want = *rpcs[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(m->name(), want.name);
      EXPECT_EQ(KindOf(m), want.kind);
      EXPECT_EQ(OpOf(m), want.op);
      // Each RPC has its own pair of messages named after it, such as GetBlobRequest and
      // GetBlobResponse. Sharing a message between two RPCs or returning a common empty type would
      // fail here.
      EXPECT_EQ(m->input_type()->full_name(), "tavrin." + std::string(want.name) + "Request");
      EXPECT_EQ(m->output_type()->full_name(), "tavrin." + std::string(want.name) + "Response");
    }
  }
  // An annotation that names only the operation reads as repository scope.
  const MethodDescriptor* get_blob = Pool().FindMethodByName("tavrin.BlobService.GetBlob");
  ASSERT_NE(get_blob, nullptr);
  // The text form lists the fields that are set. A STORAGE scope in this annotation would add a
  // scope_level entry to the string and break the match.
  EXPECT_EQ(get_blob->options().GetExtension(tavrin::op_type).ShortDebugString(), "op: ACCESSOR");
}

// Which request fields the field annotations mark, across all of these files.
TEST(ServiceSchemaTest, AnnotatedRequestFields) {
  // The target is field 1 `repository` of the request, except where the request names a pool, puts the
  // repository second, or carries it in the header of a streamed request.
  const std::map<std::string_view, std::string> kTargetExceptions = {
      {"CreateObjectPool", "tavrin.CreateObjectPoolRequest.object_pool"},
      {"DeleteObjectPool", "tavrin.DeleteObjectPoolRequest.object_pool"},
      {"FetchIntoObjectPool", "tavrin.FetchIntoObjectPoolRequest.object_pool"},
      {"ResolveConflicts", "tavrin.ResolveConflictsRequestHeader.repository"},
      {"UserCommitFiles", "tavrin.UserCommitFilesRequestHeader.repository"},
      {"UserRebaseConfirmable", "tavrin.UserRebaseConfirmableRequest.Header.repository"},
      {"UserApplyPatch", "tavrin.UserApplyPatchRequest.Header.repository"},
  };
  // Requests that no RPC takes still mark their repository.
  std::set<std::string> want_targets = {
      "tavrin.ListRemotesRequest.repository",
      "tavrin.CreateBranchRequest.repository",
      "tavrin.DeleteBranchRequest.repository",
  };
  // Derives the expected targets from kRpcs, so a new repository-scoped RPC is covered as soon as
  // it has a row there. The three requests already in the set have no RPC from which the loop
  // could derive them.
  for (const Rpc& rpc : kRpcs) {
    // Storage-scoped RPCs mark a storage name instead and are listed in want_storage. RPCs without
    // an operation are expected to mark no target at all.
    if (rpc.op != Op::kMutator && rpc.op != Op::kAccessor) continue;
    auto it = kTargetExceptions.find(rpc.name);
    // GetBlob has no exception and yields tavrin.GetBlobRequest.repository; CreateObjectPool is
    // found in the exceptions and yields tavrin.CreateObjectPoolRequest.object_pool. The lookup
    // uses the RPC name without its service, which works as long as names in the exception map are
    // unique across services.
    want_targets.insert(it != kTargetExceptions.end() ? it->second
                                                      : "tavrin." + std::string(rpc.name) + "Request.repository");
  }
  // These six are the requests of the SM and SA rows in kRpcs. The list is written out rather than
  // derived, so a new storage-scoped RPC needs an entry here as well as its row.
  const std::set<std::string> want_storage = {
      "tavrin.WalkReposRequest.storage_name",       "tavrin.AddNamespaceRequest.storage_name",
      "tavrin.RemoveNamespaceRequest.storage_name", "tavrin.RenameNamespaceRequest.storage_name",
      "tavrin.NamespaceExistsRequest.storage_name", "tavrin.FindRemoteRepositoryRequest.storage_name",
  };
  // The other side of a pool operation. Which side is the target varies: CreateObjectPool targets
  // the pool and lists origin here, while LinkRepositoryToObjectPool targets the repository and
  // lists object_pool here.
  const std::set<std::string> want_additional = {
      "tavrin.CreateObjectPoolRequest.origin",
      "tavrin.LinkRepositoryToObjectPoolRequest.object_pool",
      "tavrin.UnlinkRepositoryFromObjectPoolRequest.object_pool",
      "tavrin.FetchIntoObjectPoolRequest.origin",
  };

  // One set of full field names for each of the four field annotations, filled in a single walk.
  std::set<std::string> targets, storage, additional, pool_repository;
  // Nested messages have to be included, because some targets sit in one, such as
  // tavrin.UserApplyPatchRequest.Header.repository.
  ForEachMessageOfTheseFiles([&](const Descriptor* m) {
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      // For a boolean extension GetExtension returns the value itself and gives the default when
      // the option is absent, so no separate presence test is needed to collect the marked fields.
      if (f->options().GetExtension(tavrin::target_repository)) targets.insert(f->full_name());
      if (f->options().GetExtension(tavrin::storage)) storage.insert(f->full_name());
      if (f->options().GetExtension(tavrin::additional_repository)) additional.insert(f->full_name());
      if (f->options().GetExtension(tavrin::repository)) pool_repository.insert(f->full_name());
    }
  });
  // Comparing whole sets works in both directions: a field that lost its annotation is missing
  // from the left side, and a field marked by mistake is extra there.
  EXPECT_EQ(targets, want_targets);
  EXPECT_EQ(storage, want_storage);
  EXPECT_EQ(additional, want_additional);
  // The fourth annotation exists in the lint schema, but no message in these files may use it.
  EXPECT_TRUE(pool_repository.empty());

  // A second repository of a request is named, not marked, unless it is an object pool's peer.
  const Descriptor* header = Pool().FindMessageTypeByName("tavrin.ResolveConflictsRequestHeader");
  ASSERT_NE(header, nullptr);
  // Despite its name, field 3 is not the one that carries the target_repository annotation; field
  // 1 is, as the last check of this test shows.
  EXPECT_EQ(header->FindFieldByNumber(3)->name(), "target_repository");
  // A serialized size of zero means that no option whatever is set on the field, which is stricter
  // than testing the four annotations one by one.
  EXPECT_EQ(header->FindFieldByNumber(3)->options().ByteSizeLong(), 0u);
  EXPECT_TRUE(header->FindFieldByNumber(1)->options().GetExtension(tavrin::target_repository));
}

// Names are separated by single spaces, the form in which MessagesInDeclarationOrder joins the
// descriptor's names, so the two can be compared as plain text.
struct FileLayout {
  std::string_view file;
  std::string_view messages;  // top-level messages in declaration order
};

// A name's position, counted from 0, is the message's index in its file: GetBlobsRequest is third
// in blob.proto and has index 2. Appending a message leaves the other indexes alone, while
// inserting one shifts every index after it and with them the paths listed in
// NestedTypesAndTheirPaths. Nested messages do not appear here.
const FileLayout kLayouts[] = {
    {"blob.proto",
     "GetBlobRequest GetBlobResponse GetBlobsRequest GetBlobsResponse LFSPointer NewBlobObject "
     "GetLFSPointersRequest GetLFSPointersResponse ListLFSPointersRequest ListLFSPointersResponse "
     "ListAllLFSPointersRequest ListAllLFSPointersResponse"},
    {"cleanup.proto", "ApplyBfgObjectMapStreamRequest ApplyBfgObjectMapStreamResponse"},
    {"conflicts.proto",
     "ListConflictFilesRequest ConflictFileHeader ConflictFile ListConflictFilesResponse "
     "ResolveConflictsRequestHeader ResolveConflictsRequest ResolveConflictsResponse"},
    {"diff.proto",
     "CommitDiffRequest CommitDiffResponse CommitDeltaRequest CommitDelta CommitDeltaResponse RawDiffRequest "
     "RawDiffResponse RawPatchRequest RawPatchResponse DiffStatsRequest DiffStats DiffStatsResponse "
     "FindChangedPathsRequest FindChangedPathsResponse ChangedPaths"},
    {"internal.proto", "WalkReposRequest WalkReposResponse"},
    {"namespace.proto",
     "AddNamespaceRequest RemoveNamespaceRequest RenameNamespaceRequest NamespaceExistsRequest "
     "NamespaceExistsResponse AddNamespaceResponse RemoveNamespaceResponse RenameNamespaceResponse"},
    {"objectpool.proto",
     "CreateObjectPoolRequest CreateObjectPoolResponse DeleteObjectPoolRequest DeleteObjectPoolResponse "
     "LinkRepositoryToObjectPoolRequest LinkRepositoryToObjectPoolResponse "
     "UnlinkRepositoryFromObjectPoolRequest UnlinkRepositoryFromObjectPoolResponse "
     "ReduplicateRepositoryRequest ReduplicateRepositoryResponse DisconnectGitAlternatesRequest "
     "DisconnectGitAlternatesResponse FetchIntoObjectPoolRequest FetchIntoObjectPoolResponse "
     "GetObjectPoolRequest GetObjectPoolResponse"},
    {"operations.proto",
     "UserCreateBranchRequest UserCreateBranchResponse UserUpdateBranchRequest UserUpdateBranchResponse "
     "UserDeleteBranchRequest UserDeleteBranchResponse UserDeleteTagRequest UserDeleteTagResponse "
     "UserCreateTagRequest UserCreateTagResponse UserMergeBranchRequest UserMergeBranchResponse "
     "UserMergeToRefRequest UserMergeToRefResponse OperationBranchUpdate UserFFBranchRequest "
     "UserFFBranchResponse UserCherryPickRequest UserCherryPickResponse UserRevertRequest UserRevertResponse "
     "UserCommitFilesActionHeader UserCommitFilesAction UserCommitFilesRequestHeader UserCommitFilesRequest "
     "UserCommitFilesResponse UserRebaseConfirmableRequest UserRebaseConfirmableResponse UserSquashRequest "
     "UserSquashResponse UserApplyPatchRequest UserApplyPatchResponse UserUpdateSubmoduleRequest "
     "UserUpdateSubmoduleResponse"},
    {"steerman.proto",
     "SetReplicationFactorRequest SetReplicationFactorResponse SetAuthoritativeStorageRequest "
     "SetAuthoritativeStorageResponse DatalossCheckRequest DatalossCheckResponse RepositoryReplicasRequest "
     "RepositoryReplicasResponse ConsistencyCheckRequest ConsistencyCheckResponse"},
    {"ref.proto",
     "ListNewBlobsRequest ListNewBlobsResponse FindDefaultBranchNameRequest FindDefaultBranchNameResponse "
     "FindAllBranchNamesRequest FindAllBranchNamesResponse FindAllTagNamesRequest FindAllTagNamesResponse "
     "FindRefNameRequest FindRefNameResponse FindLocalBranchesRequest FindLocalBranchesResponse "
     "FindLocalBranchResponse FindLocalBranchCommitAuthor FindAllBranchesRequest FindAllBranchesResponse "
     "FindTagRequest FindTagResponse FindAllTagsRequest FindAllTagsResponse RefExistsRequest RefExistsResponse "
     "CreateBranchRequest CreateBranchResponse DeleteBranchRequest DeleteBranchResponse FindBranchRequest "
     "FindBranchResponse DeleteRefsRequest DeleteRefsResponse ListBranchNamesContainingCommitRequest "
     "ListBranchNamesContainingCommitResponse ListTagNamesContainingCommitRequest "
     "ListTagNamesContainingCommitResponse GetTagMessagesRequest GetTagMessagesResponse ListNewCommitsRequest "
     "ListNewCommitsResponse FindAllRemoteBranchesRequest FindAllRemoteBranchesResponse PackRefsRequest "
     "PackRefsResponse"},
    {"remote.proto",
     "AddRemoteRequest AddRemoteResponse RemoveRemoteRequest RemoveRemoteResponse FetchInternalRemoteRequest "
     "FetchInternalRemoteResponse UpdateRemoteMirrorRequest UpdateRemoteMirrorResponse "
     "FindRemoteRepositoryRequest FindRemoteRepositoryResponse FindRemoteRootRefRequest "
     "FindRemoteRootRefResponse ListRemotesRequest ListRemotesResponse"},
    {"server.proto",
     "ServerInfoRequest ServerInfoResponse DiskStatisticsRequest DiskStatisticsResponse"},
    {"ssh.proto",
     "SSHUploadPackRequest SSHUploadPackResponse SSHReceivePackRequest SSHReceivePackResponse "
     "SSHUploadArchiveRequest SSHUploadArchiveResponse"},
    {"transaction.proto",
     "VoteTransactionRequest VoteTransactionResponse StopTransactionRequest StopTransactionResponse"},
    {"wiki.proto",
     "WikiCommitDetails WikiPageVersion WikiPage WikiGetPageVersionsRequest WikiGetPageVersionsResponse "
     "WikiWritePageRequest WikiWritePageResponse WikiUpdatePageRequest WikiUpdatePageResponse "
     "WikiDeletePageRequest WikiDeletePageResponse WikiFindPageRequest WikiFindPageResponse "
     "WikiGetAllPagesRequest WikiGetAllPagesResponse WikiListPagesRequest WikiListPagesResponse"},
};

// The declaration order fixes each message's index path, which the peers' descriptors share.
TEST(ServiceSchemaTest, MessagesInDeclarationOrder) {
  for (const FileLayout& want : kLayouts) {
    SCOPED_TRACE(want.file);
    const FileDescriptor* f = Pool().FindFileByName(std::string(want.file));
    ASSERT_NE(f, nullptr);
    // Joining the names into one string makes a mismatch print the complete order on both sides,
    // instead of failing at the first name that differs.
    std::string messages;
    for (int i = 0; i < f->message_type_count(); ++i) {
      messages += (i == 0 ? "" : " ") + f->message_type(i)->name();
    }
    EXPECT_EQ(messages, want.messages);
    // With no enum at file level, every enum of these files lies inside a message. The enum count
    // in NestedTypesAndTheirPaths, which looks inside messages alone, relies on that.
    EXPECT_EQ(f->enum_type_count(), 0);
  }
}

// The repository service's file carries exactly one file option: the import path of its generated package.
TEST(ServiceSchemaTest, RepositoryServiceFileOption) {
  // repository-service.proto is absent from kFileNames and kLayouts, so the walks in the other
  // tests do not reach it.
  const FileDescriptor* f = Pool().FindFileByName("repository-service.proto");
  ASSERT_NE(f, nullptr);
  google::protobuf::FileDescriptorProto proto;
  // CopyTo produces the file's FileDescriptorProto, whose options message can then be examined
  // through reflection.
  f->CopyTo(&proto);
  std::vector<const google::protobuf::FieldDescriptor*> set;
  // ListFields reports the fields that are set, extensions included. Any further file option
  // therefore raises the count, without this test having to know its name.
  proto.options().GetReflection()->ListFields(proto.options(), &set);
  // Fatal, since the next line reads the first element of the vector.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]->name(), "go_package");
  EXPECT_EQ(proto.options().go_package(), "varnel/repository-tools/proto/tavrinpb");
}

// Index path from the outermost message down to m, built by recursing to the container first. For
// DatalossCheckResponse.Repository.Storage the indexes are 5 in the file, 0 in the response and 0
// in Repository, giving {5, 0, 0}. These are positions in declaration order, not field numbers.
std::vector<int> PathOf(const Descriptor* m) {
  std::vector<int> path = m->containing_type() ? PathOf(m->containing_type()) : std::vector<int>{};
  path.push_back(m->index());
  return path;
}

// Looks up each nested message and enum by full name and checks its file and path. The counts add
// the reverse direction: a nested type in the schemas without a row in the tables fails as well.
TEST(ServiceSchemaTest, NestedTypesAndTheirPaths) {
  struct Nested {
    std::string name;
    std::string file;
    std::vector<int> path;
  };
  // The first number of a path is the position in kLayouts: UserRebaseConfirmableRequest is the
  // 27th message of operations.proto, so its Header has {26, 0}. A change of order there has to be
  // carried over here.
  const Nested kMessages[] = {
      {"tavrin.GetBlobsRequest.RevisionPath", "blob.proto", {2, 0}},
      {"tavrin.ApplyBfgObjectMapStreamResponse.Entry", "cleanup.proto", {1, 0}},
      {"tavrin.UserRebaseConfirmableRequest.Header", "operations.proto", {26, 0}},
      {"tavrin.UserApplyPatchRequest.Header", "operations.proto", {30, 0}},
      {"tavrin.DatalossCheckResponse.Repository", "steerman.proto", {5, 0}},
      {"tavrin.DatalossCheckResponse.Repository.Storage", "steerman.proto", {5, 0, 0}},
      {"tavrin.RepositoryReplicasResponse.RepositoryDetails", "steerman.proto", {7, 0}},
      {"tavrin.FindAllBranchesResponse.Branch", "ref.proto", {15, 0}},
      {"tavrin.ListRemotesResponse.Remote", "remote.proto", {13, 0}},
      {"tavrin.ServerInfoResponse.StorageStatus", "server.proto", {1, 0}},
      {"tavrin.DiskStatisticsResponse.StorageStatus", "server.proto", {3, 0}},
  };
  int nested = 0;
  // Adds 1 for each message that has a container, whatever its depth, so Repository and the
  // Storage inside it count separately.
  ForEachMessageOfTheseFiles([&](const Descriptor* m) { nested += m->containing_type() != nullptr; });
  EXPECT_EQ(nested, static_cast<int>(std::size(kMessages)));
  for (const Nested& want : kMessages) {
    SCOPED_TRACE(want.name);
    const Descriptor* m = Pool().FindMessageTypeByName(want.name);
    ASSERT_NE(m, nullptr);
    // A path is relative to its file and does not identify a type alone: {1, 0} belongs to a type
    // in cleanup.proto and to another in server.proto.
    EXPECT_EQ(m->file()->name(), want.file);
    EXPECT_EQ(PathOf(m), want.path);
  }

  // The last number of an enum's path is its index among the enums of its message; protobuf
  // numbers enums and nested messages separately.
  struct Enum {
    std::string name;
    std::string file;
    std::vector<int> path;
    std::vector<std::string> values;  // numbered from 0
  };
  const Enum kEnums[] = {
      {"tavrin.CommitDiffRequest.DiffMode", "diff.proto", {0, 0}, {"DEFAULT", "WORDDIFF"}},
      {"tavrin.ChangedPaths.Status", "diff.proto", {14, 0},
       {"ADDED", "MODIFIED", "DELETED", "TYPE_CHANGE", "COPIED"}},
      {"tavrin.UserCherryPickResponse.CreateTreeError", "operations.proto", {18, 0}, {"NONE", "EMPTY", "CONFLICT"}},
      {"tavrin.UserRevertResponse.CreateTreeError", "operations.proto", {20, 0}, {"NONE", "EMPTY", "CONFLICT"}},
      {"tavrin.UserCommitFilesActionHeader.ActionType", "operations.proto", {21, 0},
       {"CREATE", "CREATE_DIR", "UPDATE", "MOVE", "DELETE", "CHMOD"}},
      {"tavrin.FindLocalBranchesRequest.SortBy", "ref.proto", {10, 0}, {"NAME", "UPDATED_ASC", "UPDATED_DESC"}},
      {"tavrin.CreateBranchResponse.Status", "ref.proto", {23, 0},
       {"OK", "ERR_EXISTS", "ERR_INVALID", "ERR_INVALID_START_POINT"}},
      {"tavrin.VoteTransactionResponse.TransactionState", "transaction.proto", {1, 0}, {"COMMIT", "ABORT", "STOP"}},
      {"tavrin.WikiGetAllPagesRequest.SortBy", "wiki.proto", {13, 0}, {"TITLE", "CREATED_AT"}},
      {"tavrin.WikiListPagesRequest.SortBy", "wiki.proto", {15, 0}, {"TITLE", "CREATED_AT"}},
  };
  int enums = 0;
  ForEachMessageOfTheseFiles([&](const Descriptor* m) { enums += m->enum_type_count(); });
  EXPECT_EQ(enums, static_cast<int>(std::size(kEnums)));
  for (const Enum& want : kEnums) {
    SCOPED_TRACE(want.name);
    const EnumDescriptor* e = Pool().FindEnumTypeByName(want.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->file()->name(), want.file);
    // PathOf dereferences its argument, so this works for enums declared inside a message, as all
    // of those in the table are. ChangedPaths gives {14}, and appending the index of Status gives
    // {14, 0}.
    std::vector<int> path = PathOf(e->containing_type());
    path.push_back(e->index());
    EXPECT_EQ(path, want.path);
    // Fatal, because the loop below indexes the expected names by the descriptor's value count.
    ASSERT_EQ(e->value_count(), static_cast<int>(want.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), want.values[i]);
      // Position and number must agree, which rules out gaps and reordering. CHMOD, the sixth
      // ActionType, has to be 5. A new value belongs at the end, since putting it in the middle
      // would renumber those after it.
      EXPECT_EQ(e->value(i)->number(), i);
    }
  }
}

// Two messages declare a field before one with a lower number; everywhere else declaration follows
// number order.
TEST(ServiceSchemaTest, FieldsDeclaredOutOfNumberOrder) {
  // Holds the messages whose field numbers do not rise in declaration order, each with its
  // complete list of numbers.
  std::map<std::string, std::vector<int>> out_of_order;
  ForEachMessageOfTheseFiles([&](const Descriptor* m) {
    std::vector<int> numbers;
    // field(i) follows the order of declaration in the schema, whatever the field numbers are, so
    // the list shows that order directly.
    for (int i = 0; i < m->field_count(); ++i) numbers.push_back(m->field(i)->number());
    // Gaps do not count as disorder: 1, 3, 4 is still sorted. CommitDiffRequest is caught because
    // 14 stands before 11, and UserMergeBranchRequest because 7 stands before 6.
    if (!std::is_sorted(numbers.begin(), numbers.end())) out_of_order[m->full_name()] = numbers;
  });
  // The full lists are compared, so adding a field to either message needs an update here even
  // when the new field goes last. The parentheses around the map are needed because the
  // preprocessor would otherwise split the macro argument at the commas inside the braces.
  EXPECT_EQ(out_of_order, (std::map<std::string, std::vector<int>>{
                              {"tavrin.CommitDiffRequest", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 11, 12, 13, 15}},
                              {"tavrin.UserMergeBranchRequest", {1, 2, 3, 4, 5, 7, 6}},
                          }));
}

// Reserved numbers and names, and the gaps below a message's highest number that are left free without
// being reserved: both must match the peers' schemas, or their data would land in the wrong place.
TEST(ServiceSchemaTest, ReservedAndFreeFieldNumbers) {
  // Entries have the form of message name, space, then number or field name. The short name is
  // used, so an entry for a nested message would read, for example, "Header 2" without saying
  // which request it belongs to.
  std::set<std::string> reserved, free;
  ForEachMessageOfTheseFiles([&](const Descriptor* m) {
    for (int i = 0; i < m->reserved_range_count(); ++i) {
      // The end of a reserved range is exclusive in the descriptor: a reservation of the single
      // number 4 is stored as start 4 and end 5, and yields the one entry "UserSquashRequest 4".
      for (int n = m->reserved_range(i)->start; n < m->reserved_range(i)->end; ++n) {
        reserved.insert(m->name() + " " + std::to_string(n));
      }
    }
    // Reserved names go into the same set as numbers, so a removed field can appear twice, as with
    // AddRemoteRequest 4 and AddRemoteRequest mirror_refmap.
    for (int i = 0; i < m->reserved_name_count(); ++i) reserved.insert(m->name() + " " + m->reserved_name(i));
    // Stays 0 for a message without fields, in which case the loop over gaps does not run.
    int highest = 0;
    for (int i = 0; i < m->field_count(); ++i) highest = std::max(highest, m->field(i)->number());
    for (int n = 1; n < highest; ++n) {
      // A number is free when no field uses it and no reservation covers it. Number 8 of
      // CommitDiffResponse is reserved and so goes into the other set, while number 2 of
      // ListAllLFSPointersRequest is neither and lands here.
      if (m->FindFieldByNumber(n) == nullptr && !m->IsReservedNumber(n)) free.insert(m->name() + " " + std::to_string(n));
    }
  });
  // Deleting a reservation fails here and, if the number lies below the highest one in use, also
  // shows up as an extra entry in the free set.
  EXPECT_EQ(reserved, (std::set<std::string>{
                          "ConflictFileHeader 1",
                          "CommitDiffResponse 8",
                          "UserMergeBranchResponse 2",
                          "UserSquashRequest 4",
                          "UserSquashResponse 2",
                          "UserSquashResponse pre_receive_error",
                          "UserUpdateSubmoduleResponse 3",
                          "UserUpdateSubmoduleResponse create_tree_error",
                          "AddRemoteRequest 4",
                          "AddRemoteRequest mirror_refmap",
                          "SSHUploadPackRequest 3",
                          "SSHUploadPackRequest git_config_parameters",
                          "ListBranchNamesContainingCommitResponse 1",
                          "ListTagNamesContainingCommitResponse 1",
                          "GetTagMessagesRequest 2",
                          "GetTagMessagesRequest tag_names",
                          "GetTagMessagesResponse 1",
                          "GetTagMessagesResponse tag_name",
                      }));
  // Giving one of these numbers to a new field, or reserving it, removes it from the set and fails
  // the test. That makes such a change a deliberate one, to be matched with the peers first.
  EXPECT_EQ(free, (std::set<std::string>{
                      "ListAllLFSPointersRequest 2",
                      "UserCreateTagRequest 6",
                      "DatalossCheckResponse 1",
                  }));
}

// Names that look misspelt are the peers' own and show in the JSON form.
TEST(ServiceSchemaTest, PeerSpellingsAndTheOneDeprecatedField) {
  const EnumDescriptor* status = Pool().FindEnumTypeByName("tavrin.ChangedPaths.Status");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(status->FindValueByName("TYPE_CHANGE"), nullptr);
  EXPECT_EQ(status->FindValueByName("TYPE_CHANGE")->number(), 3);
  // The neighbouring spelling must be absent, so neither a rename nor an additional value under
  // that name goes unnoticed.
  EXPECT_EQ(status->FindValueByName("TYPE_CHANGED"), nullptr);

  struct Json {
    std::string field, json;
  };
  // By default protobuf forms the JSON name by dropping each underscore and capitalizing the
  // letter after it, so vn_username becomes vnUsername. The doubled l of disable_reconcilliation
  // carries over in the same way, and correcting the spelling would change the JSON key.
  const Json kJson[] = {
      {"tavrin.ConsistencyCheckRequest.disable_reconcilliation", "disableReconcilliation"},
      {"tavrin.ServerInfoResponse.StorageStatus.writeable", "writeable"},
      {"tavrin.FindAllBranchesResponse.Branch.target", "target"},
      {"tavrin.SSHReceivePackRequest.vn_username", "vnUsername"},
  };
  for (const Json& want : kJson) {
    const FieldDescriptor* f = Pool().FindFieldByName(want.field);
    ASSERT_NE(f, nullptr) << want.field;
    // Binary messages carry field numbers and would survive a rename; JSON carries these names and
    // would not.
    EXPECT_EQ(f->json_name(), want.json);
  }

  std::set<std::string> deprecated;
  ForEachMessageOfTheseFiles([&](const Descriptor* m) {
    for (int i = 0; i < m->field_count(); ++i) {
      if (m->field(i)->options().deprecated()) deprecated.insert(m->field(i)->full_name());
    }
  });
  // Collecting over all the files before comparing means that a second deprecated field fails the
  // test just as losing this one does.
  EXPECT_EQ(deprecated, std::set<std::string>{"tavrin.FindRemoteRootRefRequest.remote"});
}

// Lookalike fields that differ in width, signedness or kind between messages.
TEST(ServiceSchemaTest, FieldTypesOfLookalikes) {
  using T = FieldDescriptor::Type;
  // message_or_enum holds the full name of the referenced type for message and enum rows. Scalar
  // rows leave it empty, and it is not compared for them.
  struct Case {
    std::string field;
    T type;
    std::string message_or_enum;
  };
  // Similar names do not imply the same type: limit is int64 in GetBlobsRequest, int32 in
  // ListLFSPointersRequest and uint32 in ListNewBlobsRequest. Changing a width can still parse in
  // binary form, because these all travel as varints, yet large values would be cut. In JSON,
  // 64-bit integers are written as strings and bytes as base64, so a change of type shows there
  // too.
  const Case kCases[] = {
      {"tavrin.GetBlobRequest.limit", T::TYPE_INT64, ""},
      {"tavrin.GetBlobsRequest.limit", T::TYPE_INT64, ""},
      {"tavrin.ListLFSPointersRequest.limit", T::TYPE_INT32, ""},
      {"tavrin.ListAllLFSPointersRequest.limit", T::TYPE_INT32, ""},
      {"tavrin.ListNewBlobsRequest.limit", T::TYPE_UINT32, ""},
      {"tavrin.ListBranchNamesContainingCommitRequest.limit", T::TYPE_UINT32, ""},
      {"tavrin.ListTagNamesContainingCommitRequest.limit", T::TYPE_UINT32, ""},
      {"tavrin.WikiGetAllPagesRequest.limit", T::TYPE_UINT32, ""},
      {"tavrin.WikiListPagesRequest.offset", T::TYPE_UINT32, ""},
      {"tavrin.WikiGetPageVersionsRequest.per_page", T::TYPE_INT32, ""},
      {"tavrin.SetReplicationFactorRequest.replication_factor", T::TYPE_INT32, ""},
      {"tavrin.ServerInfoResponse.StorageStatus.replication_factor", T::TYPE_UINT32, ""},
      {"tavrin.DiskStatisticsResponse.StorageStatus.available", T::TYPE_INT64, ""},
      {"tavrin.DatalossCheckResponse.Repository.Storage.behind_by", T::TYPE_INT64, ""},
      {"tavrin.ConsistencyCheckResponse.repl_job_id", T::TYPE_UINT64, ""},
      {"tavrin.VoteTransactionRequest.transaction_id", T::TYPE_UINT64, ""},
      {"tavrin.VoteTransactionRequest.reference_updates_hash", T::TYPE_BYTES, ""},
      {"tavrin.GetBlobsResponse.type", T::TYPE_ENUM, "tavrin.ObjectType"},
      {"tavrin.ApplyBfgObjectMapStreamResponse.Entry.type", T::TYPE_ENUM, "tavrin.ObjectType"},
      {"tavrin.UserRevertResponse.create_tree_error_code", T::TYPE_ENUM,
       "tavrin.UserRevertResponse.CreateTreeError"},
      {"tavrin.DatalossCheckResponse.repositories", T::TYPE_MESSAGE, "tavrin.DatalossCheckResponse.Repository"},
      {"tavrin.RepositoryReplicasResponse.RepositoryDetails.repository", T::TYPE_MESSAGE, "tavrin.Repository"},
      {"tavrin.ListRemotesResponse.remotes", T::TYPE_MESSAGE, "tavrin.ListRemotesResponse.Remote"},
      {"tavrin.FindAllBranchesResponse.branches", T::TYPE_MESSAGE, "tavrin.FindAllBranchesResponse.Branch"},
      {"tavrin.FindAllRemoteBranchesResponse.branches", T::TYPE_MESSAGE, "tavrin.Branch"},
      {"tavrin.FindLocalBranchResponse.commit_author", T::TYPE_MESSAGE, "tavrin.FindLocalBranchCommitAuthor"},
      {"tavrin.ListNewBlobsResponse.new_blob_objects", T::TYPE_MESSAGE, "tavrin.NewBlobObject"},
      {"tavrin.SSHUploadArchiveResponse.exit_status", T::TYPE_MESSAGE, "tavrin.ExitStatus"},
      {"tavrin.WikiWritePageResponse.duplicate_error", T::TYPE_BYTES, ""},
      {"tavrin.WikiPage.url_path", T::TYPE_STRING, ""},
      {"tavrin.UpdateRemoteMirrorRequest.only_branches_matching", T::TYPE_BYTES, ""},
      {"tavrin.GetTagMessagesRequest.tag_ids", T::TYPE_STRING, ""},
  };
  for (const Case& want : kCases) {
    SCOPED_TRACE(want.field);
    const FieldDescriptor* f = Pool().FindFieldByName(want.field);
    ASSERT_NE(f, nullptr);
    // type() is the declared schema type and tells string from bytes, which the coarser C++ type
    // of a field would not.
    EXPECT_EQ(f->type(), want.type);
    // Branching on the actual type keeps the accessor valid even after the comparison above has
    // failed, since message_type() is null for a field that is not a message. The full name
    // separates types with the same short name: FindAllBranchesResponse uses its own nested
    // Branch, FindAllRemoteBranchesResponse the shared tavrin.Branch.
    if (f->type() == T::TYPE_MESSAGE) {
      EXPECT_EQ(f->message_type()->full_name(), want.message_or_enum);
    } else if (f->type() == T::TYPE_ENUM) {
      // CreateTreeError is declared in both UserCherryPickResponse and UserRevertResponse with the
      // same values, so only the full name shows which of the two a field refers to.
      EXPECT_EQ(f->enum_type()->full_name(), want.message_or_enum);
    }
  }
}

}  // namespace
