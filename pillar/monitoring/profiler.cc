/*
 * Refuses every start with the same error, whatever the settings hold.
 */
#include "pillar/monitoring/profiler.h"

namespace pillar::monitoring {

base::Result<void> UnsupportedProfilerAgent::Start(const AgentSettings&) {
  return base::Fail("continuous profiling is not supported in this build");
}

}  // namespace pillar::monitoring
