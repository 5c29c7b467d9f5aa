/*
 * Moves bytes from readers to writers and lets file descriptors act as either. A copy goes to the
 * side that offers a bulk operation, the source first, and otherwise through a buffered loop.
 */
#include "base/io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace base {

const Error kEof("EOF");
const Error kUnexpectedEof("unexpected EOF");

namespace {

Error ErrnoError(std::string_view op, int err) { return Error(std::string(op) + ": " + strerror(err)); }

}  // namespace

IoResult Copy(Writer& dst, Reader& src) {
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) return wt->WriteTo(dst);
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) return rf->ReadFrom(src);
  return CopyPlain(dst, src);
}

IoResult CopyPlain(Writer& dst, Reader& src) {
  std::vector<char> buf(kCopyBufferSize);
  IoResult total;
  for (;;) {
    IoResult r = src.Read(buf);
    if (r.n > 0) {
      IoResult w = dst.Write(std::span<const char>(buf.data(), r.n));
      // Counts what the writer took, not what was read: 10 bytes read and 5 written before an
      // error give 5.
      total.n += w.n;
      if (!w.ok()) {
        total.err = std::move(w.err);
        return total;
      }
      // Without this check the bytes a writer left over without an error would be lost, as the
      // next read overwrites the buffer.
      if (w.n != r.n) {
        total.err = Error("short write");
        return total;
      }
    }
    if (!r.ok()) {
      if (!Is(*r.err, kEof)) total.err = std::move(r.err);
      return total;
    }
  }
}

IoResult FdReader::Read(std::span<char> buf) {
  // Asking the system for 0 bytes returns 0, which would be taken for the end of the stream below.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {.n = static_cast<size_t>(n)};
    if (n == 0) return {.err = kEof};
    int err = errno;
    if (err == EINTR) continue;
    return {.err = ErrnoError("read", err)};
  }
}

IoResult FdWriter::Write(std::span<const char> data) {
  IoResult r;
  // Each round offers the rest: after 4 of 10 bytes, the next call gets 6 from offset 4.
  while (r.n < data.size()) {
    ssize_t n = ::write(fd_, data.data() + r.n, data.size() - r.n);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      r.err = ErrnoError("write", err);
      return r;
    }
    r.n += static_cast<size_t>(n);
  }
  return r;
}

}  // namespace base
