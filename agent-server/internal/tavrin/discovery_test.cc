/*
 * Checks the advertisement parser against hand-built pkt-line streams and against the output of a
 * real git repository. The hand-built streams are joined from `Pkt` lines and literal flushes and
 * fed through a reader that limits the size of each read, so packets arrive cut at awkward places.
 * Both the parsed contents and what the record holds after a failure are checked. The last test
 * needs a `git` program that can be run.
 */
#include "agent-server/internal/tavrin/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/chunk_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace agent_server::tavrin {
namespace {

using ::testing::ElementsAre;

// One pkt-line of `payload`.
std::string Pkt(const std::string& payload) {
  // The length counts its own four digits: "hello\n" has 6 bytes and gets the prefix "000a". The
  // fifth byte of the buffer is for the terminating NUL of `snprintf`.
  char prefix[5];
  std::snprintf(prefix, sizeof prefix, "%04zx", payload.size() + 4);
  return std::string(prefix, 4) + payload;
}

const std::string kOid1 = "1111111111111111111111111111111111111111";
const std::string kOid2 = "2222222222222222222222222222222222222222";
const std::string kService = Pkt("# service=git-upload-pack\n");
// The NUL is added as a one-character string, since inside a literal it would end the text when
// converted to `std::string`.
const std::string kFirstRef = Pkt(kOid1 + " HEAD" + std::string(1, '\0') + "multi_ack side-band-64k ofs-delta\n");

TEST(ReferenceDiscovery, ParsesWellFormedAdvertisement) {
  const std::string input = kService + "0000" + kFirstRef + Pkt(kOid1 + " refs/heads/main\n") +
                            Pkt(kOid2 + " refs/tags/v1^{}\n") + "0000";
  // One byte at a time cuts through each length prefix, 7 drifts across packet borders, and 65536
  // offers the whole input at once. The result must be the same.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 16}) {
    // A new record per round: Parse appends to Refs and adds to the counters, so a reused one
    // would carry over the previous round.
    testsupport::ChunkReader r(input, chunk);
    ReferenceDiscovery d;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.Parse(r).has_value());
    // The service line, a flush, three references and the final flush.
    EXPECT_EQ(d.Packets, 6);
    // Line feeds and length digits are left out, while the NUL counts as one: 25 + 45 + 1 + 33 +
    // 56 + 56 = 216 bytes.
    const int64_t want_payload = std::string("# service=git-upload-pack").size() +
                                 (kOid1 + " HEAD").size() + 1 + std::string("multi_ack side-band-64k ofs-delta").size() +
                                 (kOid1 + " refs/heads/main").size() + (kOid2 + " refs/tags/v1^{}").size();
    EXPECT_EQ(d.PayloadSize, want_payload);
    ASSERT_EQ(d.Refs.size(), 3u);
    EXPECT_EQ(d.Refs[0].Oid, kOid1);
    EXPECT_EQ(d.Refs[0].Name, "HEAD");
    EXPECT_EQ(d.Refs[1].Name, "refs/heads/main");
    EXPECT_EQ(d.Refs[2].Oid, kOid2);
    EXPECT_EQ(d.Refs[2].Name, "refs/tags/v1^{}");
    EXPECT_THAT(d.Caps, ElementsAre("multi_ack", "side-band-64k", "ofs-delta"));
    EXPECT_GE(d.FirstPacket, before);
    EXPECT_GE(d.LastPacket, d.FirstPacket);
  }
}

TEST(ReferenceDiscovery, KeepsSpacesAndNulInLaterNamesAndEmptyCapability) {
  // Only the first reference line is split at a NUL. In the second one the NUL and the "x" after
  // it belong to the name, as does the space.
  const std::string input = kService + "0000" + Pkt(kOid1 + " HEAD" + std::string(1, '\0')) +
                            Pkt(kOid2 + " refs/heads/a b" + std::string(1, '\0') + "x") + "0000";
  testsupport::ChunkReader r(input);
  ReferenceDiscovery d;
  ASSERT_TRUE(d.Parse(r).has_value());
  EXPECT_THAT(d.Caps, ElementsAre(""));
  ASSERT_EQ(d.Refs.size(), 2u);
  EXPECT_EQ(d.Refs[1].Name, "refs/heads/a b" + std::string(1, '\0') + "x");
}

TEST(ReferenceDiscovery, RefusesDeparturesFromTheSequence) {
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;
    // Packets accepted before the failure; the refused one is not counted.
    int want_packets;
  };
  // Each input breaks the sequence at one point, and the packet count shows where: a missing final
  // flush leaves 3 (service, flush, first reference), a second flush at the end leaves 4. In the
  // short packet, "0032" is hexadecimal for 50 bytes including the prefix, but 7 are there.
  const std::vector<Case> cases = {
      {"empty stream", "", "received no references", 0},
      {"no final flush", kService + "0000" + kFirstRef, "discovery ended prematurely", 3},
      {"receive-pack header", Pkt("# service=git-receive-pack\n") + "0000",
       "unexpected header \"# service=git-receive-pack\"", 0},
      {"flush after final flush", kService + "0000" + kFirstRef + "0000" + "0000", "received packet after flush", 4},
      {"ref after final flush", kService + "0000" + kFirstRef + "0000" + Pkt(kOid2 + " refs/heads/x\n"),
       "received packet after flush", 4},
      {"first line without NUL", kService + "0000" + Pkt(kOid1 + " HEAD\n") + "0000", "invalid first reference line",
       2},
      {"first line without space", kService + "0000" + Pkt(kOid1 + std::string(1, '\0') + "caps\n") + "0000",
       "invalid reference line", 2},
      {"later line without space", kService + "0000" + kFirstRef + Pkt(kOid2 + "\n") + "0000",
       "invalid reference line", 3},
      {"delimiter instead of flush", kService + "0001", "missing flush after service announcement", 1},
      {"data instead of flush", kService + kFirstRef, "missing flush after service announcement", 1},
      {"incomplete prefix", kService + "00", "pktLineSplitter: incomplete length prefix on \"00\"", 1},
      {"short last packet", kService + "0000" + "0032abc",
       "pktLineSplitter: less than 50 bytes in input \"0032abc\": unexpected EOF", 2},
      {"length not hex", kService + "0000" + "wxyz", "pktLineSplitter: decode length: parsing \"wxyz\": invalid syntax",
       2},
  };
  // Reads of 5 bytes never line up with the four-digit prefixes for long, so errors must not
  // depend on how the input is cut.
  for (const Case& c : cases) {
    testsupport::ChunkReader r(c.input, 5);
    ReferenceDiscovery d;
    base::Result<void> got = d.Parse(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
    EXPECT_EQ(d.Packets, c.want_packets) << c.name;
    // Still the default time point, since LastPacket is set only after the final checks.
    EXPECT_EQ(d.LastPacket, std::chrono::steady_clock::time_point()) << c.name;
  }
}

TEST(ReferenceDiscovery, SetsFirstPacketEvenWhenTheFirstPacketIsRefused) {
  testsupport::ChunkReader r(Pkt("hello\n"));
  ReferenceDiscovery d;
  ASSERT_FALSE(d.Parse(r).has_value());
  EXPECT_NE(d.FirstPacket, std::chrono::steady_clock::time_point());
  // The five letters of "hello" are counted before the header is refused; the line feed is not.
  EXPECT_EQ(d.PayloadSize, 5);
}

// Runs git with a name and email given on the command line, because commits and annotated tags
// need an identity that the machine may not have configured. A failed assertion only leaves this
// helper, so callers wrap it in `ASSERT_NO_FATAL_FAILURE` to stop as well.
void Git(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ProgramResult res = testsupport::RunProgram(argv, "", {}, dir);
  ASSERT_EQ(res.status, 0) << args[0] << ": " << res.err;
}

TEST(ReferenceDiscovery, ParsesGitsOwnAdvertisement) {
  testsupport::TempDir tmp;
  const std::string repo = tmp.Join("repo");
  ASSERT_NO_FATAL_FAILURE(Git({"init", "-q", "-b", "main", repo}, tmp.Path()));
  ASSERT_NO_FATAL_FAILURE(Git({"commit", "-q", "--allow-empty", "-m", "one"}, repo));
  ASSERT_NO_FATAL_FAILURE(Git({"branch", "other"}, repo));
  // An annotated tag is an object of its own, so git advertises it twice: under its name with the
  // tag's id, and with "^{}" for the commit it points at.
  ASSERT_NO_FATAL_FAILURE(Git({"tag", "-a", "-m", "tag", "v1"}, repo));
  testsupport::ProgramResult adv =
      testsupport::RunProgram({"git", "upload-pack", "--stateless-rpc", "--advertise-refs", repo});
  ASSERT_EQ(adv.status, 0) << adv.err;
  testsupport::ProgramResult head = testsupport::RunProgram({"git", "rev-parse", "HEAD"}, "", {}, repo);
  ASSERT_EQ(head.status, 0);
  const std::string head_oid = head.out.substr(0, head.out.find('\n'));

  // The program's output starts at the first reference, so the service line and the flush that
  // precede it over HTTP are put in front here.
  testsupport::ChunkReader r(kService + "0000" + adv.out, 100);
  ReferenceDiscovery d;
  base::Result<void> got = d.Parse(r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> names;
  for (const Reference& ref : d.Refs) names.push_back(ref.Name);
  EXPECT_THAT(names, ElementsAre("HEAD", "refs/heads/main", "refs/heads/other", "refs/tags/v1", "refs/tags/v1^{}"));
  // The branch and the peeled tag share the one commit, while the tag object between them has a
  // different id.
  EXPECT_EQ(d.Refs[1].Oid, head_oid);
  EXPECT_EQ(d.Refs[4].Oid, head_oid);
  EXPECT_NE(d.Refs[3].Oid, head_oid);
  EXPECT_THAT(d.Caps, ::testing::Contains("side-band-64k"));
}

}  // namespace
}  // namespace agent_server::tavrin
