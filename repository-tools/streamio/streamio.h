#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

// Byte streams over message streams: many calls of the storage protocol carry a bundle, an archive or a
// hook's input as a sequence of messages, each holding one piece in a bytes field. The adapters know nothing
// of messages; the caller supplies the function that receives or sends one piece.
namespace repository_tools::streamio {

// The largest piece a writer sends in one message.
inline constexpr size_t kDefaultWriteBufferSize = 128 * 1024;
// Read on every write; tests may lower it.
extern std::atomic<size_t> WriteBufferSize;

// Yields the next piece. A piece may come together with an error (end of stream is `base::kEof`, which the
// runtime's `pillar::rpc::kEOF` is); the piece is delivered first.
using ReceiveFunc = std::function<base::Result<std::string>()>;
struct Piece {
  std::string data;
  std::optional<base::Error> err;
};
using ReceivePieceFunc = std::function<Piece()>;
// Sends one piece. The bytes belong to the caller of `Write` and are valid only during the call: send or
// copy them before returning.
using SendFunc = std::function<base::Result<void>(std::span<const char> piece)>;

// A reader over received pieces. Owned by one task at a time; errors of the receive function are returned
// unchanged.
class ReceiveReader : public base::Reader, public base::WriterTo {
 public:
  explicit ReceiveReader(ReceivePieceFunc receiver) : receiver_(std::move(receiver)) {}

  // Hands out what is left of the last piece; asks for a new piece only when none is left. The error that
  // came with a piece is returned with its last byte. An empty piece without error reads as 0 bytes and no
  // error. After an error each further read asks the receive function again.
  base::IoResult Read(std::span<char> buf) override;
  // Copies everything into `dst` through the plain copy loop; the end of the stream is no error.
  base::IoResult WriteTo(base::Writer& dst) override;

 private:
  ReceivePieceFunc receiver_;
  std::string data_;
  size_t offset_ = 0;
  std::optional<base::Error> err_;
};

// A writer that sends its input as pieces of at most `WriteBufferSize` bytes. Owned by one task at a time;
// errors of the send function are returned unchanged.
class SendWriter : public base::Writer, public base::ReaderFrom {
 public:
  explicit SendWriter(SendFunc sender) : sender_(std::move(sender)) {}

  // Sends consecutive pieces of `data`, without copying; stops at the first failure and returns the bytes
  // sent before it. Writing nothing sends nothing.
  base::IoResult Write(std::span<const char> data) override;
  // Reads `src` into a buffer of 32,768 bytes and writes each piece the moment it is read, so that a file or
  // a pipe travels as messages of at most that size. The end of `src` is no error.
  base::IoResult ReadFrom(base::Reader& src) override;

 private:
  SendFunc sender_;
};

// A reader over a receive function that returns a piece or an error (never both).
ReceiveReader NewReader(ReceiveFunc receiver);
// A reader over a receive function that may return a piece together with an error.
ReceiveReader NewPieceReader(ReceivePieceFunc receiver);
SendWriter NewWriter(SendFunc sender);

}  // namespace repository_tools::streamio
