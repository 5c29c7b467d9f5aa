#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "base/io.h"

namespace testsupport {

// A reader over fixed bytes that hands out at most `chunk` bytes per read, so that parsers are fed the way
// a network stream feeds them; the last bytes come with `base::kEof`. Thread-compatible.
class ChunkReader : public base::Reader {
 public:
  explicit ChunkReader(std::string data, size_t chunk = static_cast<size_t>(-1))
      : data_(std::move(data)), chunk_(std::max<size_t>(chunk, 1)) {}

  base::IoResult Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (pos_ == data_.size()) return {.n = n, .err = base::kEof};
    return {.n = n};
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace testsupport
