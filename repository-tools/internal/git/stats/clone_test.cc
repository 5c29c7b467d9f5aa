/*
 * Drives whole clone negotiations against local HTTP servers and checks the requests they received
 * as well as the measurements. Some tests put a real git backend behind the server; others script
 * the answers byte by byte to reach broken, oversized or stalled responses. The scripted ones
 * build their packets with a small framing helper, and compressed request bodies are unpacked
 * before they are compared. The number of requests a server saw is often part of the check, since
 * a failed GET must not be followed by a POST.
 */
#include "repository-tools/internal/git/stats/clone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "repository-tools/internal/git/stats/gzip.h"
#include "tests/support/chunk_reader.h"
#include "tests/support/git_http_backend.h"
#include "tests/support/http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace repository_tools::git::stats {
namespace {

using ::testing::HasSubstr;

// Frames a payload by hand, so that the scripted answers do not depend on the code that parses
// them: "NAK\n" gives "0008NAK\n". Four digits are kept, so payloads must stay within 65531 bytes.
std::string Pkt(const std::string& payload) {
  char prefix[5];
  std::snprintf(prefix, sizeof prefix, "%04zx", payload.size() + 4);
  return std::string(prefix, 4) + payload;
}

std::string Gunzip(const std::string& data) {
  testsupport::ChunkReader src(data);
  std::unique_ptr<base::Reader> r = NewGunzipReader(src);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    base::IoResult res = r->Read(buf);
    // Appended before the error is looked at, as a read may deliver its last bytes together with
    // the end of input.
    out.append(buf.data(), res.n);
    if (res.err) {
      EXPECT_TRUE(base::Is(*res.err, base::kEof)) << res.err->Text();
      return out;
    }
  }
}

// The identity is given on the command line, so commands that need one do not depend on the
// machine's git configuration. Only the first line of the output is returned, or all of it when
// there is no line break.
std::string Git(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ProgramResult res = testsupport::RunProgram(argv, "", {}, dir);
  EXPECT_EQ(res.status, 0) << args[0] << ": " << res.err;
  return res.out.substr(0, res.out.find('\n'));
}

// Without a question mark `find` gives `npos`, and the whole target is returned.
std::string RequestPath(const testsupport::HttpRequest& r) { return r.target.substr(0, r.target.find('?')); }

TEST(Clone, MeasuresARealSmartHttpServer) {
  testsupport::TempDir tmp;
  testsupport::MakeSampleRepository(tmp.Path());
  testsupport::HttpServer server(testsupport::GitHttpBackend(tmp.Path()));
  Clone clone(server.Url() + "/repo.git");
  base::Result<void> got = clone.Perform(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  // main, feature, the tag object and its peeled commit.
  EXPECT_EQ(clone.RefsWanted(), 4u);
  EXPECT_EQ(clone.get.HTTPStatus(), 200);
  EXPECT_EQ(clone.post.HTTPStatus(), 200);
  // More references are parsed than wanted, because names outside refs/heads/ and refs/tags/ stay
  // in the list but are not requested.
  EXPECT_GT(clone.get.discovery.Refs.size(), 4u);
  EXPECT_GT(clone.get.discovery.Packets, 4);
  EXPECT_GE(clone.get.ResponseBody(), clone.FirstGitPacket());
  EXPECT_GT(clone.FirstGitPacket(), Duration(0));
  EXPECT_GT(clone.NAK(), Duration(0));
  EXPECT_GE(clone.post.ResponseBody(), clone.NAK());
  EXPECT_GT(clone.BandPackets("pack"), 0);
  EXPECT_GT(clone.BandPayloadSize("pack"), 32);
  // Both times are measured from the start of the POST, and the NAK has to come first, so this
  // order holds however fast the server is.
  EXPECT_GE(clone.BandFirstPacket("pack"), clone.NAK());
  EXPECT_EQ(clone.BandPackets("error"), 0);
  EXPECT_EQ(clone.BandFirstPacket("error"), Duration(0));
  // The least a useful answer can hold: the NAK, one pack packet and the flush.
  EXPECT_GE(clone.Packets(), 3);
  EXPECT_GT(clone.LargestPacketSize(), 5u);

  std::vector<testsupport::HttpRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/repo.git/info/refs?service=git-upload-pack");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "tavrin-debug");
  EXPECT_EQ(reqs[0].Header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "deflate, gzip");
  EXPECT_EQ(reqs[0].Header("Pragma"), "no-cache");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/repo.git/git-upload-pack");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/x-git-upload-pack-request");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/x-git-upload-pack-result");
  EXPECT_EQ(reqs[1].Header("Content-Encoding"), "gzip");
  const std::string body = Gunzip(reqs[1].body);
  EXPECT_THAT(body, HasSubstr(" " + std::string(kUploadPackCapabilities) + "\n"));
  // The flush that ends the wants is directly followed by the "done" packet.
  EXPECT_TRUE(body.ends_with("00000009done\n")) << body;
}

TEST(Clone, SendsBasicAuthenticationToAServerThatAsksForIt) {
  testsupport::TempDir tmp;
  testsupport::MakeSampleRepository(tmp.Path());
  testsupport::HttpHandler backend = testsupport::GitHttpBackend(tmp.Path());
  const std::string want_auth = "Basic dXNlcjpzM2NyM3Q=";  // user:s3cr3t
  // Each request is checked, the POST included, so the second clone succeeds only if both carry
  // the header.
  testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    if (r.Header("Authorization") != want_auth) {
      w.SetStatus(401);
      w.SetHeader("WWW-Authenticate", "Basic realm=\"git\"");
      return;
    }
    backend(r, w);
  });
  // Credentials go out with the first request, not in reply to a challenge, so a 401 is final and
  // ends the GET.
  Clone denied(server.Url() + "/repo.git", "user", "wrong");
  base::Result<void> got = denied.Perform(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "git http get: unexpected http status: 401");

  Clone clone(server.Url() + "/repo.git", "user", "s3cr3t");
  got = clone.Perform(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(clone.RefsWanted(), 4u);
}

// Pins down that the URL is used as given: the suffix is appended without trimming a slash. The
// 404 is enough, since only the request target matters here.
TEST(Clone, TrailingSlashGivesDoubleSlashPaths) {
  testsupport::HttpServer server([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.SetStatus(404);
  });
  Clone clone(server.Url() + "/repo.git/");
  ASSERT_FALSE(clone.Perform(base::Context::Background()).has_value());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/repo.git//info/refs?service=git-upload-pack");
}

TEST(Clone, GetFailureSendsNoPost) {
  testsupport::HttpServer server([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.SetStatus(404);
  });
  Clone clone(server.Url() + "/repo.git");
  base::Result<void> got = clone.Perform(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "git http get: unexpected http status: 404");
  EXPECT_EQ(server.Requests().size(), 1u);
}

const std::string kOid = "1111111111111111111111111111111111111111";
// One branch, so one want. The NUL before the capabilities is added as a one-character string,
// because a C string literal would end there. It uses `kOid` and `Pkt`, so `kOid` has to be
// defined above it.
const std::string kAdvertisement = Pkt("# service=git-upload-pack\n") + "0000" +
                                   Pkt(kOid + " refs/heads/main" + std::string(1, '\0') + "side-band-64k\n") + "0000";

// A server that answers the GET with `kAdvertisement` and the POST with `post_body`.
testsupport::HttpHandler Scripted(std::string post_body) {
  // The answer is captured by value, because the handler is called long after this function has
  // returned.
  return [post_body](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    if (r.method == "GET") {
      w.SetHeader("Content-Type", "application/x-git-upload-pack-advertisement");
      w.Write(kAdvertisement);
      return;
    }
    w.SetHeader("Content-Type", "application/x-git-upload-pack-result");
    w.Write(post_body);
  };
}

TEST(Clone, CountsSideBandsOfTheResponse) {
  // The pack packet is 4 length digits, 1 band byte and 995 bytes, 1000 in all, which makes it the
  // largest. With the NAK, the progress packet and the flush that gives 4 packets.
  const std::string response =
      Pkt("NAK\n") + Pkt("\x01" + std::string(995, 'p')) + Pkt("\x02" + std::string(25, 'g')) + "0000";
  testsupport::HttpServer server(Scripted(response));
  Clone clone(server.Url());
  base::Result<void> got = clone.Perform(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(clone.Packets(), 4);
  EXPECT_EQ(clone.LargestPacketSize(), 1000u);
  EXPECT_EQ(clone.BandPayloadSize("pack"), 995);
  EXPECT_EQ(clone.BandPackets("pack"), 1);
  EXPECT_EQ(clone.BandPayloadSize("progress"), 25);
  // Not strictly greater, as packets that arrive together may get the same clock reading.
  EXPECT_GE(clone.BandFirstPacket("progress"), clone.BandFirstPacket("pack"));
  EXPECT_EQ(clone.BandPackets("error"), 0);
  EXPECT_EQ(clone.RefsWanted(), 1u);
}

TEST(Clone, CountsTheErrorBandWithoutFailing) {
  // The band byte is the hex escape at the start. Such an escape swallows every hex digit after
  // it, so the text behind it must begin with a letter beyond f, as "oops" does. Its 5 payload
  // bytes include the line break.
  testsupport::HttpServer server(Scripted(Pkt("NAK\n") + Pkt("\x03oops\n") + "0000"));
  Clone clone(server.Url());
  base::Result<void> got = clone.Perform(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(clone.BandPackets("error"), 1);
  EXPECT_EQ(clone.BandPayloadSize("error"), 5);
}

TEST(Clone, RefusesBrokenUploadPackResponses) {
  struct Case {
    std::string name;
    std::string response;
    std::string want_error;
  };
  // Each answer breaks one rule of the response loop. The empty one reports a missing flush and
  // not a missing NAK, because the loop never runs. In the last one 0100 promises 256 bytes and 7
  // arrive, and the splitter's error wins over the missing flush.
  const std::vector<Case> cases = {
      {"ack first", Pkt("ACK " + kOid + "\n") + "0000", "expected NAK, got \"ACK " + kOid + "\\n\""},
      {"empty", "", "POST response did not end in flush"},
      {"no flush", Pkt("NAK\n") + Pkt("\x01pack"), "POST response did not end in flush"},
      {"packet after flush", Pkt("NAK\n") + "0000" + Pkt("\x01pack"), "received extra packet after flush"},
      {"four-byte packet", Pkt("NAK\n") + "0004" + "0000", "empty packet in PACK data"},
      {"band 4", Pkt("NAK\n") + Pkt("\x04what") + "0000", "invalid band index: 4"},
      {"cut off", Pkt("NAK\n") + "0100abc", "pktLineSplitter: less than 256 bytes in input \"0100abc\": unexpected EOF"},
  };
  for (const Case& c : cases) {
    testsupport::HttpServer server(Scripted(c.response));
    // A new object for each case, since the packet count decides which packet must be the NAK and
    // is not reset.
    Clone clone(server.Url());
    base::Result<void> got = clone.Perform(base::Context::Background());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
  }
}

TEST(Clone, DecodesOnlyAGzipAdvertisement) {
  base::Result<std::string> gz = Gzip(kAdvertisement);
  ASSERT_TRUE(gz.has_value());
  for (const std::string encoding : {"gzip", "deflate"}) {
    testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
      if (r.method == "GET") {
        w.SetHeader("Content-Encoding", encoding);
        // Under the "deflate" label the advertisement is sent uncompressed, so parsing succeeds
        // only if the client leaves those bytes as they are.
        w.Write(encoding == "gzip" ? *gz : kAdvertisement);
        return;
      }
      w.Write(Pkt("NAK\n") + "0000");
    });
    Clone clone(server.Url());
    base::Result<void> got = clone.Perform(base::Context::Background());
    ASSERT_TRUE(got.has_value()) << encoding << ": " << got.error().Text();
    EXPECT_EQ(clone.RefsWanted(), 1u) << encoding;
  }
}

// A server that sends a reference advertisement without end, as it is or gzip-compressed, or one of too many
// references: the GET fails at the bound, and no POST follows. Without bounds the first two would never end
// and keep every reference in memory.
TEST(Clone, AdvertisementBeyondItsBoundsFailsTheGet) {
  // Has no closing flush, so that further reference lines can follow it.
  const std::string head = Pkt("# service=git-upload-pack\n") + "0000" +
                           Pkt(kOid + " refs/heads/main" + std::string(1, '\0') + "side-band-64k\n");
  std::string refs;
  // A block of at least 256 KiB. A line takes at most 68 bytes, so the block holds over 3,800
  // references, well past the bound of 1000 in the third case, and about four blocks cross the 1
  // MiB bound of the first two.
  for (int i = 0; refs.size() < 256 * 1024; ++i) refs += Pkt(kOid + " refs/heads/branch-" + std::to_string(i) + "\n");
  struct Case {
    std::string name;
    bool gzip;
    bool endless;
    int64_t max_bytes;
    size_t max_refs;
    std::string want_error;
  } cases[] = {
      {"endless", false, true, 1 << 20, kMaxAdvertisedRefs, "reference advertisement larger than 1048576 bytes"},
      {"endless gzip", true, true, 1 << 20, kMaxAdvertisedRefs, "reference advertisement larger than 1048576 bytes"},
      {"too many references", false, false, kMaxAdvertisementBytes, 1000,
       "reference advertisement has more than 1000 references"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
      if (r.method != "GET") return;
      if (c.gzip) {
        // One gzip stream that never ends, each piece flushed as it is made: a few kilobytes on the wire for
        // every megabyte of references.
        w.SetHeader("Content-Encoding", "gzip");
        // In zlib, 15 is the largest window and the added 16 asks for a gzip header and trailer in
        // place of the zlib ones.
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // Large enough for a whole compressed block, since each call to `deflate` has to finish
        // its flush in one go. The buffer is reused, so the view returned by the lambda is valid
        // only until the next call.
        std::string out(2 * refs.size() + 1024, '\0');
        auto compressed = [&](const std::string& in) {
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
          z.avail_in = static_cast<uInt>(in.size());
          z.next_out = reinterpret_cast<Bytef*>(out.data());
          z.avail_out = static_cast<uInt>(out.size());
          EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
          return std::string_view(out.data(), out.size() - z.avail_out);
        };
        // A failed write is the only way out, and it comes when the client closes the connection.
        // If `DoGet` drained the body here as it does after other errors, both sides would go on
        // until the timeout.
        for (bool more = w.Write(compressed(head)); more;) more = w.Write(compressed(refs));
        deflateEnd(&z);
        return;
      }
      if (!w.Write(head)) return;
      // The body runs at least once, so the case that is not endless sends one block and then the
      // flush.
      do {
        if (!w.Write(refs)) return;
      } while (c.endless);
      w.Write("0000");
    });
    Clone clone(server.Url());
    clone.max_advertisement_bytes = c.max_bytes;
    clone.max_advertised_refs = c.max_refs;
    // A backstop: if a bound did not hold, the context's error would replace the expected one and
    // the test would fail without hanging.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::Result<void> got = clone.Perform(ctx);
    cancel();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want_error);
    // Shows that parsing stops at the bound and does not merely complain after storing everything.
    EXPECT_LE(clone.get.discovery.Refs.size(), c.max_refs);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(Clone, NoWantsPostsOnlyFlushAndDone) {
  // What a server advertises for a repository without references: one placeholder line.
  const std::string placeholder = Pkt("# service=git-upload-pack\n") + "0000" +
                                  Pkt(std::string(40, '0') + " capabilities^{}" + std::string(1, '\0') +
                                      "side-band-64k ofs-delta\n") +
                                  "0000";
  testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    w.Write(r.method == "GET" ? placeholder : Pkt("NAK\n") + "0000");
  });
  Clone clone(server.Url() + "/empty.git");
  base::Result<void> got = clone.Perform(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The placeholder's name has neither wanted prefix, so the line is parsed without adding a want.
  EXPECT_EQ(clone.RefsWanted(), 0u);
  ASSERT_EQ(server.Requests().size(), 2u);
  // The exact body: a flush, then "done". No capabilities appear, as they travel only on a want
  // line.
  EXPECT_EQ(Gunzip(server.Requests()[1].body), "00000009done\n");
}

TEST(Clone, EmptyRepositoryOfARealServerHasNoReferences) {
  testsupport::TempDir tmp;
  Git({"init", "-q", "--bare", tmp.Join("empty.git")}, tmp.Path());
  testsupport::HttpServer server(testsupport::GitHttpBackend(tmp.Path()));
  Clone clone(server.Url() + "/empty.git");
  base::Result<void> got = clone.Perform(base::Context::Background());
  // This git answers with the service line and two flushes, no placeholder line: the second flush stands
  // where the first reference line belongs.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid first reference line");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Clone, CredentialsStayWithTheirHostAcrossRedirects) {
  testsupport::HttpServer other(Scripted(Pkt("NAK\n") + "0000"));
  testsupport::HttpServer first([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    // The POST gets 307 because that status keeps method and body; after a 302 it would arrive at
    // the other server as a GET without wants.
    w.SetStatus(r.method == "GET" ? 302 : 307);
    // `RequestPath` cuts off the query, so the GET's redirect has to add it again.
    w.SetHeader("Location", other.Url() + RequestPath(r) + (r.method == "GET" ? "?service=git-upload-pack" : ""));
  });
  Clone clone(first.Url() + "/repo.git", "user", "s3cr3t");
  base::Result<void> got = clone.Perform(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Both requests start at the first server: the POST is built from the original URL and not from
  // where the GET ended up.
  ASSERT_EQ(first.Requests().size(), 2u);
  EXPECT_TRUE(first.Requests()[0].HasHeader("Authorization"));
  std::vector<testsupport::HttpRequest> followed = other.Requests();
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[0].target, "/repo.git/info/refs?service=git-upload-pack");
  EXPECT_EQ(followed[1].method, "POST");
  EXPECT_FALSE(followed[0].HasHeader("Authorization"));
  EXPECT_FALSE(followed[1].HasHeader("Authorization"));
  // Skips the 4 length digits, then takes "want " and the 40 digits of the id, 45 characters.
  EXPECT_EQ(Gunzip(followed[1].body).substr(4, 5 + kOid.size()), "want " + kOid);
}

TEST(Clone, EndedContextReplacesTheRequestError) {
  testsupport::HttpServer server([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter&) {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run, so whatever error the request itself gives must be replaced by the
  // context's.
  cancel();
  Clone clone(server.Url());
  base::Result<void> got = clone.Perform(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Text();
}

TEST(Clone, StalledServerEndsWithTheDeadline) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  std::pair<base::Context, base::CancelFunc> release = base::WithCancel(base::Context::Background());
  // Sends the head and one packet, then nothing until the test is over.
  testsupport::HttpServer stalled([&release](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.Write(Pkt("# service=git-upload-pack\n"));
    release.first.Wait();
  });
  // The deadline passes while the client waits for the rest of the advertisement, so this covers a
  // stalled body and not a failed connection.
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(),
                                          std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  Clone clone(stalled.Url());
  base::Result<void> got = clone.Perform(ctx);
  cancel();
  // Lets the waiting handler return. It stands before the assertions because a failed `ASSERT`
  // leaves the test at once and would skip it.
  release.second();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded)) << got.error().Text();
}

TEST(BandToHuman, NamesTheThreeBands) {
  EXPECT_EQ(BandToHuman(1).value(), "pack");
  EXPECT_EQ(BandToHuman(2).value(), "progress");
  EXPECT_EQ(BandToHuman(3).value(), "error");
  // Numbering starts at 1, so 0 is refused like any unknown band.
  EXPECT_EQ(BandToHuman(0).error().Text(), "invalid band index: 0");
}

}  // namespace
}  // namespace repository_tools::git::stats
