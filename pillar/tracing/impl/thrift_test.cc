#include "pillar/tracing/impl/thrift.h"

#include <gtest/gtest.h>

#include <string>

namespace pillar::tracing::impl::thrift {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A struct {1: i32 1, 2: bool true, 20: string "ab", 21: list<i64> [-1, 2]}, written by hand from the
// protocols' definitions.
void WriteSample(Writer& w) {
  w.BeginStruct();
  w.Field(1, Type::kI32);
  w.I32(1);
  w.Field(2, Type::kBool);
  w.Bool(true);
  w.Field(20, Type::kString);
  w.String("ab");
  w.Field(21, Type::kList);
  w.List(Type::kI64, 2);
  w.I64(-1);
  w.I64(2);
  w.EndStruct();
}

TEST(ThriftTest, EncodingsMatchTheProtocols) {
  Writer compact(Protocol::kCompact);
  WriteSample(compact);
  // Field headers carry the ID delta and the type; 20 is 19 after 2, too far for a delta: zigzag varint 40.
  EXPECT_EQ(compact.Take(), Bytes({0x15, 0x02,               // 1: i32 zigzag(1)
                                   0x11,                     // 2: bool true in the header
                                   0x08, 0x28, 0x02, 'a', 'b',  // 20: string
                                   0x19, 0x26, 0x01, 0x04,   // 21: list of two i64: zigzag(-1), zigzag(2)
                                   0x00}));
  Writer binary(Protocol::kBinary);
  WriteSample(binary);
  EXPECT_EQ(binary.Take(), Bytes({0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,              //
                                  0x02, 0x00, 0x02, 0x01,                                //
                                  0x0b, 0x00, 0x14, 0x00, 0x00, 0x00, 0x02, 'a', 'b',   //
                                  0x0f, 0x00, 0x15, 0x0a, 0x00, 0x00, 0x00, 0x02,       //
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,       //
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}));

  Writer message(Protocol::kCompact);
  message.Message("emitBatch", kOneway, 0);
  EXPECT_EQ(message.Take(), Bytes({0x82, 0x81, 0x00, 0x09, 'e', 'm', 'i', 't', 'B', 'a', 't', 'c', 'h'}));
}

TEST(ThriftTest, RoundTrip) {
  for (Protocol p : {Protocol::kCompact, Protocol::kBinary}) {
    SCOPED_TRACE(p == Protocol::kCompact ? "compact" : "binary");
    Writer w(p);
    w.Message("call", kCall, 7);
    w.BeginStruct();
    w.Field(1, Type::kStruct);
    w.BeginStruct();
    w.Field(3, Type::kBool);
    w.Bool(false);
    w.Field(4, Type::kDouble);
    w.Double(-2.5);
    w.Field(300, Type::kI64);
    w.I64(INT64_MIN);
    w.Field(301, Type::kList);
    w.List(Type::kStruct, 20);  // longer than a short list header holds
    for (int i = 0; i < 20; ++i) {
      w.BeginStruct();
      w.Field(1, Type::kString);
      w.String(std::string(static_cast<size_t>(i * 10), 'x'));
      w.EndStruct();
    }
    w.EndStruct();
    w.EndStruct();
    std::string data = w.Take();

    auto m = ReadMessage(p, data);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->name, "call");
    EXPECT_EQ(m->kind, kCall);
    EXPECT_EQ(m->seq, 7);
    const Value& inner = m->args.Get(1);
    EXPECT_EQ(inner.Get(3).type, Type::kBool);
    EXPECT_EQ(inner.Get(3).i, 0);
    EXPECT_EQ(inner.Get(4).d, -2.5);
    EXPECT_EQ(inner.Get(300).i, INT64_MIN);
    ASSERT_EQ(inner.Get(301).list.size(), 20u);
    EXPECT_EQ(inner.Get(301).list[19].Get(1).s, std::string(190, 'x'));
    EXPECT_EQ(inner.Get(99).type, Type::kStop);

    // Every truncation is refused, and so are trailing bytes.
    for (size_t n = 0; n < data.size(); ++n) EXPECT_FALSE(ReadMessage(p, data.substr(0, n)).has_value()) << n;
    EXPECT_FALSE(ReadMessage(p, data + "x").has_value());
  }
}

TEST(ThriftTest, HostileInput) {
  // A list that claims more elements than there are bytes, and nesting without end.
  EXPECT_FALSE(ReadStruct(Protocol::kCompact, Bytes({0x19, 0xfc, 0xff, 0xff, 0xff, 0x0f})).has_value());
  EXPECT_FALSE(ReadStruct(Protocol::kBinary, Bytes({0x0f, 0x00, 0x01, 0x0c, 0x7f, 0xff, 0xff, 0xff})).has_value());
  EXPECT_FALSE(ReadStruct(Protocol::kCompact, std::string(10'000, '\x1c')).has_value());
  EXPECT_FALSE(ReadStruct(Protocol::kCompact, Bytes({0x1b, 0x00, 0x00})).has_value());  // a map
}

}  // namespace
}  // namespace pillar::tracing::impl::thrift
