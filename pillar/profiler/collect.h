#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

// The profiles this process can take of itself, each as an uncompressed pprof profile with function names.
namespace pillar::profiler {

// The CPU profiler samples the whole process, so one caller at a time holds it: the continuous-profiling
// agent, or the on-demand profiling route. Thread-safe.
bool TryAcquireCpuProfiler();
void ReleaseCpuProfiler();

// Runs the CPU profiler (about 100 samples a second of CPU time) for `duration`, or until `ctx` ends (then
// the context's error), and returns what it recorded in its own binary format. The caller holds the CPU
// profiler.
base::Result<std::string> RecordCpuProfile(const base::Context& ctx, std::chrono::nanoseconds duration);

// A pprof profile ("samples"/"count", "cpu"/"nanoseconds") of a recording made by `RecordCpuProfile`.
base::Result<std::string> CpuProfileFromRecording(std::string_view recording, std::chrono::nanoseconds duration);

// Whether the allocator keeps a sampled heap; without it there are no heap profiles.
bool HeapProfileAvailable();
// The allocator's sampled live heap ("inuse_objects"/"count", "inuse_space"/"bytes").
base::Result<std::string> HeapProfile();
// The same from the allocator's text sample, the sampled values scaled up to estimates of the whole heap.
base::Result<std::string> HeapProfileFromSample(std::string_view sample);

// The waits for our mutexes over `duration` ("contentions"/"count", "delay"/"nanoseconds"), by the stack of
// the waiter. One contention profile at a time.
base::Result<std::string> ContentionProfile(const base::Context& ctx, std::chrono::nanoseconds duration);

}  // namespace pillar::profiler
