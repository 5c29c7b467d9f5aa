/*
 * Checks pkt-line framing in both directions: writing a text, cutting a packet off a buffer, and
 * scanning a stream that arrives in pieces. Small writers that record or fail stand behind the
 * writing tests, while the splitting tests feed literal bytes straight to the function. The
 * scanning tests go through one helper that collects packets until the scan stops, then hands back
 * the error. Expected error texts are compared in full, so rewording a message breaks these tests.
 */
#include "repository-tools/internal/git/pktline/pktline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/chunk_reader.h"

namespace repository_tools::git::pktline {
namespace {

// Counts calls as well as bytes, because the output alone could not show whether prefix and
// payload went out in one write.
class StringWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char> data) override {
    out.append(data.data(), data.size());
    ++writes;
    return {.n = data.size()};
  }
  std::string out;
  int writes = 0;
};

class FailingWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char>) override { return {.n = 0, .err = base::Error("disk full")}; }
};

TEST(WriteString, WritesPrefixAndPayloadInOneWriteAndReturnsTextLength) {
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  // The prefix counts its own 4 bytes: "done\n" is 5 + 4 = 9, 250 + 4 = 254 is 00fe, and 65516 + 4
  // = 65520 is fff0, the longest packet that may be written.
  const std::vector<Case> cases = {
      {"done\n", "0009"},
      {"", "0004"},
      {std::string(65516, 'a'), "fff0"},
      {std::string(250, 'x'), "00fe"},
  };
  for (const Case& c : cases) {
    StringWriter w;
    base::IoResult res = WriteString(w, c.text);
    ASSERT_TRUE(res.ok()) << c.want_prefix;
    EXPECT_EQ(res.n, c.text.size());
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.out, c.want_prefix + c.text);
  }
}

TEST(WriteString, RefusesTooLargeTextAndWritesNothing) {
  StringWriter w;
  // One byte over the limit: 65517 + 4 = 65521.
  base::IoResult res = WriteString(w, std::string(65517, 'a'));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->Text(), "string too large: 65517 bytes");
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(w.writes, 0);
}

TEST(WriteString, PassesTheWritersError) {
  FailingWriter w;
  base::IoResult res = WriteString(w, "done\n");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->Text(), "disk full");
  // The text's length comes back although the writer took nothing, so a caller must judge success
  // by the error and not by the count.
  EXPECT_EQ(res.n, 5u);
}

TEST(SplitPacket, CutsPacketsAndReportsErrors) {
  struct Case {
    std::string name;
    std::string input;
    bool at_eof;
    size_t want_advance;
    std::string want_packet;  // "" with advance 0: more input wanted
    std::string want_error;
  };
  // The same bytes can mean different things: "0009do" asks for more input while the stream is
  // open and is an error once it has ended.
  const std::vector<Case> cases = {
      {"flush", "0000rest", false, 4, "0000", ""},
      {"empty data packet", "0004", true, 4, "0004", ""},
      {"delimiter", "0001", false, 4, "0001", ""},
      {"whole packet", "0009done\n0000", false, 9, "0009done\n", ""},
      {"upper case digits", "000Ahello\nX", false, 10, "000Ahello\n", ""},
      {"partial waits", "0009do", false, 0, "", ""},
      {"short prefix waits", "00", false, 0, "", ""},
      {"nothing at end", "", true, 0, "", ""},
      {"not hex", "zzzz", false, 0, "", "pktLineSplitter: decode length: parsing \"zzzz\": invalid syntax"},
      {"negative", "-001", false, 0, "", "pktLineSplitter: invalid length: -1"},
      {"negative zero is flush-sized", "-000", false, 4, "-000", ""},
      {"incomplete prefix", "00", true, 0, "", "pktLineSplitter: incomplete length prefix on \"00\""},
      {"cut off payload", "0009do", true, 0, "",
       "pktLineSplitter: less than 9 bytes in input \"0009do\": unexpected EOF"},
  };
  for (const Case& c : cases) {
    base::Result<Split> got = SplitPacket(c.input, c.at_eof);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->advance, c.want_advance) << c.name;
    EXPECT_EQ(got->packet.value_or(""), c.want_packet) << c.name;
  }
}

TEST(SplitPacket, CutOffPacketIsUnexpectedEof) {
  // The prefix 0010 promises 16 bytes, but only 7 are there.
  base::Result<Split> got = SplitPacket("0010abc", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kUnexpectedEof));
}

// Packets are copied into strings because each view is valid only until the next scan.
std::vector<std::string> ScanAll(const std::string& input, size_t chunk, std::optional<base::Error>* err,
                                 size_t max_packet = kMaxPktSize) {
  testsupport::ChunkReader r(input, chunk);
  Scanner s(r, max_packet);
  std::vector<std::string> out;
  while (s.Scan()) out.emplace_back(s.Packet());
  *err = s.Err();
  return out;
}

TEST(Scanner, SplitsAStreamFedInSmallPieces) {
  // With its prefix this payload makes 65535 bytes, the most four hex digits can express. The
  // prefix is written by hand since `WriteString` stops at 65520.
  const std::string big(kMaxPktSize - 4, 'p');
  const std::string input = "001e# service=git-upload-pack\n0000" + std::string("ffff") + big + "0009done\n";
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
    std::optional<base::Error> err;
    std::vector<std::string> got = ScanAll(input, chunk, &err);
    // The message is evaluated only when the check fails, so the error is not dereferenced while
    // it is empty.
    EXPECT_FALSE(err.has_value()) << chunk << ": " << err->Text();
    ASSERT_EQ(got.size(), 4u) << chunk;
    EXPECT_EQ(got[0], "001e# service=git-upload-pack\n");
    EXPECT_TRUE(IsFlush(got[1]));
    EXPECT_EQ(Data(got[2]), big);
    EXPECT_EQ(Data(got[3]), "done\n");
  }
}

TEST(Scanner, StopsAtTheFirstError) {
  std::optional<base::Error> err;
  // A flush packet, then three stray digits that cannot form a prefix.
  std::vector<std::string> got = ScanAll("0000000", 2, &err);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "pktLineSplitter: incomplete length prefix on \"000\"");
}

TEST(Scanner, RefusesPacketsLongerThanItsBuffer) {
  std::optional<base::Error> err;
  // 0xfff5 is 65525, a length the default buffer would accept but 5 bytes over the smaller one
  // given here.
  std::vector<std::string> got = ScanAll("fff5" + std::string(0xfff5 - 4, 'x'), 4096, &err, kMaxWrittenPktSize);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "pktLineSplitter: packet longer than 65520 bytes");
}

TEST(Packet, DataAndFlush) {
  EXPECT_TRUE(IsFlush("0000"));
  EXPECT_FALSE(IsFlush("0004"));
  // The whole packet is compared, so a flush followed by other bytes does not count.
  EXPECT_FALSE(IsFlush("0000x"));
  EXPECT_EQ(Data("0009done\n"), "done\n");
  EXPECT_EQ(Data("0004"), "");
}

}  // namespace
}  // namespace repository_tools::git::pktline
