/*
 * Cuts a byte stream into pieces for a send function and joins received pieces back into one. The
 * reader keeps the unread rest of a piece and its error between calls, while the writer keeps
 * nothing but its function. Both bulk operations wrap the object in a plain adapter and then hand
 * over to the other side's bulk operation or to the copy loop, so the bytes still pass through
 * Read and Write here.
 */
#include "repository-tools/streamio/streamio.h"

#include <algorithm>
#include <cstring>

namespace repository_tools::streamio {

std::atomic<size_t> WriteBufferSize{kDefaultWriteBufferSize};

namespace {

// Exposes only `Read`/`Write`, so that the copy loops of the bulk operations cannot call back into them.
class PlainReader : public base::Reader {
 public:
  explicit PlainReader(base::Reader& r) : r_(r) {}
  base::IoResult Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  base::Reader& r_;
};

class PlainWriter : public base::Writer {
 public:
  explicit PlainWriter(base::Writer& w) : w_(w) {}
  base::IoResult Write(std::span<const char> data) override { return w_.Write(data); }

 private:
  base::Writer& w_;
};

}  // namespace

base::IoResult ReceiveReader::Read(std::span<char> buf) {
  if (offset_ >= data_.size()) {
    Piece piece = receiver_();
    data_ = std::move(piece.data);
    offset_ = 0;
    err_ = std::move(piece.err);
  }
  size_t n = std::min(buf.size(), data_.size() - offset_);
  // The guard matters because memcpy must not get a null pointer even for 0 bytes, and an empty
  // span may hold one.
  if (n > 0) std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += n;
  if (offset_ >= data_.size()) return {.n = n, .err = err_};
  return {.n = n};
}

base::IoResult ReceiveReader::WriteTo(base::Writer& dst) {
  // Lives on the stack, so the destination may use it only during this call.
  PlainReader src(*this);
  // The destination's own bulk operation is welcome: only this reader's must not recurse.
  if (auto* rf = dynamic_cast<base::ReaderFrom*>(&dst)) return rf->ReadFrom(src);
  return base::CopyPlain(dst, src);
}

base::IoResult SendWriter::Write(std::span<const char> data) {
  base::IoResult r;
  while (r.n < data.size()) {
    // Loaded anew for each piece, and must be above zero for the loop to advance.
    size_t n = std::min(WriteBufferSize.load(), data.size() - r.n);
    if (auto s = sender_(data.subspan(r.n, n)); !s) {
      r.err = std::move(s).error();
      return r;
    }
    r.n += n;
  }
  return r;
}

base::IoResult SendWriter::ReadFrom(base::Reader& src) {
  PlainWriter dst(*this);
  // A reader that copies itself out picks its own pieces.
  if (auto* wt = dynamic_cast<base::WriterTo*>(&src)) return wt->WriteTo(dst);
  return base::CopyPlain(dst, src);
}

ReceiveReader NewReader(ReceiveFunc receiver) {
  return NewPieceReader([receiver = std::move(receiver)]() -> Piece {
    // Turns a result into a piece that holds either data or an error.
    auto r = receiver();
    if (!r) return {.err = std::move(r).error()};
    return {.data = std::move(*r)};
  });
}

ReceiveReader NewPieceReader(ReceivePieceFunc receiver) { return ReceiveReader(std::move(receiver)); }

SendWriter NewWriter(SendFunc sender) { return SendWriter(std::move(sender)); }

}  // namespace repository_tools::streamio
