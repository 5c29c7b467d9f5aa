/*
 * Compresses a whole buffer to gzip in one call, and decompresses a gzip stream on demand behind
 * the base::Reader interface. Each Read refills a 32 KiB input buffer from the source once zlib
 * has used it up, then inflates straight into the caller's span until there is output, the end or
 * an error. The reader holds only a reference to the source, which must outlive it. Decoding stops
 * at the end of the first gzip member.
 */
#include "repository-tools/internal/git/stats/gzip.h"

#include <zlib.h>

#include <array>
#include <span>

namespace repository_tools::git::stats {
namespace {

// 15 asks zlib for its largest window, 2^15 bytes or 32 KiB; adding 16 selects the gzip header and
// trailer instead of the zlib ones.
constexpr int kGzipWindowBits = 15 + 16;

base::Error ZlibError(std::string_view what, int code, const z_stream& z) {
  return base::Error("gzip: " + std::string(what) + ": " + (z.msg != nullptr ? std::string(z.msg) : std::to_string(code)));
}

class GunzipReader : public base::Reader {
 public:
  explicit GunzipReader(base::Reader& src) : src_(src) {
    init_ = inflateInit2(&z_, kGzipWindowBits);
  }
  ~GunzipReader() override {
    if (init_ == Z_OK) inflateEnd(&z_);
  }

  base::IoResult Read(std::span<char> buf) override {
    if (init_ != Z_OK) return {.err = ZlibError("init", init_, z_)};
    if (err_) return {.err = err_};
    if (buf.empty()) return {};
    for (;;) {
      if (z_.avail_in == 0 && !src_eof_) {
        base::IoResult r = src_.Read(in_);
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(r.n);
        if (r.err) {
          if (!base::Is(*r.err, base::kEof)) return Fail(*r.err);
          src_eof_ = true;
        }
      }
      if (stream_end_) return {.err = base::kEof};
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t n = buf.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
        return {.n = n, .err = base::kEof};
      }
      // Z_BUF_ERROR only means that no progress was possible with the present buffers, so the loop
      // goes on and fetches more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(ZlibError("invalid data", rc, z_), n);
      if (n > 0) return {.n = n};
      // The source ended before the gzip trailer, so the input is cut short; empty input ends here
      // too.
      if (src_eof_ && z_.avail_in == 0) return Fail(base::Wrap(base::kUnexpectedEof, "gzip"), 0);
    }
  }

 private:
  // Keeps the error so that later calls to Read return it again without calling inflate.
  base::IoResult Fail(base::Error err, size_t n = 0) {
    err_ = err;
    return {.n = n, .err = std::move(err)};
  }

  base::Reader& src_;
  z_stream z_{};
  int init_ = Z_OK;
  std::array<char, 32 * 1024> in_{};
  bool src_eof_ = false;
  bool stream_end_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return base::Fail(ZlibError("init", rc, z));
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&z, Z_FINISH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail(ZlibError("compress", rc, z));
  out.resize(n);
  return out;
}

std::unique_ptr<base::Reader> NewGunzipReader(base::Reader& src) { return std::make_unique<GunzipReader>(src); }

}  // namespace repository_tools::git::stats
