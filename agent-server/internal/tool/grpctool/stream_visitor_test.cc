/*
 * Drives a stream visitor with scripted protobuf messages and checks the order rules it enforces,
 * how it picks and feeds callbacks, and the error texts it returns. A test builds a visitor from a
 * message that serves only as schema, then gives `Visit` a receive source and a list of options.
 * The source is a `FakeStream` or a lambda; both fill the message they are handed and fail with an
 * error, usually `kEOF`, once they run out. One visitor serves several visits in a row, so
 * progress is kept in the source and results in captured variables or a `Recorder`.
 */
#include "agent-server/internal/tool/grpctool/stream_visitor.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/tool/grpctool/automata/testdata/automata_test.pb.h"
#include "internal/tool/grpctool/grpctool.pb.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {
namespace {

namespace td = ::varnel::agent::grpctool::automata::testdata;
using Req = ::varnel::agent::grpctool::HttpRequest;

// A stream that hands out `msgs` and then ends (or fails with `end`).
class FakeStream {
 public:
  // Without `end` the stream finishes with plain `kEOF`. A given `end` takes its place, which lets
  // a test break the stream or wrap the end marker.
  explicit FakeStream(std::vector<Req> msgs, std::optional<base::Error> end = std::nullopt)
      : msgs_(msgs.begin(), msgs.end()), end_(std::move(end)) {}
  // Fills the caller's message in place. `m` must be an `HttpRequest`, because protobuf aborts on
  // a generic `CopyFrom` between different message types.
  base::Result<void> Recv(google::protobuf::Message& m) {
    // Counted before the check for an empty queue, so the failing receive at the end counts too:
    // two messages read to the end give 3.
    ++recvs;
    if (msgs_.empty()) return base::Fail(end_ ? *end_ : pillar::rpc::kEOF);
    m.CopyFrom(msgs_.front());
    msgs_.pop_front();
    return base::Ok();
  }
  int recvs = 0;

 private:
  std::deque<Req> msgs_;
  std::optional<base::Error> end_;
};

Req Header() {
  Req r;
  r.mutable_header()->mutable_request()->set_method("GET");
  r.mutable_header()->mutable_request()->set_url_path("/");
  return r;
}
Req Data(std::string d) {
  Req r;
  r.mutable_data()->set_data(std::move(d));
  return r;
}
// `mutable_trailer()` is enough to select the oneof member, even though nothing inside the trailer
// is set. Without the call the message would have no member at all.
Req Trailer() {
  Req r;
  r.mutable_trailer();
  return r;
}

// Builds a visitor or reports the failure and returns null. It uses `EXPECT_TRUE` because gtest's
// fatal `ASSERT` macros cannot be used in a function that returns a value. The streamed text is
// evaluated only when the check fails, so `error()` is not touched on success.
std::unique_ptr<StreamVisitor> MustVisitor(const google::protobuf::Message& proto) {
  auto v = NewStreamVisitor(proto);
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  return v ? std::move(*v) : nullptr;
}

// Records what a visit of the HTTP request envelope saw.
struct Recorder {
  // One entry per delivered message, in order of arrival; the end of the stream is counted in
  // `eofs` instead.
  std::vector<std::string> events;
  int eofs = 0;
  // The callbacks capture `this`, so the recorder must stay alive and in place for the whole
  // visit. The end-of-stream callback is last in the list, and a test further down relies on that
  // to replace it.
  std::vector<StreamVisitorOption> Options() {
    return {
        WithCallback(1, [this](const Req::Header& h) {
          events.push_back("header " + h.request().method());
          return base::Ok();
        }),
        WithCallback(2, [this](const Req::Data& d) {
          events.push_back("data " + d.data());
          return base::Ok();
        }),
        WithCallback(3, [this](const Req::Trailer&) {
          events.push_back("trailer");
          return base::Ok();
        }),
        WithEOFCallback([this] {
          ++eofs;
          return base::Ok();
        }),
    };
  }
};

TEST(StreamVisitorTest, HttpEnvelopeOrders) {
  auto v = MustVisitor(Req());
  struct Case {
    std::string_view name;
    std::vector<Req> msgs;
    std::string want_error;  // empty: success
    // Stays 0 for each failing case: the end callback must not run when the stream breaks the
    // order rules or stops too early.
    int want_eofs;
  };
  // In the error texts -2 is the state before the first message and -1 is the end of the stream;
  // other numbers are oneof field numbers. Take "data_then_end": the header moves -2 to 1, the
  // data moves 1 to 2, then `kEOF` asks for 2 to -1, but after 2 only 2 and 3 are allowed.
  const Case kCases[] = {
      {"full", {Header(), Data("a"), Data("b"), Data("c"), Trailer()}, "", 1},
      {"empty_body", {Header(), Trailer()}, "", 1},
      {"empty_stream", {}, "transition from -2 to -1 is not allowed. Allowed: [1]", 0},
      {"header_then_end", {Header()}, "transition from 1 to -1 is not allowed. Allowed: [2 3]", 0},
      {"data_then_end", {Header(), Data("a")}, "transition from 2 to -1 is not allowed. Allowed: [2 3]", 0},
      {"second_header", {Header(), Header()}, "transition from 1 to 1 is not allowed. Allowed: [2 3]", 0},
      {"after_trailer", {Header(), Trailer(), Data("x")}, "transition from 3 to 2 is not allowed. Allowed: [-1]", 0},
      {"data_first", {Data("x")}, "transition from -2 to 2 is not allowed. Allowed: [1]", 0},
      {"no_member", {Header(), Req()},
       "no fields in the oneof group varnel.agent.grpctool.HttpRequest.message is set", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // The stream takes a copy of the messages, so draining it leaves the table untouched.
    FakeStream s(c.msgs);
    auto r = v->Visit(s, rec.Options());
    // Checked ahead of the `ASSERT_FALSE` below, which would leave the whole test and hide this
    // count.
    EXPECT_EQ(rec.eofs, c.want_eofs);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
  // The table looks only at errors and end counts; this extra visit checks that callbacks run once
  // per message, in stream order, with the right contents.
  Recorder rec;
  FakeStream s({Header(), Data("a"), Data("b"), Trailer()});
  ASSERT_TRUE(v->Visit(s, rec.Options()).has_value());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"header GET", "data a", "data b", "trailer"}));
}

// A received message with no oneof member set is an error of its own and must not be mistaken for
// the end of the stream.
TEST(StreamVisitorTest, MessageWithoutMemberFailsEvenWhereTheEndIsAllowed) {
  auto v = MustVisitor(td::Scalars());
  int calls = 0;
  auto cb = [&](const google::protobuf::Message&) {
    ++calls;
    return base::Ok();
  };
  std::vector<StreamVisitorOption> opts;
  // One generic callback is registered for each of the fields 1 to 6, so the visit cannot fail for
  // a missing callback and has to reach the message itself.
  for (int n = 1; n <= 6; ++n) opts.push_back(WithCallback(n, cb));
  // Holds a single default-constructed message, which has no member set.
  std::deque<td::Scalars> msgs(1);
  auto r = v->Visit(
      [&](google::protobuf::Message& m) -> base::Result<void> {
        if (msgs.empty()) return base::Fail(pillar::rpc::kEOF);
        m.CopyFrom(msgs.front());
        msgs.pop_front();
        return base::Ok();
      },
      opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no fields in the oneof group varnel.agent.grpctool.automata.testdata.Scalars.value is set");
  EXPECT_EQ(calls, 0);
}

// Each callback takes the type of its own field, covering an integer, a string view, an enum,
// bytes, a message and a bool. The visitor has to unpack the member and pass it on in that form.
TEST(StreamVisitorTest, FieldCallbacksGetTheMembersValue) {
  auto v = MustVisitor(td::Scalars());
  std::vector<td::Scalars> msgs(6);
  msgs[0].set_number(-42);
  msgs[1].set_text("hello");
  msgs[2].set_kind(td::KIND_ONE);
  // The explicit length keeps the leading zero byte. Built from the bare literal, the string would
  // stop there and be empty, and the callback would record "raw 0" instead of "raw 2".
  msgs[3].set_raw(std::string("\0\1", 2));
  msgs[4].mutable_note()->set_text("moved");
  msgs[5].set_flag(true);
  size_t next = 0;
  std::vector<std::string> seen;
  // Declared outside the visit so that the moved note can be inspected after the visitor is done
  // with its message.
  td::Note kept;
  auto r = v->Visit(
      [&](google::protobuf::Message& m) -> base::Result<void> {
        // Tested before the index is used: after the sixth message `next` is 6, which equals the
        // size, and the stream ends.
        if (next == msgs.size()) return base::Fail(pillar::rpc::kEOF);
        m.CopyFrom(msgs[next++]);
        return base::Ok();
      },
      {
          WithCallback(1, [&](int64_t n) {
            seen.push_back("number " + std::to_string(n));
            return base::Ok();
          }),
          WithCallback(2, [&](std::string_view t) {
            seen.push_back("text " + std::string(t));
            return base::Ok();
          }),
          WithCallback(3, [&](td::Kind k) {
            seen.push_back("kind " + td::Kind_Name(k));
            return base::Ok();
          }),
          WithCallback(4, [&](std::string raw) {
            seen.push_back("raw " + std::to_string(raw.size()));
            return base::Ok();
          }),
          WithCallback(5, [&](td::Note note) {
            kept = std::move(note);
            return base::Ok();
          }),
          WithCallback(6, [&](bool f) {
            seen.push_back(f ? "flag true" : "flag false");
            return base::Ok();
          }),
      });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Five entries for six messages, because the callback for field 5 stores its note in `kept` and
  // adds nothing here.
  EXPECT_EQ(seen, (std::vector<std::string>{"number -42", "text hello", "kind KIND_ONE", "raw 2", "flag true"}));
  EXPECT_EQ(kept.text(), "moved") << "a member taken by value is the visitor's to give away";
}

// The parameter type decides what a callback receives. One that takes the generic `Message` or
// `HttpRequest`, by reference or by value, gets the whole envelope, while the field number still
// decides for which member it runs.
TEST(StreamVisitorTest, MessageCallbacksWinAndSeeTheWholeMessage) {
  auto v = MustVisitor(Req());
  std::vector<std::string> seen;
  FakeStream s({Header(), Data("x"), Trailer()});
  auto r = v->Visit(s, {
                           WithCallback(1, [&](const google::protobuf::Message& m) {
                             seen.push_back("any " + m.GetDescriptor()->name());
                             return base::Ok();
                           }),
                           WithCallback(2, [&](const Req& whole) {
                             seen.push_back("whole " + whole.data().data());
                             return base::Ok();
                           }),
                           WithCallback(3, [&](Req whole) {
                             seen.push_back(whole.has_trailer() ? "trailer" : "?");
                             return base::Ok();
                           }),
                       });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"any HttpRequest", "whole x", "trailer"}));
}

// Mistakes in the callback list must surface before the stream is touched, so each case also
// checks that nothing was received.
TEST(StreamVisitorTest, RegistrationErrorsComeBeforeAnyReceive) {
  auto v = MustVisitor(Req());
  // Accepts only the header, so it is the right type for field 1 and the wrong one for field 2.
  // The "wrong_type" case uses exactly that.
  auto ok = [](const Req::Header&) { return base::Ok(); };
  auto ok_msg = [](const Req&) { return base::Ok(); };
  auto ok_data = [](const Req::Data&) { return base::Ok(); };
  auto ok_trailer = [](const Req::Trailer&) { return base::Ok(); };
  struct Case {
    std::string_view name;
    std::vector<StreamVisitorOption> opts;
    // Only the beginning is compared, because the texts go on with details the test does not pin
    // down, such as the digits after "0x".
    std::string want_prefix;
  };
  // A whole-message callback and a field callback for the same number count as duplicates of each
  // other, as "twice_message_first" shows. In "missing_callback" fields 1 and 3 are covered, so
  // the error names field 2.
  const Case kCases[] = {
      {"twice_field", {WithCallback(1, ok), WithCallback(1, ok)}, "callback for 1 has already been defined: 0x"},
      {"twice_message_first", {WithCallback(1, ok_msg), WithCallback(1, ok)}, "callback for 1 has already been defined: "},
      {"not_a_member", {WithCallback(9, ok)}, "oneof varnel.agent.grpctool.HttpRequest.message does not have a field 9"},
      {"wrong_type",
       {WithCallback(2, ok)},
       "callback must be a function with one parameter of type varnel.agent.grpctool.HttpRequest or the oneof field "
       "type varnel.agent.grpctool.HttpRequest.Data, got: "},
      {"missing_callback",
       {WithCallback(1, ok), WithCallback(3, ok_trailer)},
       "no callback defined for field varnel.agent.grpctool.HttpRequest.data (2)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeStream s({Header(), Trailer()});
    auto r = v->Visit(s, c.opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << r.error().Text();
    EXPECT_EQ(s.recvs, 0);
  }
  // The complete set passes, which shows that the stream itself was not the cause of the failures
  // above. It also shows that the end callback is optional.
  FakeStream s({Header(), Trailer()});
  EXPECT_TRUE(v->Visit(s, {WithCallback(1, ok), WithCallback(2, ok_data), WithCallback(3, ok_trailer)}).has_value());
}

TEST(StreamVisitorTest, StartStateDecidesWhichMembersNeedCallbacks) {
  auto chain = MustVisitor(td::Chain());
  auto on_note = [](const td::Note&) { return base::Ok(); };
  // After "first", only "second" can come: "first" needs no callback.
  std::vector<td::Chain> msgs(1);
  msgs[0].mutable_second()->set_text("2");
  size_t next = 0;
  // Shares `next` across the visits below, so a visit that has to receive the message again needs
  // `next` set back to 0.
  auto recv = [&](google::protobuf::Message& m) -> base::Result<void> {
    if (next == msgs.size()) return base::Fail(pillar::rpc::kEOF);
    m.CopyFrom(msgs[next++]);
    return base::Ok();
  };
  // The visit begins as if field 1 had just been seen, so the moves are 1 to 2 and then 2 to -1.
  EXPECT_TRUE(chain->Visit(recv, {WithStartState(1), WithCallback(2, on_note)}).has_value());

  // In a loop the start state can come again, so it needs its callback.
  auto loop = MustVisitor(td::Loop());
  // `next` is still 1 from the visit before, which does no harm: the missing callback is found
  // before `recv` is called.
  auto r = loop->Visit(recv, {WithStartState(1), WithCallback(2, on_note)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no callback defined for field varnel.agent.grpctool.automata.testdata.Loop.ping (1)");

  // A start state that is not a state at all: nothing needs a callback, and nothing is allowed.
  next = 0;
  // The rewound `recv` delivers field 2, and the list of moves allowed from 77 is empty, so the
  // first message already fails.
  auto unknown = chain->Visit(recv, {WithStartState(77)});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "transition from 77 to 2 is not allowed. Allowed: []");
}

// Errors from a callback, from the stream and from the end callback must come back as the same
// error, not merely one with the same text; hence `SameAs`.
TEST(StreamVisitorTest, CallbackAndReceiveErrorsEndTheVisit) {
  auto v = MustVisitor(Req());
  const base::Error stop("stop here");
  FakeStream s({Header(), Data("a"), Data("b"), Trailer()});
  int datas = 0;
  auto r = v->Visit(s, {WithCallback(1, [](const Req::Header&) { return base::Ok(); }),
                        WithCallback(2, [&](const Req::Data&) -> base::Result<void> {
                          ++datas;
                          return base::Fail(stop);
                        }),
                        WithCallback(3, [](const Req::Trailer&) { return base::Ok(); })});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(stop));
  EXPECT_EQ(datas, 1);
  // The two receives are the header and the first data message; the second data message and the
  // trailer stay in the stream.
  EXPECT_EQ(s.recvs, 2) << "no receive after the callback failed";

  // This error arrives right after the header, where an end is not allowed either. The stream's
  // own error must win over a complaint about the transition.
  const base::Error broken = pillar::rpc::NewStatusError(base::StatusCode::kCanceled, "gone");
  FakeStream failing({Header()}, broken);
  Recorder rec;
  auto rf = v->Visit(failing, rec.Options());
  ASSERT_FALSE(rf.has_value());
  EXPECT_TRUE(rf.error().SameAs(broken));

  // The end of the stream is recognised through wrapping.
  FakeStream wrapped({Header(), Trailer()}, base::Wrap(pillar::rpc::kEOF, "recv"));
  Recorder rec2;
  EXPECT_TRUE(v->Visit(wrapped, rec2.Options()).has_value());
  EXPECT_EQ(rec2.eofs, 1);

  const base::Error eof_err("eof callback failed");
  FakeStream plain({Header(), Trailer()});
  Recorder rec3;
  auto opts = rec3.Options();
  // Drops the recorder's end callback, the last option in the list, so that the failing one below
  // takes its place.
  opts.pop_back();
  // Spelling out `base::Result<void>` gives the lambda that return type instead of the type of
  // `base::Fail`.
  opts.push_back(WithEOFCallback([&] { return base::Result<void>(base::Fail(eof_err)); }));
  auto re = v->Visit(plain, opts);
  ASSERT_FALSE(re.has_value());
  EXPECT_TRUE(re.error().SameAs(eof_err));
}

// Defects in the message definition are reported when the visitor is built, before there is any
// stream or callback.
TEST(NewStreamVisitorTest, SchemaDefects) {
  struct Case {
    std::string_view name;
    // `Message` is abstract and cannot be stored by value. The default instances live as long as
    // the program, so the pointers stay valid.
    const google::protobuf::Message* proto;
    std::string want;
  };
  const std::string p = "varnel.agent.grpctool.automata.testdata.";
  const Case kCases[] = {
      {"no_oneof", &td::NoOneof::default_instance(), "one oneof group is expected in " + p + "NoOneof, 0 defined"},
      {"two_oneofs", &td::TwoOneofs::default_instance(), "one oneof group is expected in " + p + "TwoOneofs, 2 defined"},
      {"no_transitions", &td::NoTransitions::default_instance(),
       "field " + p + "NoTransitions.y does not have any transitions defined"},
      {"outside_number", &td::OutsideNumber::default_instance(),
       "field number 3 is not part of oneof " + p + "OutsideNumber.m"},
      {"start_number", &td::StartNumber::default_instance(), "field number -2 is not part of oneof " + p + "StartNumber.m"},
      {"bad_first", &td::BadFirst::default_instance(), "field number 9 is not part of oneof " + p + "BadFirst.m"},
      {"empty_first", &td::EmptyFirst::default_instance(), "empty allowed field number list in oneof " + p + "EmptyFirst.m"},
      {"unreachable", &td::Unreachable::default_instance(), "unreachable fields in oneof " + p + "Unreachable.m: [2 3]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = NewStreamVisitor(*c.proto);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), c.want);
  }
  // The counterpart to the defects: a sound schema, whose transition table is read back through
  // the visitor.
  auto good = NewStreamVisitor(::varnel::agent::grpctool::HttpResponse());
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  const auto& t = (*good)->allowed_transitions();
  EXPECT_EQ(t.at(kStartState), std::vector<int32_t>{1});
  EXPECT_EQ(t.at(1), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(t.at(3), std::vector<int32_t>{-1});
  // Nothing may follow the end, so it appears only as a target and has no entry of its own.
  EXPECT_FALSE(t.contains(kEndState));
}

}  // namespace
}  // namespace agent_server::tool::grpctool
