/*
 * Writes and reads git's pkt-line framing, where four hexadecimal digits give a packet's length,
 * themselves included. WriteString frames one string. Scanner fills a fixed buffer from a reader
 * and lets SplitPacket cut one packet at a time off its front; SplitPacket keeps no state and
 * answers with a packet, a request for more input or a failure. Scanning ends for good at the end
 * of input or at the first error.
 */
#include "repository-tools/internal/git/pktline/pktline.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "base/strings.h"

namespace repository_tools::git::pktline {
namespace {

// Reads four bytes as a hexadecimal number with an optional sign, as a length field may be written.
base::Result<long> ParseLength(std::string_view field) {
  // "000a" gives 10 and "-001" gives -1, which the caller rejects. The caller passes four bytes,
  // so the value stays within 65535 and cannot overflow.
  std::string_view digits = field;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Fail("parsing " + base::Quote(field) + ": invalid syntax");
  long value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return base::Fail("parsing " + base::Quote(field) + ": invalid syntax");
    }
    value = value * 16 + d;
  }
  return negative ? -value : value;
}

}  // namespace

base::IoResult WriteString(base::Writer& w, std::string_view s) {
  if (s.size() + 4 > kMaxWrittenPktSize) {
    return {.n = 0, .err = base::Error("string too large: " + std::to_string(s.size()) + " bytes")};
  }
  char prefix[5];
  // "hello" becomes "0009hello" and an empty string becomes "0004".
  std::snprintf(prefix, sizeof prefix, "%04zx", s.size() + 4);
  std::string pkt(prefix, 4);
  pkt.append(s);
  base::IoResult res = w.Write(std::span<const char>(pkt.data(), pkt.size()));
  // The count covers the caller's bytes only, without the prefix.
  return {.n = s.size(), .err = std::move(res.err)};
}

base::Result<Split> SplitPacket(std::string_view buffered, bool at_eof) {
  if (buffered.size() < 4) {
    if (at_eof && !buffered.empty()) {
      return base::Fail("pktLineSplitter: incomplete length prefix on " + base::Quote(buffered));
    }
    // An empty split asks for more input, or at the end of input says that nothing is left.
    return Split{};
  }
  base::Result<long> length = ParseLength(buffered.substr(0, 4));
  if (!length) return base::Fail(base::Wrap(length.error(), "pktLineSplitter: decode length"));
  if (*length < 0) return base::Fail("pktLineSplitter: invalid length: " + std::to_string(*length));
  // Lengths 0 to 3 cannot cover their own prefix. They are special packets such as the flush
  // "0000", so only the four digits are consumed.
  if (*length < 4) return Split{.advance = 4, .packet = buffered.substr(0, 4)};
  const size_t n = static_cast<size_t>(*length);
  if (n <= buffered.size()) return Split{.advance = n, .packet = buffered.substr(0, n)};
  if (at_eof) {
    return base::Fail(base::Wrap(base::kUnexpectedEof, "pktLineSplitter: less than " + std::to_string(n) +
                                                           " bytes in input " + base::Quote(buffered)));
  }
  return Split{};
}

Scanner::Scanner(base::Reader& r, size_t max_packet) : r_(r), max_packet_(max_packet), buf_(max_packet, '\0') {}

bool Scanner::Scan() {
  if (done_) return false;
  packet_ = {};
  for (;;) {
    // Also entered with an empty buffer once input has ended, which is how a scan finishes without
    // an error.
    if (end_ > start_ || eof_) {
      base::Result<Split> split = SplitPacket(std::string_view(buf_).substr(start_, end_ - start_), eof_);
      if (!split) {
        err_ = split.error();
        done_ = true;
        return false;
      }
      start_ += split->advance;
      if (split->packet) {
        packet_ = *split->packet;
        return true;
      }
      if (eof_) {
        done_ = true;
        return false;
      }
    }
    // Need more input: move what is left to the front, and refuse a packet longer than the buffer.
    if (start_ > 0) {
      // The ranges may overlap, which is fine for a forward copy to a lower position.
      std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    // After the move, a full buffer means the packet cannot fit. A packet of exactly the buffer's
    // size has already been returned above.
    if (end_ == buf_.size()) {
      err_ = base::Error("pktLineSplitter: packet longer than " + std::to_string(max_packet_) + " bytes");
      done_ = true;
      return false;
    }
    base::IoResult res = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    // Counted before the error is examined, as a read may deliver its last bytes together with the
    // end of input.
    end_ += res.n;
    if (res.err) {
      if (!base::Is(*res.err, base::kEof)) {
        err_ = *res.err;
        done_ = true;
        return false;
      }
      // Loops once more, so that buffered packets are still returned and a cut-off one is
      // reported.
      eof_ = true;
    }
  }
}

}  // namespace repository_tools::git::pktline
