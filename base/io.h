#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/error.h"

namespace base {

// The end of a stream: "EOF". What a reader returns once everything is read.
extern const Error kEof;
// A stream that ended before a unit of data was complete: "unexpected EOF".
extern const Error kUnexpectedEof;

// What one read or write did: the bytes it moved and, when it stopped short or the stream ended, why. A
// read may return bytes together with an error (the last bytes of a stream come with `kEof`, say), and
// the caller uses the bytes before looking at the error.
struct IoResult {
  size_t n = 0;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// A source of bytes. `Read` fills at most `buf.size()` bytes and returns how many, with `kEof` once the
// stream is over. A read of 0 bytes without error is allowed and means nothing arrived this time.
// Implementations say whether they are thread-safe; a reader is usually used by one task.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<char> buf) = 0;
};

// A sink of bytes. `Write` writes all of `data` or returns the count written before the error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const char> data) = 0;
};

// A reader that can copy itself into a writer with pieces of its own choosing. `WriteTo` returns the bytes
// written; the end of the reader is no error.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual IoResult WriteTo(Writer& dst) = 0;
};

// A writer that can fill itself from a reader. `ReadFrom` returns the bytes read and written; the end of the
// reader is no error.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual IoResult ReadFrom(Reader& src) = 0;
};

// The size of the buffer `Copy` moves data through when neither side offers its own copy.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Copies `src` into `dst` until the end of `src` (no error) or the first error, and returns the bytes
// written. When `src` is a `WriterTo` it copies itself; otherwise when `dst` is a `ReaderFrom` it fills
// itself; otherwise each piece read into a buffer of `kCopyBufferSize` bytes is written at once.
IoResult Copy(Writer& dst, Reader& src);
// `Copy` with the plain loop only, whatever the two sides offer: for the bulk operations themselves, which
// must not call back into each other.
IoResult CopyPlain(Writer& dst, Reader& src);

// A reader of a file descriptor it does not own; a read of 0 bytes from the descriptor is `kEof`. Interrupted
// reads are retried. Thread-compatible.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult Read(std::span<char> buf) override;

 private:
  const int fd_;
};

// A writer to a file descriptor it does not own; short writes are continued. Thread-compatible.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(std::span<const char> data) override;

 private:
  const int fd_;
};

}  // namespace base
