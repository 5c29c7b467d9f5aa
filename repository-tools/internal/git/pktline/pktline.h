#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

// Git's pkt-line framing: four hexadecimal digits giving the packet's total length, the prefix included,
// then the payload. "0000" is the flush packet that ends a section.
namespace repository_tools::git::pktline {

// The longest packet a length field can name.
inline constexpr size_t kMaxPktSize = 65535;
// The longest packet `WriteString` writes, as git itself limits it; also the longest packet of an
// upload-pack response.
inline constexpr size_t kMaxWrittenPktSize = 65520;
inline constexpr std::string_view kFlush = "0000";

// Writes `s` as one pkt-line in one write. Returns the length of `s` (not the 4 bytes more that were
// written) and the writer's error; a text longer than 65,516 bytes fails with "string too large: N bytes"
// and nothing is written.
base::IoResult WriteString(base::Writer& w, std::string_view s);

// What one step of splitting gives: the bytes to advance over and, when a packet was complete, the packet
// with its 4-byte prefix (a view into the buffered bytes). Advancing 0 without a packet asks for more input.
struct Split {
  size_t advance = 0;
  std::optional<std::string_view> packet;
};

// Cuts the next packet off `buffered`. `at_eof` says the input has ended. A length field of 0 to 3 gives
// a packet of just the 4 bytes. A packet cut off by the end of the input fails with an error that is
// `base::kUnexpectedEof` (see `base::Is`) and names the length and the bytes that were left.
base::Result<Split> SplitPacket(std::string_view buffered, bool at_eof);

// Reads a stream packet by packet with `SplitPacket`, through one buffer of `max_packet` bytes, which is
// also the longest packet it accepts. Thread-compatible.
class Scanner {
 public:
  explicit Scanner(base::Reader& r, size_t max_packet = kMaxPktSize);

  // Advances to the next packet. False at the end of the input or on the first error (see `Err`).
  bool Scan();
  // The current packet, prefix included; valid until the next `Scan`.
  std::string_view Packet() const { return packet_; }
  // The error that ended the scan; none when the input simply ended.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  base::Reader& r_;
  const size_t max_packet_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::string_view packet_;
  std::optional<base::Error> err_;
};

// The payload: the packet without its four length digits.
inline std::string_view Data(std::string_view pkt) { return pkt.size() < 4 ? std::string_view() : pkt.substr(4); }
// Whether the packet is exactly the flush packet.
inline bool IsFlush(std::string_view pkt) { return pkt == kFlush; }

}  // namespace repository_tools::git::pktline
