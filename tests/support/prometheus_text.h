#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace testsupport {

// The samples of a Prometheus text exposition: `name{label="value",...}` (labels as written) to value.
using PrometheusSamples = std::map<std::string, double, std::less<>>;

// Parses a whole exposition in the Prometheus text format (version 0.0.4): every line must be a
// "# HELP" or "# TYPE" line, another comment, or a sample with a valid metric name, well-formed quoted
// and escaped label values and a number; a TYPE line names a known type and comes at most once per
// metric, before its samples. Fails with the first offending line.
base::Result<PrometheusSamples> ParsePrometheusText(std::string_view text);

}  // namespace testsupport
