/*
 * Checks the JSON and binary forms of the records, the checks made on commands, and what is left
 * of an error once it is made ready to cross to another process. The JSON tests compare the
 * decoded text literally, so a renamed key, a new key order or another time format fails them. The
 * binary tests compare only what ReadRecord returns with what WriteRecord was given, and so do not
 * pin the byte layout. Each test builds its own values and streams. Results are asserted before
 * they are dereferenced, since the later expectations need a value to look at.
 */
#include "repository-tools/internal/gitbridge/records.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.h"
#include "repository-tools/internal/git/git.h"

namespace repository_tools::gitbridge {
namespace {

TEST(JSONFormTest, ConflictsResultWithoutConflictsWritesNull) {
  std::stringstream out;
  ASSERT_TRUE(SerializeTo(out, ConflictsResult{}).has_value());
  auto json = base::Base64Decode(out.str());
  ASSERT_TRUE(json.has_value());
  // The line feed belongs to the JSON text, inside the base64, because SerializeTo adds it. An
  // empty list is written as null, not as [], and the error object is present even when nothing
  // failed.
  EXPECT_EQ(*json, "{\"conflicts\":null,\"error\":{\"Code\":0,\"Message\":\"\"}}\n");
  ConflictsResult back;
  // Leaves the list empty again before decoding, so the expectation below shows that null adds no
  // element.
  back.conflicts.push_back({});
  back.conflicts.clear();
  ASSERT_TRUE(Deserialize(out.str(), back).has_value());
  EXPECT_TRUE(back.conflicts.empty());
  EXPECT_EQ(back.error.code, 0u);
}

TEST(JSONFormTest, MergeCommandRoundTripsWithRawBytesAndNanoseconds) {
  // The byte 0xff is not valid UTF-8. It must pass through the JSON text neither escaped nor
  // replaced, as a repository path may hold arbitrary bytes.
  MergeCommand cmd{.repository = "/srv/r\xff.git",
                   .author_name = "Jane",
                   .author_mail = "jane@example.com",
                   .author_date = Time{1614827167, 120000000, 3600},
                   .message = "msg\n",
                   .ours = "main",
                   .theirs = "feature",
                   .allow_conflicts = true};
  auto text = Serialize(cmd);
  ASSERT_TRUE(text.has_value());
  auto json = base::Base64Decode(*text);
  ASSERT_TRUE(json.has_value());
  // 1614827167 is 03:06:07 UTC, and the offset of 3600 seconds makes it 04:06:07+01:00. The
  // 120000000 nanoseconds become ".12", without trailing zeros. Unlike the SerializeTo output,
  // this text ends at the brace, with no line feed.
  EXPECT_EQ(*json,
            "{\"repository\":\"/srv/r\xff.git\",\"author_name\":\"Jane\",\"author_mail\":\"jane@example.com\","
            "\"author_date\":\"2021-03-04T04:06:07.12+01:00\",\"message\":\"msg\\n\",\"ours\":\"main\","
            "\"theirs\":\"feature\",\"allow_conflicts\":true}");
  // Line breaks inside the base64 text are skipped.
  std::string broken = *text;
  // Offset 10 falls inside a group of four base64 characters (8 to 11), so the decoder has to
  // carry a partly read group across the break.
  broken.insert(10, "\r\n");
  auto back = MergeCommandFromSerialized(broken);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->repository, cmd.repository);
  EXPECT_EQ(back->author_date, cmd.author_date);
  EXPECT_TRUE(back->allow_conflicts);
}

TEST(JSONFormTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // "REPOSITORY" and "Ours" differ from the written keys only in case. "extra" holds a nested
  // object and list that must be skipped whole, and "author_date" is no field of ConflictsCommand.
  const std::string json =
      R"({"REPOSITORY":"/r","Ours":"a","theirs":"b","extra":{"x":[1]},"author_date":"0001-01-01T00:00:00Z"})";
  ConflictsCommand c;
  ASSERT_TRUE(Deserialize(base::Base64Encode(json), c).has_value());
  EXPECT_EQ(c.repository, "/r");
  EXPECT_EQ(c.ours, "a");
  EXPECT_EQ(c.theirs, "b");
  MergeCommand m;
  // A known key with a value of the wrong kind is an error, unlike an unknown key.
  EXPECT_FALSE(Deserialize(base::Base64Encode(R"({"ours":5})"), m).has_value());
  EXPECT_FALSE(Deserialize("not base64!", m).has_value());
}

TEST(VerifyTest, FirstFailingCheckWins) {
  // The message, ours and theirs are all empty here, yet only the missing message is reported.
  MergeCommand m{.repository = "/r", .author_name = "a", .author_mail = "m"};
  auto r = Verify(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "merge: invalid parameters: missing message");
  EXPECT_TRUE(base::Is(r.error(), kErrInvalidArgument));
  // The prefix replaces the default "merge", so a caller that verifies a merge command for another
  // operation gets its own name in the text.
  EXPECT_EQ(Verify(m, "resolve").error().Text(), "resolve: invalid parameters: missing message");
  EXPECT_EQ(Verify(ConflictsCommand{.repository = "/r"}).error().Text(),
            "conflicts: invalid parameters: missing ours");
  // Branch and submodule are both empty, and the branch is reported first.
  SubmoduleCommand s{.repository = "/r", .author_name = "a", .author_mail = "m", .commit_sha = "c"};
  auto sr = Verify(s);
  ASSERT_FALSE(sr.has_value());
  EXPECT_EQ(sr.error().Text(), "submodule: missing branch name");
  // This text has no "invalid parameters" part, so the error is recognized by its registered kind,
  // found down the chain, rather than by comparison with kErrInvalidArgument.
  EXPECT_NE(FindRegistered(sr.error(), RegisteredError::Kind::kInvalidArgument), nullptr);
  s.branch = "main";
  s.submodule = "sub";
  EXPECT_TRUE(Verify(s).has_value());  // the message is not checked
}

TEST(ErrorsTest, SerializableErrorKeepsTextsAndRegisteredTypes) {
  const base::Error plain = base::Wrap(base::Wrap(base::Error("inner"), "middle"), "outer");
  const base::Error s = SerializableError(plain);
  EXPECT_EQ(s.Text(), "outer: middle: inner");
  // Three wrap errors, each with its full text.
  const base::Error* e = &s;
  std::vector<std::string> texts;
  // Walks from the outermost link inwards, looking at each link's own payload. A link without a
  // registered payload adds no text.
  while (e != nullptr) {
    if (auto* p = dynamic_cast<const RegisteredError*>(e->OwnPayload())) {
      EXPECT_EQ(p->kind(), RegisteredError::Kind::kWrap);
      texts.push_back(p->value());
    }
    e = e->Cause();
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"outer: middle: inner", "middle: inner", "inner"}));

  const base::Error exists = base::Wrap(FileExistsError("dir/a"), "apply action gitbridge.CreateFile");
  const base::Error se = SerializableError(exists);
  EXPECT_EQ(se.Text(), "apply action gitbridge.CreateFile: file exists: \"dir/a\"");
  const RegisteredError* found = FindRegistered(se, RegisteredError::Kind::kFileExists);
  ASSERT_NE(found, nullptr);
  // The registered error at the end of the chain keeps its bare path as the value. The words "file
  // exists" and the quotes appear only in the text.
  EXPECT_EQ(found->value(), "dir/a");

  // Links that only mark their cause are not links of their own: a libgit2 failure carries its class that way.
  class Marker : public base::ErrorPayload {};
  const base::Error marked = base::Wrap(base::Error("could not find repository at '/r'")
                                            .WithPayload(std::make_shared<Marker>())
                                            .WithCode(base::StatusCode::kNotFound),
                                        "open repository");
  const base::Error sm = SerializableError(marked);
  EXPECT_EQ(sm.Text(), marked.Text());
  std::vector<std::string> marked_texts;
  for (const base::Error* link = &sm; link != nullptr; link = link->Cause()) {
    if (auto* p = dynamic_cast<const RegisteredError*>(link->OwnPayload())) marked_texts.push_back(p->value());
  }
  // Two entries, although a payload and a status code were attached as well. An entry for either
  // would repeat the inner text.
  EXPECT_EQ(marked_texts, (std::vector<std::string>{"open repository: could not find repository at '/r'",
                                                    "could not find repository at '/r'"}));

  // This error is already a registered wrap error without a cause, and it keeps its text and kind.
  const base::Error mc = SerializableError(kErrMergeConflict);
  EXPECT_EQ(mc.Text(), "merge conflict");
  EXPECT_EQ(RegisteredKind(mc), RegisteredError::Kind::kWrap);
}

TEST(ErrorsTest, ResultTravelsEveryRegisteredError) {
  // One error of each RegisteredError kind; a new kind needs an entry here to be covered.
  const base::Error errors[] = {IndexError("invalid path"), InvalidArgumentError("bad sig"),
                                FileNotFoundError("a"),     FileExistsError("b"),
                                DirectoryExistsError("c"),  HasConflictsError(),
                                EmptyError(),               WrapError("w: x", InvalidArgumentError("x"))};
  for (const auto& err : errors) {
    std::stringstream s;
    Encoder enc(s);
    ASSERT_TRUE(WriteRecord(enc, Result{.error = err}).has_value());
    Decoder dec(s);
    auto r = ReadRecord<Result>(dec);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(r->error->Text(), err.Text());
    // RegisteredKind looks at the error itself, so the last entry must come back as a wrap error
    // and cannot match through its cause.
    EXPECT_EQ(RegisteredKind(*r->error), RegisteredKind(err));
  }
}

TEST(BinaryRecordsTest, CommitParamsAndResolveCommandRoundTrip) {
  // NewSignature cleans the author: "A <x>\n" becomes "A x" and the 5 nanoseconds become 0. The
  // committer is filled in directly and keeps its 7 nanoseconds and negative offset for the
  // comparison after decoding.
  CommitParams p{.repository = "/r",
                 .author = NewSignature("A <x>\n", "a@x", Time{100, 5, 3600}),
                 .committer = {"C", "c@x", Time{200, 7, -60}},
                 .message = "m",
                 .parent = "",
                 .actions = {CreateFile{"a", true, "oid"}, MoveFile{"a", "b", ""}, DeleteFile{"c"},
                             CreateDirectory{"d"}, UpdateFile{"e", "o2"}, ChangeFileMode{"f", true}}};
  EXPECT_EQ(p.author.name, "A x");
  EXPECT_EQ(p.author.when.nanos, 0);
  std::stringstream s;
  Encoder enc(s);
  ASSERT_TRUE(WriteRecord(enc, p).has_value());
  ResolveCommand rc{.merge_command = {.repository = "/r", .author_date = Time{1, 2, 3}},
                    .resolutions = {{"o", "n", {{"id_1_1", "head"}}, ""}, {"o2", "n2", {}, "text"}}};
  ASSERT_TRUE(WriteRecord(enc, rc).has_value());
  // One decoder reads both records from the shared stream, so they must be requested in the order
  // they were written.
  Decoder dec(s);
  auto back = ReadRecord<CommitParams>(dec);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->committer.when, p.committer.when);
  // Stops the test on a wrong count, because the loop and the std::get calls below index into the
  // list.
  ASSERT_EQ(back->actions.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ActionTypeName(back->actions[i]), ActionTypeName(p.actions[i]));
  EXPECT_EQ(std::get<CreateFile>(back->actions[0]).oid, "oid");
  EXPECT_TRUE(std::get<CreateFile>(back->actions[0]).executable_mode);
  EXPECT_EQ(std::get<MoveFile>(back->actions[1]).new_path, "b");
  auto rb = ReadRecord<ResolveCommand>(dec);
  ASSERT_TRUE(rb.has_value()) << rb.error().Text();
  EXPECT_EQ(rb->merge_command.author_date, (Time{1, 2, 3}));
  ASSERT_EQ(rb->resolutions.size(), 2u);
  EXPECT_EQ(rb->resolutions[0].sections.at("id_1_1"), "head");
  EXPECT_EQ(rb->resolutions[1].content, "text");
  EXPECT_FALSE(ReadRecord<Patch>(dec).has_value());  // the end of the stream
}

TEST(BinaryRecordsTest, UnknownFieldsAreSkippedAndWrongKindsRefused) {
  Value v = ToBinaryValue(RebaseCommand{.repository = "/r", .branch_name = "b"});
  // Stands for a field that RebaseCommand does not know; decoding must still fill the known ones.
  v.Add("FutureField", Value::List());
  RebaseCommand r;
  ASSERT_TRUE(FromBinaryValue(v, r).has_value());
  EXPECT_EQ(r.branch_name, "b");
  Value bad = Value::Record();
  bad.Add("Repository", Value::Uint(3));
  EXPECT_FALSE(FromBinaryValue(bad, r).has_value());
  Value act = Value::Record();
  Value list = Value::List();
  // The list itself is well formed, but the type name of its item is none of the Action
  // alternatives.
  list.items.push_back(Value::Typed("gitbridge.EmptyError", Value::Record()));
  act.Add("Actions", std::move(list));
  CommitParams p;
  EXPECT_FALSE(FromBinaryValue(act, p).has_value());
}

TEST(ObjectIDTest, ValidateAndDecode) {
  const std::string good(40, 'a');
  EXPECT_TRUE(ValidateObjectID(good).has_value());
  // Upper-case digits, forty-one characters, an empty text and a trailing line feed, which is
  // refused rather than trimmed.
  for (const std::string& bad : {std::string(40, 'A'), good + "a", std::string(""), good + "\n"}) {
    auto r = ValidateObjectID(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::Is(r.error(), git::kErrInvalidObjectID));
  }
  EXPECT_EQ(ValidateObjectID("xyz").error().Text(), "invalid object ID: \"xyz\"");
  EXPECT_TRUE(IsZeroOID(std::string(40, '0')));
  EXPECT_FALSE(IsZeroOID(std::string(39, '0')));
  // Decoding is looser than validation: four digits are accepted and give two bytes, 0x0a and
  // 0xff, with upper case allowed. An odd number of digits ("abc") or a character that is no hex
  // digit ("zz") still fails.
  EXPECT_EQ(ObjectIDBytes("0aFF").value(), std::string("\x0a\xff", 2));
  EXPECT_FALSE(ObjectIDBytes("abc").has_value());
  EXPECT_FALSE(ObjectIDBytes("zz").has_value());
}

}  // namespace
}  // namespace repository_tools::gitbridge
