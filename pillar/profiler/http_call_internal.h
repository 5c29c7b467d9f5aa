#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pillar/httpclient/http.h"

namespace pillar::profiler {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Sends one request with a body held in memory and reads the whole answer, which must be small: an answer
// above 1 MiB is an error.
base::Result<HttpAnswer> HttpCall(const base::Context& ctx, httpclient::RoundTripperInterface& transport,
                                  std::string method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string body = {});

}  // namespace pillar::profiler
