// Wire forms of the messages: encodings written out by hand, unknown fields kept across a decode and
// re-encode, enum values no schema names, and the JSON form.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "commit.pb.h"
#include "hook.pb.h"
#include "repository-service.pb.h"
#include "shared.pb.h"
#include "smarthttp.pb.h"

namespace {

using namespace std::string_literals;
using google::protobuf::Message;

// Works on the base class, so one helper serves all the messages here. A failed serialization is
// only recorded, because the ASSERT macros need a function that returns void; the caller still
// gets whatever was written.
std::string Encode(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(WireTest, RepositoryWithTwoFieldsEncodesOnlyThose) {
  tavrin::Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path("a.git");
  // A tag byte is the field number times 8 plus the wire type: 0x12 is field 2 with a length (type
  // 2), 0x1a is field 3. The literals are split because a hex escape takes all the hex digits
  // after it, so \x07 joined to "default" would swallow "defa". The s suffix builds the string
  // with its full length, which matters where the wire holds a zero byte.
  EXPECT_EQ(Encode(repo), "\x12\x07" "default" "\x1a\x05" "a.git"s);

  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(repo, &json).ok());
  EXPECT_EQ(json, R"({"storageName":"default","relativePath":"a.git"})");

  tavrin::Repository back;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"storageName":"default","relativePath":"a.git","vnProjectPath":"g/p"})", &back)
                  .ok());
  EXPECT_EQ(Encode(back), "\x12\x07" "default" "\x1a\x05" "a.git" "\x42\x03" "g/p"s);

  tavrin::InfoRefsRequest request;
  *request.mutable_repository() = repo;
  // 0x10 is the length of the nested message: 2 + 7 bytes for the storage name and 2 + 5 for the
  // path make 16. The inner bytes are the same as when the repository is encoded alone.
  EXPECT_EQ(Encode(request), "\x0a\x10\x12\x07" "default" "\x1a\x05" "a.git"s);
}

TEST(WireTest, JsonNamesAreLowerCamelCase) {
  tavrin::SetConfigRequest::Entry entry;
  entry.set_key("core.bare");
  entry.set_value_int32(3);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(entry, &json).ok());
  EXPECT_EQ(json, R"({"key":"core.bare","valueInt32":3})");

  tavrin::FetchRemoteRequest fetch;
  fetch.set_check_tags_changed(true);
  fetch.mutable_remote_params()->add_mirror_refmaps("all_refs");
  // Emptied first, so the next comparison holds whether the printer appends or replaces.
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(fetch, &json).ok());
  // remoteParams comes first although it was set second: the order follows the schema, not the
  // setter calls.
  EXPECT_EQ(json, R"({"remoteParams":{"mirrorRefmaps":["all_refs"]},"checkTagsChanged":true})");
}

// Fields under numbers a message does not declare, reserved ones included, are kept and written back.
TEST(WireTest, UnknownFieldsSurviveDecodeAndEncode) {
  struct Case {
    const char* name;
    // Points at the generated default instance, which lives as long as the program. It serves only
    // as a factory for its type and is not changed.
    const Message& prototype;
    std::string wire;
  };
  // Where a case has a declared field, it stands before the unknown ones, as the serializer writes
  // known fields first and appends the unknown ones after them. In the first case field 2 (0x12)
  // precedes field 1 (0x0a); with field 1 in front the bytes would come back in another order and
  // the comparison would fail.
  const Case kCases[] = {
      {"repository reserved 1 and 7", tavrin::Repository::default_instance(),
       "\x12\x01s" "\x0a\x01x" "\x3a\x01y"s},
      {"pre-receive field 3", tavrin::PreReceiveHookRequest::default_instance(), "\x22\x02in" "\x1a\x02hi"s},
      {"ref-name response reserved 1", tavrin::ListCommitsByRefNameResponse::default_instance(), "\x0a\x00"s},
      {"commit-for-tree reserved 1 and 3", tavrin::ListLastCommitsForTreeResponse::CommitForTree::default_instance(),
       "\x22\x01p" "\x08\x01\x18\x01"s},
      {"diverging reserved 4 to 6", tavrin::CountDivergingCommitsRequest::default_instance(),
       "\x38\x09" "\x20\x01\x28\x02\x30\x03"s},
      {"fetch-remote reserved 8", tavrin::FetchRemoteRequest::default_instance(), "\x40\x01"s},
      {"write-ref reserved 6", tavrin::WriteRefRequest::default_instance(), "\x30\x01"s},
      {"write-ref response reserved 1", tavrin::WriteRefResponse::default_instance(), "\x08\x01"s},
      {"remote reserved 2", tavrin::Remote::default_instance(), "\x12\x06origin"s},
      {"field-less response", tavrin::CreateRepositoryResponse::default_instance(), "\x7a\x03" "abc"s},
      {"fixed and group-free wire types", tavrin::ExitStatus::default_instance(),
       "\x08\x01" "\x15\x01\x02\x03\x04" "\x19\x01\x02\x03\x04\x05\x06\x07\x08"s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Called without an arena, New() returns a heap object that the caller owns.
    std::unique_ptr<Message> m(c.prototype.New());
    ASSERT_TRUE(m->ParseFromString(c.wire));
    // The round trip alone would also pass if the number were a declared field; this shows that
    // the bytes really went to the unknown set.
    EXPECT_GT(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(Encode(*m), c.wire);
  }
}

TEST(WireTest, ReservedNumbersDoNotReachDeclaredFields) {
  tavrin::CountDivergingCommitsRequest request;
  // 0x20 is field 4 as a varint and 0x38 below is field 7. A value sent under the reserved number
  // 4 must leave max_count at 0, while the same 5 under number 7 sets it. Parsing clears the
  // message first, so the two steps do not mix.
  ASSERT_TRUE(request.ParseFromString("\x20\x05"s));
  EXPECT_EQ(request.max_count(), 0);
  ASSERT_TRUE(request.ParseFromString("\x38\x05"s));
  EXPECT_EQ(request.max_count(), 5);

  tavrin::ListLastCommitsForTreeResponse::CommitForTree entry;
  // Fields 1 and 3 arrive here as length-delimited text, where the table above sends them as
  // varints. Neither form may reach the commit or the path.
  ASSERT_TRUE(entry.ParseFromString("\x0a\x02id" "\x1a\x01p"s));
  EXPECT_FALSE(entry.has_commit());
  EXPECT_EQ(entry.path_bytes(), "");
}

TEST(WireTest, DiscardingUnknownFieldsReachesNestedMessages) {
  // A pre-receive request with field 3, holding a repository with field 7.
  tavrin::PreReceiveHookRequest request;
  // The outer field 1 holds 6 bytes: field 2 with "s" and the undeclared field 7 with "y", 3 bytes
  // each. The outer field 3 follows with "hi".
  ASSERT_TRUE(request.ParseFromString("\x0a\x06\x12\x01s\x3a\x01y" "\x1a\x02hi"s));
  ASSERT_EQ(request.repository().storage_name(), "s");
  request.DiscardUnknownFields();
  // The nested length falls from 6 to 3, so the inner unknown field went as well and not just the
  // outer one.
  EXPECT_EQ(Encode(request), "\x0a\x03\x12\x01s"s);
}

TEST(WireTest, DefaultValuesPutNothingOnTheWire) {
  EXPECT_EQ(Encode(tavrin::TreeEntryResponse()), "");
  tavrin::ExitStatus zero;
  zero.set_value(0);
  // A scalar without explicit presence is skipped when it equals its default, so setting it to 0
  // leaves the same bytes as not setting it.
  EXPECT_EQ(Encode(zero), "");
  tavrin::GetArchiveRequest zip;
  // ZIP is the enum's zero value, so asking for it looks on the wire like leaving the format out.
  zip.set_format(tavrin::GetArchiveRequest::ZIP);
  zip.set_elide_path(false);
  EXPECT_EQ(Encode(zip), "");
  tavrin::SearchFilesByContentRequest search;
  search.set_query("q");
  search.set_chunked_response(false);
  EXPECT_EQ(Encode(search), "\x12\x01q"s);

  // An absent item cannot be told from an empty one once a field is at its default.
  tavrin::TreeEntryResponse missing;
  ASSERT_TRUE(missing.ParseFromString(""));
  // COMMIT is number 0 in this enum, so an empty message reads as a commit. The type alone does
  // not show that something was found.
  EXPECT_EQ(missing.type(), tavrin::TreeEntryResponse::COMMIT);
  tavrin::PreReceiveHookResponse without, with_zero;
  // Field 3 with length 0. Message fields track presence even when they are empty, so
  // has_exit_status() tells the two responses apart while both values read as 0.
  ASSERT_TRUE(with_zero.ParseFromString("\x1a\x00"s));
  EXPECT_FALSE(without.has_exit_status());
  EXPECT_TRUE(with_zero.has_exit_status());
  EXPECT_EQ(without.exit_status().value(), 0);
  EXPECT_EQ(with_zero.exit_status().value(), 0);
}

TEST(WireTest, AbsentMessagesReadAsZeroValues) {
  tavrin::CloneFromPoolRequest request;
  EXPECT_FALSE(request.has_pool());
  // Getters on an absent submessage return a shared default instance, so a chain of them needs no
  // null checks. Only has_pool() tells whether the pool was sent.
  EXPECT_FALSE(request.pool().has_repository());
  EXPECT_EQ(request.pool().repository().storage_name(), "");
  EXPECT_EQ(request.remote().mirror_refmaps_size(), 0);
  tavrin::GetRawChangesResponse changes;
  // One element of field 1 with length 0: an empty change, not an empty list, which is why index 0
  // may be read below.
  ASSERT_TRUE(changes.ParseFromString("\x0a\x00"s));
  EXPECT_EQ(changes.raw_changes(0).operation(), tavrin::GetRawChangesResponse::RawChange::UNKNOWN);
  EXPECT_EQ(changes.raw_changes(0).new_path_bytes(), "");
}

// Enums are open: a number no value names is kept, re-encoded, and printed as the number.
TEST(WireTest, UndeclaredEnumNumbersAreKept) {
  struct Case {
    const char* name;
    const Message& prototype;
    std::string wire;
    // The expected debug text. It is empty for a value of 0, which the printer leaves out and the
    // encoder does not write.
    std::string text;
  };
  // Each wire is one varint field: 0x20 is field 4, 0x28 field 5, 0x70 field 14. The negative case
  // takes ten bytes, because an enum number is extended to 64 bits before it is written: nine
  // groups of 7 bits and one last bit.
  const Case kCases[] = {
      {"entry type 2", tavrin::TreeEntry::default_instance(), "\x20\x02"s, "type: 2"},
      {"entry type blob", tavrin::TreeEntry::default_instance(), "\x20\x00"s, ""},
      {"entry type commit", tavrin::TreeEntry::default_instance(), "\x20\x03"s, "type: COMMIT"},
      {"object type 1", tavrin::TreeEntryResponse::default_instance(), "\x08\x01"s, "type: BLOB"},
      {"find-commits order 2", tavrin::FindCommitsRequest::default_instance(), "\x70\x02"s, "order: 2"},
      {"find-all-commits order 2", tavrin::FindAllCommitsRequest::default_instance(), "\x28\x02"s, "order: DATE"},
      {"transaction state 7", tavrin::ReferenceTransactionHookRequest::default_instance(), "\x20\x07"s, "state: 7"},
      {"archive format 9", tavrin::GetArchiveRequest::default_instance(), "\x20\x09"s, "format: 9"},
      {"archive format tar.bz2", tavrin::GetArchiveRequest::default_instance(), "\x20\x03"s, "format: TAR_BZ2"},
      {"raw change operation 9", tavrin::GetRawChangesResponse::RawChange::default_instance(), "\x28\x09"s,
       "operation: 9"},
      {"raw change type changed", tavrin::GetRawChangesResponse::RawChange::default_instance(), "\x28\x06"s,
       "operation: TYPE_CHANGED"},
      {"negative object type", tavrin::TreeEntryResponse::default_instance(),
       "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, "type: -1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m(c.prototype.New());
    ASSERT_TRUE(m->ParseFromString(c.wire));
    // An undeclared number stays in the enum field itself. A closed enum would have moved it to
    // the unknown set, and the getter would show the default instead.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(m->ShortDebugString(), c.text);
    // A zero value is not written back.
    EXPECT_EQ(Encode(*m), c.text.empty() ? "" : c.wire);
  }
  EXPECT_EQ(tavrin::OperationMsg::Scope_Name(tavrin::OperationMsg::STORAGE), "STORAGE");
  // IsValid only tells whether a number has a name. Parsing does not ask it, so code that switches
  // on an enum must expect numbers that fail this check.
  EXPECT_FALSE(tavrin::OperationMsg::Scope_IsValid(1));
  EXPECT_FALSE(tavrin::TreeEntry::EntryType_IsValid(2));
}

// Three kinds of object type, each numbered its own way.
TEST(WireTest, ObjectTypeEnumsNumberDifferently) {
  // The same number means different things: 3 is a tag in TreeEntryResponse but a commit in
  // TreeEntry. Converting between the enums must go name by name, as a cast would compile and give
  // the wrong type.
  EXPECT_EQ(tavrin::TreeEntryResponse::BLOB, 1);
  EXPECT_EQ(tavrin::TreeEntry::BLOB, 0);
  EXPECT_EQ(tavrin::BLOB, 2);
  EXPECT_EQ(tavrin::TreeEntry::COMMIT, 3);
  EXPECT_EQ(tavrin::TreeEntryResponse::TAG, 3);
  EXPECT_EQ(tavrin::TAG, 4);
}

TEST(WireTest, NumericWidthsAndSignsAreKept) {
  tavrin::CommitLanguagesResponse::Language language;
  language.set_share(0.1f);
  language.set_file_count(std::numeric_limits<uint32_t>::max());
  language.set_bytes(std::numeric_limits<uint64_t>::max());
  // The float 0.1 is 0x3dcccccd, written as four bytes with the lowest first. The largest uint32
  // takes five varint bytes (28 bits and then the last 4 as 0x0f), the largest uint64 takes ten.
  const std::string wire = "\x15\xcd\xcc\xcc\x3d" "\x20\xff\xff\xff\xff\x0f"
                           "\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;
  EXPECT_EQ(Encode(language), wire);
  tavrin::CommitLanguagesResponse::Language back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.share(), 0.1f);
  // The nearest float to 0.1 is not the nearest double, so widening the share shows the
  // difference. Compare it as a float.
  EXPECT_NE(static_cast<double>(back.share()), 0.1);
  EXPECT_EQ(back.file_count(), 4294967295u);
  EXPECT_EQ(back.bytes(), 18446744073709551615u);

  tavrin::RepositorySizeResponse size;
  size.set_size(-2);
  // A negative int64 is written in two's complement and so takes ten bytes. The lowest 7 bits of
  // -2 are 0x7e, and with the continuation bit they become 0xfe.
  EXPECT_EQ(Encode(size), "\x08\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
}

TEST(WireTest, RepeatedFieldsWriteOneEntryPerElementInOrder) {
  tavrin::GetArchiveRequest archive;
  archive.add_exclude("a");
  archive.add_exclude("");
  archive.add_exclude("b");
  // The empty element keeps its place as 0x32 0x00. The rule that drops defaults holds for single
  // fields, not for elements of a repeated one; dropping it would shift the later elements.
  EXPECT_EQ(Encode(archive), "\x32\x01" "a" "\x32\x00" "\x32\x01" "b"s);

  tavrin::GetRawChangesResponse changes;
  changes.add_raw_changes();
  changes.add_raw_changes()->set_operation(tavrin::GetRawChangesResponse::RawChange::ADDED);
  EXPECT_EQ(Encode(changes), "\x0a\x00" "\x0a\x02\x28\x01"s);
  tavrin::GetRawChangesResponse back;
  ASSERT_TRUE(back.ParseFromString(Encode(changes)));
  EXPECT_EQ(back.raw_changes_size(), 2);

  tavrin::FindMergeBaseRequest merge_base;
  ASSERT_TRUE(merge_base.ParseFromString("\x12\x01x\x12\x00\x12\x01y"s));
  ASSERT_EQ(merge_base.revisions_size(), 3);
  EXPECT_EQ(merge_base.revisions(0), "x");
  EXPECT_EQ(merge_base.revisions(1), "");
  EXPECT_EQ(merge_base.revisions(2), "y");

  // Bytes fields carry what git gives, valid UTF-8 or not.
  tavrin::GetTreeEntriesRequest listing;
  // 0xff and 0xfe occur in no valid UTF-8 text. A proto3 string field would fail to parse them,
  // while a bytes field carries them unchanged.
  listing.set_path("\xff\xfe/dir"s);
  tavrin::GetTreeEntriesRequest listing_back;
  ASSERT_TRUE(listing_back.ParseFromString(Encode(listing)));
  EXPECT_EQ(listing_back.path(), "\xff\xfe/dir"s);
}

TEST(WireTest, OneofMembersAreSentEvenAtTheirZeroValue) {
  using Entry = tavrin::SetConfigRequest::Entry;
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*set)(Entry&);
    std::string wire;
    Entry::ValueCase value_case;
  };
  const Case kCases[] = {
      {"bool false", [](Entry& e) { e.set_value_bool(false); }, "\x20\x00"s, Entry::kValueBool},
      {"int32 zero", [](Entry& e) { e.set_value_int32(0); }, "\x18\x00"s, Entry::kValueInt32},
      {"empty text", [](Entry& e) { e.set_value_str(""); }, "\x12\x00"s, Entry::kValueStr},
      {"key only", [](Entry& e) { e.set_key("k"); }, "\x0a\x01k"s, Entry::VALUE_NOT_SET},
      {"last member wins",
       [](Entry& e) {
         // Setting one member clears the one before it, so "x" is gone and only field 3 with 7 is
         // written.
         e.set_value_str("x");
         e.set_value_int32(7);
       },
       "\x18\x07"s, Entry::kValueInt32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Entry entry;
    c.set(entry);
    EXPECT_EQ(Encode(entry), c.wire);
    Entry back;
    ASSERT_TRUE(back.ParseFromString(c.wire));
    // The case, not the value, tells which member was sent: an entry with false and an entry with
    // only a key both read false from value_bool().
    EXPECT_EQ(back.value_case(), c.value_case);
  }
  Entry none;
  EXPECT_EQ(none.value_str(), "");
  EXPECT_EQ(none.value_int32(), 0);
  EXPECT_FALSE(none.value_bool());
}

TEST(WireTest, EmptyMessageFieldIsPresent) {
  tavrin::FetchRemoteRequest with_empty;
  // Calling the mutable accessor is enough to create the submessage, even when nothing in it is
  // set.
  with_empty.mutable_remote_params();
  EXPECT_EQ(Encode(with_empty), "\x52\x00"s);
  tavrin::FetchRemoteRequest back;
  ASSERT_TRUE(back.ParseFromString("\x52\x00"s));
  EXPECT_TRUE(back.has_remote_params());
  // Parsing replaces the old content, so the presence left by the parse above does not carry over.
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_remote_params());
}

// Using the deprecated fields is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(WireTest, DeprecatedFieldsStillTravel) {
  tavrin::ListLastCommitsForTreeRequest request;
  request.set_literal_pathspec(true);
  EXPECT_EQ(Encode(request), "\x30\x01"s);
  tavrin::GetRawChangesResponse::RawChange change;
  change.set_new_path("n");
  change.set_new_path_bytes("n");
  // The old and the new path field are independent, numbers 3 and 9. Setting one does not fill the
  // other, so a sender that serves old and new readers sets both.
  EXPECT_EQ(Encode(change), "\x1a\x01n" "\x4a\x01n"s);
  tavrin::GetRawChangesResponse::RawChange back;
  ASSERT_TRUE(back.ParseFromString("\x22\x01o"s));
  EXPECT_EQ(back.old_path(), "o");
}
#pragma GCC diagnostic pop

}  // namespace
