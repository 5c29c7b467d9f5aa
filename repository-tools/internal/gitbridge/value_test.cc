#include "repository-tools/internal/gitbridge/value.h"

#include <gtest/gtest.h>

#include <sstream>

namespace repository_tools::gitbridge {
namespace {

TEST(TimeTest, RFC3339Forms) {
  struct Case {
    std::string text;
    Time time;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Time{}},
      {"1970-01-01T00:00:00Z", Time{0, 0, 0}},
      {"2021-03-04T05:06:07.5+02:00", Time{1614827167, 500000000, 7200}},
      {"2021-03-04T05:06:07.000000001-07:30", Time{1614861367, 1, -27000}},
      {"1969-12-31T23:59:59.999999999Z", Time{-1, 999999999, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.time), c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.time) << c.text;
  }
  EXPECT_TRUE(Time{}.IsZero());
  for (std::string_view bad : {"", "2021-03-04", "2021-03-04T05:06:07", "2021-13-04T05:06:07Z",
                               "2021-03-04T05:06:07.Z", "2021-03-04T05:06:07Z trailing"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

Value Sample() {
  Value rec = Value::Record();
  Value list = Value::List();
  list.items.push_back(Value::Typed("gitbridge.DeleteFile", Value::Record().Add("Path", Value::Bytes("x"))));
  Value map = Value::Map();
  map.items.push_back(Value::Bytes("k"));
  map.items.push_back(Value::Bytes("v"));
  rec.Add("Text", Value::Bytes(std::string("raw\xff\x00bytes", 10)))
      .Add("Flag", Value::Bool(true))
      .Add("Big", Value::Uint(~uint64_t{0}))
      .Add("Neg", Value::Int(-5))
      .Add("When", Value::TimeOf(Time{1614827167, 123456789, -3600}))
      .Add("List", std::move(list))
      .Add("Map", std::move(map))
      .Add("None", Value());
  return rec;
}

bool Yes(const base::Result<bool>& r) { return r.has_value() && *r; }

void ExpectSame(const Value& a, const Value& b) {
  EXPECT_EQ(EncodeValue(a), EncodeValue(b));
}

TEST(BinaryFormTest, RecordsRoundTripAndTheStreamEndsCleanly) {
  std::stringstream s;
  Encoder e(s);
  ASSERT_TRUE(e.Encode(Sample()).has_value());
  ASSERT_TRUE(e.Encode(Value::Record().Add("Second", Value::Bytes(""))).has_value());
  Decoder d(s);
  Value v;
  ASSERT_TRUE(Yes(d.Next(v)));
  ExpectSame(v, Sample());
  EXPECT_EQ(v.Field("Text")->bytes, std::string("raw\xff\x00bytes", 10));
  EXPECT_EQ(v.Field("When")->time.offset, -3600);
  ASSERT_TRUE(Yes(d.Next(v)));
  EXPECT_NE(v.Field("Second"), nullptr);
  auto end = d.Next(v);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
}

TEST(BinaryFormTest, EveryCutIsAnErrorNotAnEnd) {
  std::stringstream full;
  ASSERT_TRUE(Encoder(full).Encode(Sample()).has_value());
  const std::string bytes = full.str();
  for (size_t n = 1; n < bytes.size(); ++n) {
    std::stringstream cut(bytes.substr(0, n));
    Value v;
    auto r = Decoder(cut).Next(v);
    ASSERT_FALSE(r.has_value()) << "cut at " << n;
    EXPECT_NE(r.error().Text().find("read record"), std::string::npos);
  }
}

TEST(BinaryFormTest, MalformedBodiesAreErrors) {
  for (const std::string& body : {std::string("\x0f"), std::string("\x06\x01\x01"), std::string("\x01\x05" "ab"),
                                   std::string("\x07\xff\xff\xff\xff\x0f")}) {
    EXPECT_FALSE(DecodeValue(body).has_value());
  }
  // A length beyond the limit is refused before anything is read for it.
  std::stringstream huge(std::string("G\xff\xff\xff\xff\x7f", 6));
  Value v;
  auto r = Decoder(huge).Next(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("too large"), std::string::npos);
}

// The body of a record with one field holding `n` values of one byte each (nulls), or `n` flags.
std::string TinyValues(uint64_t n, bool flags) {
  Value rec = Value::Record();
  rec.Add("Junk", Value::List());
  std::string body = EncodeValue(rec);
  body.pop_back();  // the empty list's count
  std::string count;
  for (uint64_t x = n; ; x >>= 7) {
    count.push_back(static_cast<char>((x & 0x7f) | (x >= 0x80 ? 0x80 : 0)));
    if (x < 0x80) break;
  }
  body += count;
  for (uint64_t i = 0; i < n; ++i) body += flags ? std::string("\x02\x01", 2) : std::string(1, '\0');
  return body;
}

TEST(BinaryFormTest, DecodedSizeIsBoundedByTheInput) {
  // Each null or flag would take a whole value in memory, a hundred times its size and more.
  for (bool flags : {false, true}) {
    const std::string body = TinyValues(1 << 20, flags);
    auto v = DecodeValue(body);
    ASSERT_FALSE(v.has_value()) << flags;
    EXPECT_NE(v.error().Text().find("bytes decoded"), std::string::npos) << v.error().Text();
    std::stringstream frame;
    frame << 'G';
    for (uint64_t x = body.size(); ; x >>= 7) {
      frame.put(static_cast<char>((x & 0x7f) | (x >= 0x80 ? 0x80 : 0)));
      if (x < 0x80) break;
    }
    frame << body;
    Decoder dec(frame);
    Value out;
    auto more = dec.Next(out);
    ASSERT_FALSE(more.has_value());
    EXPECT_NE(more.error().Text().find("read record: record of "), std::string::npos) << more.error().Text();
  }
  // Small records of small values and big byte strings decode.
  auto small = DecodeValue(TinyValues(1000, true));
  ASSERT_TRUE(small.has_value()) << small.error().Text();
  EXPECT_EQ(small->Field("Junk")->items.size(), 1000u);
  const std::string big(66 << 20, 'd');
  Value rec = Value::Record();
  rec.Add("Diff", Value::Bytes(big));
  auto back = DecodeValue(EncodeValue(rec));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Field("Diff")->bytes.size(), big.size());
}

TEST(JSONTest, WritesInOrderAndReadsBack) {
  Value rec = Value::Record();
  rec.Add("b", Value::Bytes("q\"\\\n\x01\xc3\xa9\xff")).Add("a", Value::Uint(7)).Add("n", Value()).Add(
      "t", Value::Bool(false));
  const std::string json = ToJSON(rec);
  EXPECT_EQ(json, "{\"b\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\xff\",\"a\":7,\"n\":null,\"t\":false}");
  auto back = FromJSON(json);
  ASSERT_TRUE(back.has_value());
  ExpectSame(*back, rec);
}

TEST(JSONTest, EscapesAndErrors) {
  auto v = FromJSON(R"( {"s":"\u00e9\ud83d\ude00\/","neg":-3,"l":[1,true]} trailing)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Field("s")->bytes, "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(v->Field("neg")->i, -3);
  EXPECT_EQ(v->Field("l")->items.size(), 2u);
  for (std::string_view bad : {"", "{", "{\"a\" 1}", "[1,]", "\"abc", "1.5", "{\"a\":tru}"}) {
    EXPECT_FALSE(FromJSON(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace repository_tools::gitbridge
