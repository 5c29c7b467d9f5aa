#pragma once

#include <string>

#include "pillar/httpclient/http.h"

namespace pillar::httpclient {

// A body held whole in memory, which a transport may send from there instead of reading it piece by piece.
class MemoryBody : public BodyReader {
 public:
  // The bytes not read yet; the body is at its end afterwards.
  virtual std::string TakeRest() = 0;
};

}  // namespace pillar::httpclient
