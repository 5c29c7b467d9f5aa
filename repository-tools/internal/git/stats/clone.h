#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent-server/internal/tavrin/discovery.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/httpclient/http.h"

// One measured clone negotiation over git's smart HTTP protocol: the reference advertisement, then an
// upload-pack request for every branch and tag tip, timed and counted packet by packet. The pack itself is
// read and dropped.
namespace repository_tools::git::stats {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The measurement of the GET of the reference advertisement.
struct Get {
  TimePoint start;
  Duration response_header{0};
  int http_status = 0;
  agent_server::tavrin::ReferenceDiscovery discovery;

  Duration FirstGitPacket() const { return discovery.FirstPacket - start; }
  Duration ResponseBody() const { return discovery.LastPacket - start; }
  Duration ResponseHeader() const { return response_header; }
  int HTTPStatus() const { return http_status; }
  base::Result<void> Parse(base::Reader& r, size_t max_refs = SIZE_MAX) { return discovery.Parse(r, max_refs); }
};

// One side-band of the upload-pack response.
struct BandInfo {
  // From the POST's start to this band's first packet; 0 while it had none.
  Duration first_packet{0};
  // Payload bytes, the band byte excluded.
  int64_t size = 0;
  int packets = 0;
};

// The measurement of the POST of the upload-pack request.
struct Post {
  TimePoint start;
  Duration response_header{0};
  int http_status = 0;
  Duration nak{0};
  // "pack", "progress" and "error", made when the response arrives.
  std::map<std::string, BandInfo, std::less<>> multiband;
  Duration response_body{0};
  // All packets of the response, the NAK and the flush included.
  int packets = 0;
  // The largest packet, its length prefix included.
  size_t largest_packet_size = 0;

  Duration ResponseBody() const { return response_body; }
  Duration ResponseHeader() const { return response_header; }
  int HTTPStatus() const { return http_status; }
  Duration NAK() const { return nak; }
  int Packets() const { return packets; }
  size_t LargestPacketSize() const { return largest_packet_size; }
  // Defined for "pack", "progress" and "error" once the response arrived.
  int BandPackets(std::string_view band) const { return Band(band).packets; }
  int64_t BandPayloadSize(std::string_view band) const { return Band(band).size; }
  Duration BandFirstPacket(std::string_view band) const { return Band(band).first_packet; }

 private:
  const BandInfo& Band(std::string_view band) const;
};

// The side-band's name: 1 "pack", 2 "progress", 3 "error"; others fail with "invalid band index: N".
base::Result<std::string_view> BandToHuman(unsigned char band);

// The capabilities sent on the first want line.
inline constexpr std::string_view kUploadPackCapabilities =
    "multi_ack_detailed no-done side-band-64k thin-pack ofs-delta deepen-since deepen-not agent=git/2.21.0";

// The most redirects one request follows.
inline constexpr int kMaxRedirects = 10;

// The most a reference advertisement may hold, in bytes after decompression and in references: far above any
// real repository's, and low enough that a server sending one without end cannot exhaust the prober's memory.
inline constexpr int64_t kMaxAdvertisementBytes = int64_t{64} << 20;
inline constexpr size_t kMaxAdvertisedRefs = 2'000'000;

// One negotiation. Used once, by one task.
class Clone {
 public:
  // `client` sends the requests; null: a libcurl transport of its own.
  explicit Clone(std::string url, std::string user = {}, std::string password = {},
                 std::shared_ptr<pillar::httpclient::RoundTripperInterface> client = nullptr);

  // Runs the GET, then the POST. When `ctx` has ended, its error replaces the request's.
  base::Result<void> Perform(const base::Context& ctx);

  // The upload-pack request body for `wants`, gzip-compressed.
  static base::Result<std::string> BuildPostBody(const std::vector<std::string>& wants);

  const std::string URL;
  const std::string User;
  const std::string Password;
  // A larger advertisement fails the GET.
  int64_t max_advertisement_bytes = kMaxAdvertisementBytes;
  size_t max_advertised_refs = kMaxAdvertisedRefs;
  Get get;
  Post post;

  size_t RefsWanted() const { return wants_.size(); }
  const std::vector<std::string>& Wants() const { return wants_; }
  Duration FirstGitPacket() const { return get.FirstGitPacket(); }
  Duration NAK() const { return post.NAK(); }
  int Packets() const { return post.Packets(); }
  size_t LargestPacketSize() const { return post.LargestPacketSize(); }
  int BandPackets(std::string_view band) const { return post.BandPackets(band); }
  int64_t BandPayloadSize(std::string_view band) const { return post.BandPayloadSize(band); }
  Duration BandFirstPacket(std::string_view band) const { return post.BandFirstPacket(band); }

 private:
  base::Result<void> DoGet(const base::Context& ctx);
  base::Result<void> DoPost(const base::Context& ctx);
  // Sends `request`, following redirects; credentials go only to the host they were given for.
  base::Result<pillar::httpclient::Response> Send(const base::Context& ctx, std::string method,
                                                  const std::string& url, pillar::httpclient::Header header,
                                                  const std::string& body);

  std::shared_ptr<pillar::httpclient::RoundTripperInterface> client_;
  std::vector<std::string> wants_;
};

}  // namespace repository_tools::git::stats
