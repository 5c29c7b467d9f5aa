#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base {

// A read or write on a pipe end that was closed: "io: read/write on closed pipe".
extern const Error kClosedPipe;

namespace pipe_internal {
struct State;
}  // namespace pipe_internal

class PipeReader;
class PipeWriter;

// A synchronous in-memory pipe: nothing is buffered, each write is handed straight to readers, and `Write`
// returns only once readers have taken all of it. Made by `NewPipe`; the two ends are usually used by two
// tasks.
std::pair<PipeReader, PipeWriter> NewPipe();

// The reading end. Thread-safe: concurrent reads each take a part of the data. Move-only; destroying it
// closes it (`Close`).
class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Blocks until a writer offers data, then copies up to `buf.size()` bytes of it and returns how many. At
  // the end of the stream fails with `kEof` or the error the writer closed with; after `Close` of this end
  // with `kClosedPipe`. When `ctx` ends first, fails with its error and takes nothing. An empty `buf` returns
  // 0 at once.
  Result<size_t> Read(const Context& ctx, std::span<char> buf);

  // Reads without blocking, for readers driven by an event loop: like `Read`, but when no writer offers data
  // it takes nothing and returns no count, and `ready` is called once, on the thread that then offers data
  // or closes either end. A later `TryRead` replaces a `ready` not called yet. `ready` must not block; it is
  // called with no lock of the pipe held.
  Result<std::optional<size_t>> TryRead(std::span<char> buf, std::function<void()> ready);

  // Closes the reading end: blocked and later writes fail with `kClosedPipe`, or with `err`, unless the
  // writer had closed its end first (then they fail with `kClosedPipe`). Later reads fail with
  // `kClosedPipe`. Closing an end again keeps the first error.
  void Close();
  void CloseWithError(Error err);

 private:
  friend std::pair<PipeReader, PipeWriter> NewPipe();
  explicit PipeReader(std::shared_ptr<pipe_internal::State> state);
  std::shared_ptr<pipe_internal::State> state_;
};

// The writing end. Thread-safe: concurrent writes are delivered one after the other, never interleaved.
// Move-only; destroying it closes it (`Close`), so readers see the end of the stream.
class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  // Blocks until readers have taken all of `data`. Fails with `kClosedPipe` after `Close` of this end, with
  // `kClosedPipe` or the reader's error once the reader closed, and with the context's error when `ctx`
  // ends first; then readers may have taken a part of `data`. An empty `data` returns at once.
  Result<void> Write(const Context& ctx, std::string_view data);

  // Closes the writing end: blocked and later reads fail with `kEof`, or with `err`, unless the reader had
  // closed its end first. Blocked and later writes fail with `kClosedPipe`.
  void Close();
  void CloseWithError(Error err);

 private:
  friend std::pair<PipeReader, PipeWriter> NewPipe();
  explicit PipeWriter(std::shared_ptr<pipe_internal::State> state);
  std::shared_ptr<pipe_internal::State> state_;
};

}  // namespace base
