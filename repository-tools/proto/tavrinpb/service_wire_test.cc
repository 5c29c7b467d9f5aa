// Wire and JSON forms of the messages of the services no program of ours calls, written out by hand.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "blob.pb.h"
#include "conflicts.pb.h"
#include "objectpool.pb.h"
#include "operations.pb.h"
#include "ref.pb.h"
#include "server.pb.h"
#include "ssh.pb.h"
#include "steerman.pb.h"
#include "transaction.pb.h"

namespace {

using namespace std::string_literals;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Builds an empty message from its full proto name, so the tables below can name types as text.
// The generated pool knows just the types whose generated code is linked into this binary. An
// unknown name records a test failure and returns null, which is why callers assert on the pointer
// before using it.
std::unique_ptr<Message> NewMessage(const std::string& full_name) {
  const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot stand in a
  // function that returns a value; the explicit null check below does the early exit.
  EXPECT_NE(d, nullptr) << full_name;
  if (d == nullptr) return nullptr;
  // The prototype is an immutable instance that the factory owns; New() makes a separate mutable
  // message, which the returned pointer owns.
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Uses the default print options, under which fields without presence are left out at their zero
// value. A failed conversion is recorded as a test failure, yet the text is still returned, so the
// caller's comparison runs as well.
std::string Json(const Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

// A oneof member set to its zero value or to an empty message is still sent, as its field with no
// content; a message with no member set sends nothing.
TEST(ServiceWireTest, OneofMembersAtZeroAreSent) {
  // wire is the whole expected encoding of a message in which just this member has been set.
  struct Case {
    std::string message, member, wire;
  };
  // The first byte is the field number shifted left by three, plus the wire type: 0x0a is field 1
  // with a length, 0x12 field 2 with a length, 0x10 field 2 as a varint. The zero that follows is
  // a length or a false. The s suffix matters: as a plain C string, each literal would end before
  // that zero byte.
  const Case kCases[] = {
      {"tavrin.ConflictFile", "header", "\x0a\x00"s},
      {"tavrin.ConflictFile", "content", "\x12\x00"s},
      {"tavrin.ResolveConflictsRequest", "files_json", "\x12\x00"s},
      {"tavrin.UserCommitFilesAction", "content", "\x12\x00"s},
      {"tavrin.UserCommitFilesRequest", "action", "\x12\x00"s},
      {"tavrin.UserRebaseConfirmableRequest", "apply", "\x10\x00"s},
      {"tavrin.UserRebaseConfirmableResponse", "rebase_sha", "\x0a\x00"s},
      {"tavrin.UserRebaseConfirmableResponse", "rebase_applied", "\x10\x00"s},
      {"tavrin.UserApplyPatchRequest", "header", "\x0a\x00"s},
      {"tavrin.UserApplyPatchRequest", "patches", "\x12\x00"s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message + "." + c.member);
    std::unique_ptr<Message> m = NewMessage(c.message);
    ASSERT_NE(m.get(), nullptr);
    // Establishes the baseline: with no member chosen there are no bytes, so whatever appears
    // after the setter comes from the oneof alone.
    EXPECT_EQ(m->SerializeAsString(), "");
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.member);
    ASSERT_NE(f, nullptr);
    // real_containing_oneof() ignores the synthetic oneof that protoc makes for a proto3 optional
    // field, so a member turned into a plain optional field would fail here although its bytes
    // stayed the same.
    ASSERT_NE(f->real_containing_oneof(), nullptr);
    const google::protobuf::Reflection* r = m->GetReflection();
    // Reflection setters must match the field's C++ type, or protobuf aborts. CPPTYPE_STRING
    // covers both string and bytes fields. For a message member, asking for the mutable pointer is
    // enough to select it.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m.get(), f, false); break;
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(m.get(), f, ""); break;
      case FieldDescriptor::CPPTYPE_MESSAGE: r->MutableMessage(m.get(), f); break;
      // FAIL returns from the whole test, so a table row with another type cannot go on to the
      // comparisons with nothing set.
      default: FAIL() << "unexpected member type";
    }
    EXPECT_EQ(m->SerializeAsString(), c.wire);

    // The way back: the bare field must select the same member again. GetOneofFieldDescriptor
    // gives null when no member is set, and comparing pointers works because both messages share
    // one descriptor.
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(c.wire));
    EXPECT_EQ(back->GetReflection()->GetOneofFieldDescriptor(*back, f->real_containing_oneof()), f);
  }
}

// CREATE is the enum's zero value, so the header has no bytes of its own. Presence of the header
// is all that tells a create action from an action with nothing chosen.
TEST(ServiceWireTest, FileActionHeaderWithNoFieldsIsACreate) {
  tavrin::UserCommitFilesRequest request;
  request.mutable_action()->mutable_header();
  // Reads from the outside in: 12 02 is action with two bytes of content, and those two, 0a 00,
  // are a header of length zero.
  EXPECT_EQ(request.SerializeAsString(), "\x12\x02\x0a\x00"s);

  tavrin::UserCommitFilesRequest back;
  ASSERT_TRUE(back.ParseFromString("\x12\x02\x0a\x00"s));
  ASSERT_EQ(back.user_commit_files_request_payload_case(), tavrin::UserCommitFilesRequest::kAction);
  ASSERT_EQ(back.action().user_commit_files_action_payload_case(), tavrin::UserCommitFilesAction::kHeader);
  EXPECT_EQ(back.action().header().action(), tavrin::UserCommitFilesActionHeader::CREATE);
  // The other member reads as its zero value.
  EXPECT_FALSE(back.has_header());
  // Reading a member that is not selected returns its default and does not change which member is
  // selected.
  EXPECT_EQ(back.header().branch_name(), "");
  EXPECT_EQ(back.action().content(), "");
}

TEST(ServiceWireTest, OneofKeepsTheLastMemberOnTheWire) {
  tavrin::ConflictFile file;
  // 0a 03 opens a three-byte header holding 12 01 "c", the commit OID; 12 03 "abc" is the content
  // that replaces it. The literal is split before "c" because a hex escape takes all the hex
  // digits that follow, so "\x01c" would be one escape.
  ASSERT_TRUE(file.ParseFromString("\x0a\x03\x12\x01" "c" "\x12\x03" "abc"s));
  EXPECT_EQ(file.conflict_file_payload_case(), tavrin::ConflictFile::kContent);
  EXPECT_EQ(file.content(), "abc");
  EXPECT_FALSE(file.has_header());
  // ParseFromString clears the message first, so the content from the previous parse plays no
  // part; the header wins here because it comes later in these bytes.
  ASSERT_TRUE(file.ParseFromString("\x12\x03" "abc" "\x0a\x03\x12\x01" "c"s));
  EXPECT_EQ(file.conflict_file_payload_case(), tavrin::ConflictFile::kHeader);
  EXPECT_EQ(file.header().commit_oid(), "c");
  EXPECT_EQ(file.content(), "");

  tavrin::UserRebaseConfirmableRequest request;
  request.mutable_header()->set_rebase_id("r");
  // The setter applies the same rule in memory: choosing apply discards the header together with
  // its rebase_id, and so just 10 01 is left to send.
  request.set_apply(true);
  EXPECT_FALSE(request.has_header());
  EXPECT_EQ(request.SerializeAsString(), "\x10\x01"s);
}

// Encoding follows field numbers, not the order in which a message declares its fields.
TEST(ServiceWireTest, MergeConfirmationEncodesByFieldNumber) {
  tavrin::UserMergeBranchRequest confirm;
  confirm.set_apply(true);
  // 0x30 is field 6 as a varint, followed by 1 for true.
  EXPECT_EQ(confirm.SerializeAsString(), "\x30\x01"s);
  confirm.mutable_timestamp()->set_seconds(1);
  // 0x3a is field 7 with a length; its two bytes 08 01 are seconds = 1. The timestamp therefore
  // lands after apply.
  EXPECT_EQ(confirm.SerializeAsString(), "\x30\x01\x3a\x02\x08\x01"s);
}

// The user is field 2 (0x12) and the author field 7 (0x3a). Both hold a vn_id as field 1, so apart
// from the value the field number is all that separates them on the wire; swapping the numbers
// would swap the two people without a parse error.
TEST(ServiceWireTest, TwoIndependentUsersOfASquash) {
  tavrin::UserSquashRequest squash;
  squash.mutable_user()->set_vn_id("u");
  squash.mutable_author()->set_vn_id("a");
  EXPECT_EQ(squash.SerializeAsString(), "\x12\x03\x0a\x01u" "\x3a\x03\x0a\x01" "a"s);
}

// An empty embedded message is present and sent as its field with no content; an absent one is not.
TEST(ServiceWireTest, EmptyEmbeddedMessagesArePresent) {
  tavrin::GetObjectPoolResponse no_pool, empty_pool;
  // Calling the mutable accessor creates the submessage, and that alone makes it present. Code
  // that merely wants to look should use the const getter.
  empty_pool.mutable_object_pool();
  EXPECT_EQ(no_pool.SerializeAsString(), "");
  EXPECT_EQ(empty_pool.SerializeAsString(), "\x0a\x00"s);
  tavrin::GetObjectPoolResponse back;
  ASSERT_TRUE(back.ParseFromString("\x0a\x00"s));
  EXPECT_TRUE(back.has_object_pool());
  EXPECT_FALSE(back.object_pool().has_repository());

  tavrin::FindLocalBranchesRequest paginated;
  paginated.mutable_pagination_params();
  EXPECT_EQ(paginated.SerializeAsString(), "\x1a\x00"s);

  tavrin::SSHUploadPackResponse exited;
  // Zero is the default of value, so the number itself is not encoded; the bare field 3 (0x1a 00)
  // carries the fact that there is an exit status. This keeps "exited with 0" apart from "no exit
  // status in this message".
  exited.mutable_exit_status()->set_value(0);
  EXPECT_EQ(exited.SerializeAsString(), "\x1a\x00"s);
  tavrin::SSHUploadPackResponse exited_back;
  ASSERT_TRUE(exited_back.ParseFromString("\x1a\x00"s));
  EXPECT_TRUE(exited_back.has_exit_status());
  // Empty input is a valid message. Parsing it also clears the status left from the parse above,
  // so presence does not leak from one message to the next.
  ASSERT_TRUE(exited_back.ParseFromString(""));
  EXPECT_FALSE(exited_back.has_exit_status());

  // A storage status of defaults still counts as one storage.
  tavrin::ServerInfoResponse info;
  // Repeated messages are encoded one field per element, so an element with no content still
  // leaves 1a 00 behind and the count survives the round trip.
  info.add_storage_statuses();
  EXPECT_EQ(info.SerializeAsString(), "\x1a\x00"s);
  tavrin::ServerInfoResponse info_back;
  ASSERT_TRUE(info_back.ParseFromString("\x1a\x00"s));
  EXPECT_EQ(info_back.storage_statuses_size(), 1);
}

// These scalar and enum fields have no presence: a value equal to the default is not sent, and the
// receiver cannot tell it from a field that was not set.
TEST(ServiceWireTest, DefaultsEncodeToNothing) {
  tavrin::VoteTransactionResponse commit;
  // COMMIT is the zero value of the state, so an empty response reads as a commit. Renumbering the
  // enum would change what empty bytes mean.
  commit.set_state(tavrin::VoteTransactionResponse::COMMIT);
  EXPECT_EQ(commit.SerializeAsString(), "");
  tavrin::CreateBranchResponse ok;
  ASSERT_TRUE(ok.ParseFromString(""));
  EXPECT_EQ(ok.status(), tavrin::CreateBranchResponse::OK);
  EXPECT_FALSE(ok.has_branch());
  tavrin::OperationBranchUpdate update;
  update.set_commit_id("");
  update.set_repo_created(false);
  EXPECT_EQ(update.SerializeAsString(), "");
  tavrin::FetchIntoObjectPoolRequest fetch;
  fetch.set_repack(false);
  EXPECT_EQ(fetch.SerializeAsString(), "");
  // An absent request reads as zero values all the way down.
  EXPECT_EQ(tavrin::FindLocalBranchesRequest::default_instance().sort_by(), tavrin::FindLocalBranchesRequest::NAME);
  // A getter on an absent submessage returns that type's default instance, not null, so the chain
  // can go on through header and repository without presence checks.
  EXPECT_EQ(tavrin::UserRebaseConfirmableRequest::default_instance().header().repository().storage_name(), "");
}

// Fields whose numbers the schema reserves, or leaves free, decode as unknown data: they set no field,
// are written back unchanged, and are dropped on request.
TEST(ServiceWireTest, UndeclaredNumbersAreKeptAsUnknownData) {
  // wire holds one field whose number the message does not declare.
  struct Case {
    std::string message, wire;
  };
  // For example, 10 05 is field 2 as a varint of 5, and 32 01 "x" is field 6 with one byte. If a
  // later schema declares one of these numbers again, its row fails at ListFields or at the last
  // comparison.
  const Case kCases[] = {
      {"tavrin.ListAllLFSPointersRequest", "\x10\x05"s},
      {"tavrin.UserCreateTagRequest", "\x32\x01x"s},
      {"tavrin.DatalossCheckResponse", "\x0a\x01x"s},
      {"tavrin.ConflictFileHeader", "\x0a\x02id"s},
      {"tavrin.CommitDiffResponse", "\x40\x01"s},
      {"tavrin.UserMergeBranchResponse", "\x12\x01x"s},
      {"tavrin.UserSquashRequest", "\x22\x01x"s},
      {"tavrin.UserSquashResponse", "\x12\x04hook"s},
      {"tavrin.UserUpdateSubmoduleResponse", "\x1a\x01x"s},
      {"tavrin.AddRemoteRequest", "\x22\x03map"s},
      {"tavrin.SSHUploadPackRequest", "\x1a\x03k=v"s},
      {"tavrin.ListBranchNamesContainingCommitResponse", "\x0a\x01m"s},
      {"tavrin.ListTagNamesContainingCommitResponse", "\x0a\x02v1"s},
      {"tavrin.GetTagMessagesRequest", "\x12\x02v1"s},
      {"tavrin.GetTagMessagesResponse", "\x0a\x02v1"s},
      {"tavrin.WikiDeletePageResponse", "\x08\x01"s},
      {"tavrin.DeleteBranchResponse", "\x0a\x00"s},
      {"tavrin.SetAuthoritativeStorageResponse", "\x7a\x01z"s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::unique_ptr<Message> m = NewMessage(c.message);
    ASSERT_NE(m.get(), nullptr);
    ASSERT_TRUE(m->ParseFromString(c.wire));
    std::vector<const FieldDescriptor*> set;
    // ListFields reports declared fields that are set, and unknown data is held apart from them,
    // so an empty list shows that the bytes were not taken for a known field.
    m->GetReflection()->ListFields(*m, &set);
    EXPECT_TRUE(set.empty());
    // Carrying the bytes along lets a program built with one schema pass on messages from another
    // without loss.
    EXPECT_EQ(m->SerializeAsString(), c.wire);
    m->DiscardUnknownFields();
    EXPECT_EQ(m->SerializeAsString(), "");
  }

  // Dropping unknown data reaches into nested messages.
  tavrin::FetchIntoObjectPoolRequest fetch;
  // Three levels deep: 12 07 holds 0a 05, which holds 12 01 "s" and the undeclared 08 01. Removing
  // those two bytes shortens both enclosing lengths, from 7 to 5 and from 5 to 3. The outer 18 01
  // belongs to a declared field and stays.
  ASSERT_TRUE(fetch.ParseFromString("\x12\x07\x0a\x05\x12\x01s\x08\x01" "\x18\x01"s));
  fetch.DiscardUnknownFields();
  EXPECT_EQ(fetch.SerializeAsString(), "\x12\x05\x0a\x03\x12\x01s" "\x18\x01"s);
}

// Enums are open: numbers no value names are kept and printed as numbers.
TEST(ServiceWireTest, UndeclaredEnumNumbersAreKept) {
  // text is the debug form: the value's name where the enum declares the number, and the bare
  // number otherwise.
  struct Case {
    std::string message, wire, text;
  };
  // The rows use nonzero numbers, since a zero would neither be printed nor sent. For example, 10
  // 07 is field 2 with 7, which has no name in ChangedPaths, while 10 03 is TYPE_CHANGE.
  const Case kCases[] = {
      {"tavrin.ChangedPaths", "\x10\x07"s, "status: 7"},
      {"tavrin.ChangedPaths", "\x10\x03"s, "status: TYPE_CHANGE"},
      {"tavrin.CommitDiffRequest", "\x78\x01"s, "diff_mode: WORDDIFF"},
      {"tavrin.UserCherryPickResponse", "\x28\x07"s, "create_tree_error_code: 7"},
      {"tavrin.UserRevertResponse", "\x28\x02"s, "create_tree_error_code: CONFLICT"},
      {"tavrin.UserCommitFilesActionHeader", "\x08\x06"s, "action: 6"},
      {"tavrin.UserCommitFilesActionHeader", "\x08\x05"s, "action: CHMOD"},
      {"tavrin.FindLocalBranchesRequest", "\x10\x07"s, "sort_by: 7"},
      {"tavrin.CreateBranchResponse", "\x08\x03"s, "status: ERR_INVALID_START_POINT"},
      {"tavrin.VoteTransactionResponse", "\x08\x03"s, "state: 3"},
      {"tavrin.WikiListPagesRequest", "\x20\x02"s, "sort: 2"},
      {"tavrin.WikiGetAllPagesRequest", "\x20\x01"s, "sort: CREATED_AT"},
      {"tavrin.ApplyBfgObjectMapStreamResponse.Entry", "\x08\x09"s, "type: 9"},
      {"tavrin.GetBlobsResponse", "\x40\x04"s, "type: TAG"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message + " " + c.text);
    std::unique_ptr<Message> m = NewMessage(c.message);
    ASSERT_NE(m.get(), nullptr);
    ASSERT_TRUE(m->ParseFromString(c.wire));
    // A closed enum would put an undeclared number among the unknown fields. A count of zero shows
    // that it is stored in the field itself, so a switch over such an enum must cope with numbers
    // that have no name.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(m->ShortDebugString(), c.text);
    EXPECT_EQ(m->SerializeAsString(), c.wire);
  }
  // Lookalike enums are distinct types.
  EXPECT_NE(tavrin::UserCherryPickResponse::CreateTreeError_descriptor(),
            tavrin::UserRevertResponse::CreateTreeError_descriptor());
  // Each enum is nested in its own response, so a value of one cannot be assigned to the other in
  // C++ even where the names match.
  EXPECT_EQ(tavrin::UserRevertResponse::CreateTreeError_descriptor()->full_name(),
            "tavrin.UserRevertResponse.CreateTreeError");
}

TEST(ServiceWireTest, NumericWidthsAndSigns) {
  tavrin::VoteTransactionRequest vote;
  vote.set_transaction_id(std::numeric_limits<uint64_t>::max());
  // A varint carries seven bits a byte, low bits first, with the top bit set while more follow.
  // Sixty-four ones take nine full bytes (63 bits) and a last 01.
  const std::string vote_wire = "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;
  EXPECT_EQ(vote.SerializeAsString(), vote_wire);
  tavrin::VoteTransactionRequest vote_back;
  ASSERT_TRUE(vote_back.ParseFromString(vote_wire));
  EXPECT_EQ(vote_back.transaction_id(), 18446744073709551615u);

  tavrin::ListNewBlobsRequest blobs;
  blobs.set_limit(std::numeric_limits<uint32_t>::max());
  // Thirty-two ones take four full bytes (28 bits), and the remaining four bits give 0f.
  EXPECT_EQ(blobs.SerializeAsString(), "\x18\xff\xff\xff\xff\x0f"s);

  // `limit` is field 3 in both, but 64 bits wide in one and 32 in the other.
  tavrin::GetBlobRequest blob;
  blob.set_limit(int64_t{1} << 40);
  // Bit 40 lies five groups of seven plus five bits up: five empty groups with the continuation
  // bit (80), then 1 << 5, which is 20.
  const std::string limit_wire = "\x18\x80\x80\x80\x80\x80\x20"s;
  EXPECT_EQ(blob.SerializeAsString(), limit_wire);
  tavrin::ListLFSPointersRequest pointers;
  ASSERT_TRUE(pointers.ParseFromString(limit_wire));
  // The parser keeps the low 32 bits and reports no error. All of those bits are zero in 1 << 40,
  // so a huge limit arrives as 0.
  EXPECT_EQ(pointers.limit(), 0);

  tavrin::SetReplicationFactorRequest factor;
  factor.set_replication_factor(-1);
  // A negative number is extended to 64 bits before encoding, so -1 needs ten bytes, whereas the
  // unsigned maximum below fits in five.
  EXPECT_EQ(factor.SerializeAsString(), "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
  tavrin::ServerInfoResponse::StorageStatus status;
  status.set_replication_factor(std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(status.SerializeAsString(), "\x30\xff\xff\xff\xff\x0f"s);
}

// Lookalike records number their fields differently.
TEST(ServiceWireTest, BlobRecordsNumberTheirFieldsDifferently) {
  // The setters run in the order of the field numbers here: size is 1, oid 2 and path 3.
  tavrin::NewBlobObject blob;
  blob.set_size(1);
  blob.set_oid("a");
  blob.set_path("p");
  EXPECT_EQ(blob.SerializeAsString(), "\x08\x01\x12\x01" "a" "\x1a\x01p"s);
  tavrin::LFSPointer pointer;
  pointer.set_size(1);
  pointer.set_oid("a");
  // In this record oid is field 3 (0x1a), the number NewBlobObject gives to path. Parsing one as
  // the other would succeed and put the object ID into the path.
  EXPECT_EQ(pointer.SerializeAsString(), "\x08\x01\x1a\x01" "a"s);
}

// Names from git are bytes and pass any octets; object IDs and error texts are text and must be UTF-8.
TEST(ServiceWireTest, TextFieldsMustBeUtf8WhileBytesFieldsTakeAnything) {
  struct Case {
    std::string message, wire;
    bool parses;
  };
  // The bytes ff and fe cannot occur in UTF-8. ConflictFileHeader shows both kinds in one message:
  // field 3 takes them, while field 2, the commit OID, rejects them. The SSH row also has a zero
  // byte inside its data.
  const Case kCases[] = {
      {"tavrin.ConflictFileHeader", "\x1a\x02\xff\xfe"s, true},
      {"tavrin.ConflictFileHeader", "\x12\x02\xff\xfe"s, false},
      {"tavrin.ResolveConflictsResponse", "\x0a\x01\xff"s, false},
      {"tavrin.UserCreateBranchRequest", "\x12\x01\xff"s, true},
      {"tavrin.UserCreateBranchResponse", "\x12\x01\xff"s, false},
      {"tavrin.FindRefNameRequest", "\x1a\x01\xff"s, true},
      {"tavrin.FindRefNameRequest", "\x12\x01\xff"s, false},
      {"tavrin.SSHUploadPackRequest", "\x12\x02\x00\xff"s, true},
      {"tavrin.GetBlobsRequest.RevisionPath", "\x12\x01\xff"s, true},
      {"tavrin.DeleteRefsResponse", "\x0a\x01\xff"s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::unique_ptr<Message> m = NewMessage(c.message);
    ASSERT_NE(m.get(), nullptr);
    // Invalid text fails the parse of the whole message, not just of the one field.
    EXPECT_EQ(m->ParseFromString(c.wire), c.parses);
    // After a failed parse the message may be partly filled, so the round trip is compared just
    // for rows that parse.
    if (c.parses) {
      EXPECT_EQ(m->SerializeAsString(), c.wire);
    }
  }
}

// The JSON form uses each field's own name in lower camel case, spelling included.
TEST(ServiceWireTest, JsonNames) {
  tavrin::FindAllBranchesResponse::Branch found;
  found.set_name("m");
  found.mutable_target()->set_id("c");
  tavrin::Branch shared;
  shared.set_name("m");
  shared.mutable_target_commit()->set_id("c");
  // Equal bytes but different JSON: on the wire the two branches are interchangeable, while their
  // JSON keys differ, target against targetCommit. The name is a bytes field, so JSON shows it in
  // base64, where "m" becomes "bQ==".
  EXPECT_EQ(found.SerializeAsString(), shared.SerializeAsString());
  EXPECT_EQ(Json(found), R"({"name":"bQ==","target":{"id":"c"}})");
  EXPECT_EQ(Json(shared), R"({"name":"bQ==","targetCommit":{"id":"c"}})");

  tavrin::ConsistencyCheckRequest check;
  check.set_disable_reconcilliation(true);
  check.set_virtual_storage("v");
  // The misspelt key is part of the JSON form. Correcting the field's name would leave the wire
  // bytes alone but break readers of the JSON. The output order does not depend on the order of
  // the setters.
  EXPECT_EQ(Json(check), R"({"virtualStorage":"v","disableReconcilliation":true})");

  tavrin::ServerInfoResponse::StorageStatus status;
  status.set_writeable(true);
  status.set_fs_type("ext4");
  EXPECT_EQ(Json(status), R"({"writeable":true,"fsType":"ext4"})");

  tavrin::ConsistencyCheckResponse response;
  response.set_repl_job_id(7);
  // JSON writes 64-bit integers as strings, because many readers hold numbers as doubles and would
  // lose digits above 2^53.
  EXPECT_EQ(Json(response), R"({"replJobId":"7"})");

  // A commit author of the reference service travels like the shared one but is a type of its own.
  tavrin::FindLocalBranchCommitAuthor author;
  // Fields 1 and 2 hold one character each, 1a 02 08 01 is a date with seconds = 1, and 22 05 is
  // the timezone as five characters of text, so its sign and leading zero are kept.
  ASSERT_TRUE(author.ParseFromString("\x0a\x01n\x12\x01" "e" "\x1a\x02\x08\x01\x22\x05+0100"s));
  EXPECT_EQ(author.timezone(), "+0100");
  EXPECT_EQ(author.date().seconds(), 1);
  EXPECT_EQ(author.SerializeAsString(), "\x0a\x01n\x12\x01" "e" "\x1a\x02\x08\x01\x22\x05+0100"s);
  EXPECT_EQ(author.GetDescriptor()->full_name(), "tavrin.FindLocalBranchCommitAuthor");
}

}  // namespace
