#pragma once

#include <cstddef>

namespace pillar::httpclient {

// The largest allocation any response body buffer of the process has held since the last call; resets it.
size_t TakeResponseBufferPeakForTest();

}  // namespace pillar::httpclient
