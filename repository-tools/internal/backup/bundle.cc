/*
 * Reads the bundle in chunks and hands them through two stages. `CheckBundle` cuts the header into
 * lines for `HeaderParser`, and from the blank line on gives the remaining bytes to `PackReader`,
 * whose digest is chosen by the object format the header announced. A line or a checksum may be
 * split between two reads, so the unfinished line and the pack's last bytes are carried from one
 * chunk to the next. `PackReader` needs its calls in the order `Start`, `Add` for each chunk,
 * `Finish`.
 */
#include "repository-tools/internal/backup/bundle.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/cptr.h"
#include "base/file.h"
#include "base/strings.h"

namespace repository_tools::backup {
namespace {

constexpr std::string_view kV2Signature = "# v2 git bundle";
constexpr std::string_view kV3Signature = "# v3 git bundle";
// Reference names are far shorter; a longer line is no header.
constexpr size_t kMaxHeaderLine = 64 * 1024;
constexpr size_t kReadSize = 1 << 20;
// Four bytes of signature, four of version and four of object count.
constexpr size_t kPackHeaderSize = 12;
// How much of a line an error shows.
constexpr size_t kShownLine = 80;

std::string Shown(std::string_view line) {
  return base::Quote(line.size() > kShownLine ? line.substr(0, kShownLine) : line);
}

// The object format a header announces: the length of its object IDs in hexadecimal, and the pack checksum.
struct ObjectFormat {
  size_t hex_len;
  // A function pointer rather than its result, because the OpenSSL getters cannot run in a
  // constant expression.
  const EVP_MD* (*md)();
};
constexpr ObjectFormat kSha1{40, EVP_sha1};
constexpr ObjectFormat kSha256{64, EVP_sha256};

// True for an empty string, so callers must check the length as well.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The header's lines after the signature, one at a time, up to the blank line that ends it.
class HeaderParser {
 public:
  explicit HeaderParser(bool v3) : v3_(v3) {}

  // The order of the tests matters: '@' opens a capability in v3 alone, and in a v2 header such a
  // line fails below because '@' is no hexadecimal digit. Lengths follow the format known so far,
  // so an object-format capability affects the lines after it.
  base::Result<void> Line(std::string_view line) {
    if (v3_ && line.starts_with('@')) return Capability(line.substr(1));
    const bool prerequisite = line.starts_with('-');
    if (prerequisite) line.remove_prefix(1);
    // `substr` stops at the line's end, so a short line gives a short ID, which the size test
    // catches. An ID that is too long fails later: 64 digits under SHA-1 leave 24 in `rest`, which
    // then does not begin with a blank.
    const std::string_view oid = line.substr(0, format_.hex_len);
    if (oid.size() != format_.hex_len || !IsHex(oid)) return Invalid(line);
    const std::string_view rest = line.substr(format_.hex_len);
    if (prerequisite) {
      // A prerequisite may carry a comment (the commit's subject) after a blank.
      if (!rest.empty() && rest.front() != ' ') return Invalid(line);
      return base::Ok();
    }
    // A reference needs the blank and at least one character of name.
    if (rest.size() < 2 || rest.front() != ' ') return Invalid(line);
    // Prerequisites returned earlier and are not counted, so a bundle that has nothing else still
    // counts zero references.
    ++references_;
    return base::Ok();
  }

  const ObjectFormat& Format() const { return format_; }
  int References() const { return references_; }

 private:
  base::Result<void> Capability(std::string_view cap) {
    if (cap.starts_with("object-format=")) {
      const std::string_view name = cap.substr(std::strlen("object-format="));
      if (name == "sha1") {
        format_ = kSha1;
      } else if (name == "sha256") {
        format_ = kSha256;
      } else {
        return base::Fail("bundle header: unsupported object format " + Shown(name));
      }
      return base::Ok();
    }
    // A filter must have a value, but the value itself is not examined.
    if (cap.starts_with("filter=") && cap.size() > std::strlen("filter=")) return base::Ok();
    return base::Fail("bundle header: unknown capability " + Shown(cap));
  }

  static base::Result<void> Invalid(std::string_view line) {
    return base::Fail("bundle header: invalid line " + Shown(line));
  }

  const bool v3_;
  // Holds for v2 headers and for v3 headers that announce no format.
  ObjectFormat format_ = kSha1;
  int references_ = 0;
};

// The pack's bytes as they are read: its header is kept, and everything but the last checksum-sized piece
// goes through the digest, so that at the end the piece held back is the trailing checksum.
class PackReader {
 public:
  // `sum_size_` is computed from `md_`, which works because `md_` is declared first. It is 20 for
  // SHA-1 and 32 for SHA-256.
  explicit PackReader(const ObjectFormat& format)
      : md_(format.md()), ctx_(EVP_MD_CTX_new()), sum_size_(static_cast<size_t>(EVP_MD_get_size(md_))) {}

  // Reports a failed context allocation too, since the constructor has no way to return an error.
  base::Result<void> Start() {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) return base::Fail("pack: cannot start the digest");
    return base::Ok();
  }

  // Between calls `held_` is the last `sum_size_` bytes seen, or everything seen while that is
  // less, and all bytes before it have been digested in order.
  base::Result<void> Add(std::span<const char> data) {
    if (header_.size() < kPackHeaderSize) {
      // The pack header may arrive in pieces: if the first chunk ends with 7 of its bytes, the
      // next one supplies the other 5.
      const size_t n = std::min(kPackHeaderSize - header_.size(), data.size());
      header_.append(data.data(), n);
      // Anything else fails here rather than after reading the whole file.
      if (header_.size() == kPackHeaderSize) {
        if (auto ok = CheckHeader(); !ok) return ok;
      }
    }
    size_ += data.size();
    // The new data covers the whole tail, so what was held cannot be part of the checksum and is
    // digested first to keep the order. With SHA-1 and 100 new bytes, the held bytes and then 80
    // new ones are digested, and the last 20 are held.
    if (data.size() >= sum_size_) {
      Digest(held_);
      Digest(data.first(data.size() - sum_size_));
      held_.assign(data.data() + data.size() - sum_size_, sum_size_);
      return base::Ok();
    }
    held_.append(data.data(), data.size());
    // With 20 bytes held and 5 arriving under SHA-1, the oldest 5 are digested and 20 remain.
    if (held_.size() > sum_size_) {
      const size_t excess = held_.size() - sum_size_;
      Digest(std::span<const char>(held_.data(), excess));
      held_.erase(0, excess);
    }
    return base::Ok();
  }

  base::Result<void> Finish() {
    // The minimum is 32 bytes for SHA-1 and 44 for SHA-256. Passing it also means that the header
    // was checked and that `held_` is full, which the `memcmp` below relies on.
    if (size_ < kPackHeaderSize + sum_size_) return base::Fail(fmt::format("pack: truncated after {} bytes", size_));
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), sum, &len) != 1 || len != sum_size_) {
      return base::Fail("pack: cannot finish the digest");
    }
    if (std::memcmp(sum, held_.data(), sum_size_) != 0) {
      return base::Fail("pack: checksum does not match its content (truncated or corrupted)");
    }
    return base::Ok();
  }

 private:
  base::Result<void> CheckHeader() const {
    if (!header_.starts_with("PACK")) return base::Fail("pack: no pack signature, got " + Shown(header_.substr(0, 4)));
    // Reads a big-endian number. Going through `unsigned char` keeps bytes of 0x80 and above from
    // being sign-extended.
    const auto u32 = [&](size_t at) {
      const auto* b = reinterpret_cast<const unsigned char*>(header_.data() + at);
      return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    };
    const uint32_t version = u32(4);
    if (version != 2 && version != 3) return base::Fail(fmt::format("pack: unsupported version {}", version));
    // The object count (at 8) is any 32-bit number; a wrong one shows as a checksum that does not match.
    return base::Ok();
  }

  void Digest(std::span<const char> data) {
    if (!data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  }

  const EVP_MD* md_;
  base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
  const size_t sum_size_;
  std::string header_;
  std::string held_;
  uint64_t size_ = 0;
};

}  // namespace

base::Result<void> CheckBundle(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  // Advanced by hand because `pread` leaves the descriptor's position alone. An interrupted read
  // is therefore retried at the same place, and zero at the end means an empty file.
  off_t offset = 0;
  std::string line;
  bool first_line = true;
  bool header_done = false;
  std::unique_ptr<HeaderParser> header;
  std::unique_ptr<PackReader> pack;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.get(), kReadSize, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read bundle: " + base::ErrnoText(errno));
    }
    if (n == 0) break;
    offset += n;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    while (!header_done && !chunk.empty()) {
      const size_t nl = chunk.find('\n');
      // Without a newline `nl` is `npos`, and the whole chunk is appended.
      line.append(chunk.substr(0, nl));
      // Both signatures have 15 characters, so a file of another kind is refused as soon as its
      // first line grows past that, without looking further for a newline.
      const size_t limit = first_line ? kV3Signature.size() : kMaxHeaderLine;
      if (line.size() > limit) {
        if (first_line) return base::Fail("not a git bundle: it begins with " + Shown(line));
        return base::Fail(fmt::format("bundle header: line longer than {} bytes", kMaxHeaderLine));
      }
      // The unfinished line stays in `line` for the next read, and the emptied chunk keeps the
      // pack branch below from running.
      if (nl == std::string_view::npos) {
        chunk = {};
        break;
      }
      chunk.remove_prefix(nl + 1);
      if (first_line) {
        if (line != kV2Signature && line != kV3Signature) return base::Fail("not a git bundle: it begins with " + Shown(line));
        header = std::make_unique<HeaderParser>(line == kV3Signature);
        first_line = false;
      } else if (line.empty()) {
        // The blank line is handled before `Line` is tried, which would refuse it as an invalid
        // object ID.
        if (header->References() == 0) return base::Fail("bundle lists no references");
        header_done = true;
        // Created only now, because the digest depends on capabilities that the header lines have
        // just settled.
        pack = std::make_unique<PackReader>(header->Format());
        if (auto ok = pack->Start(); !ok) return ok;
      } else if (auto ok = header->Line(line); !ok) {
        return ok;
      }
      line.clear();
    }
    // The chunk that ends the header usually holds the start of the pack as well, so its remainder
    // is passed on here.
    if (header_done && !chunk.empty()) {
      if (auto ok = pack->Add(chunk); !ok) return ok;
    }
  }
  if (offset == 0) return base::Fail("empty file");
  if (first_line) return base::Fail("not a git bundle: it begins with " + Shown(line));
  if (!header_done) return base::Fail("bundle header: truncated before the blank line that ends it");
  // A file that ends right after the blank line fails here, as a pack truncated after 0 bytes.
  return pack->Finish();
}

}  // namespace repository_tools::backup
