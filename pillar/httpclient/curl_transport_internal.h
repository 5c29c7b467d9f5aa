#pragma once

#include <cstddef>

namespace pillar::httpclient {

// Response body bytes held for the reader before the transfer waits for it to catch up.
inline constexpr size_t kMaxResponseBuffered = 256 * 1024;
// The most one response body write of libcurl carries: its receive buffer, left at the default.
inline constexpr size_t kLargestCurlWrite = 16 * 1024;

// The largest storage any response body buffer of the process has had since the last call; resets it.
size_t TakeResponseBufferPeakForTest();

}  // namespace pillar::httpclient
