/*
 * Takes CPU, heap and mutex-contention profiles of the running process and turns each into pprof
 * bytes through `ProfileBuilder`. A CPU profile takes two steps: record to a temporary file while
 * the caller holds the flag from `TryAcquireCpuProfiler`, then convert the recording. A heap
 * profile parses the allocator's text sample and scales it up. A contention profile installs a
 * mutex hook that fills one process-wide table, sleeps, removes the hook and drains the table.
 */
#include "pillar/profiler/collect.h"

#include <execinfo.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/scope_guard.h"
#include "base/tasks.h"
#include "pillar/librarylog/librarylog.h"
#include "pillar/profiler/pprof.h"

#ifndef VARNEL_NO_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace pillar::profiler {
namespace {

std::atomic<bool> cpu_profiler_held{false};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for our mutexes, by the stack of the waiter, while a contention profile runs.
class ContentionTable {
 public:
  // Waits at stacks beyond this many are left out.
  static constexpr size_t kMaxStacks = 4096;
  static constexpr int kMaxDepth = 64;

  void Record(std::chrono::nanoseconds wait) {
    void* pcs[kMaxDepth];
    int n = ::backtrace(pcs, kMaxDepth);
    // The hook and the mutex's slow path are the same in every stack.
    constexpr int kSkip = 2;
    std::vector<uintptr_t> stack;
    for (int i = std::min(n, kSkip); i < n; ++i) stack.push_back(reinterpret_cast<uintptr_t>(pcs[i]));
    std::lock_guard lock(mu_);
    auto it = waits_.find(stack);
    if (it == waits_.end()) {
      // At the limit only new stacks are dropped; waits at stacks already in the table still add
      // up.
      if (waits_.size() >= kMaxStacks) return;
      it = waits_.emplace(std::move(stack), Wait{}).first;
    }
    ++it->second.count;
    it->second.delay += wait.count();
  }

  struct Wait {
    int64_t count = 0;
    int64_t delay = 0;
  };
  // Empties the table in one step under the lock, so the caller can encode the result while late
  // hook calls write to a fresh map.
  std::map<std::vector<uintptr_t>, Wait> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(waits_, {});
  }

 private:
  // A plain mutex: the hook runs inside `base::Mutex`, which must not call it again.
  std::mutex mu_;
  std::map<std::vector<uintptr_t>, Wait> waits_;
};

// The table is allocated once and never deleted, so a hook call that arrives while static objects
// are being destroyed at exit still finds it.
ContentionTable& Contentions() {
  static auto& table = *new ContentionTable();
  return table;
}

void RecordContention(std::chrono::nanoseconds wait) { Contentions().Record(wait); }

std::atomic<bool> contention_running{false};

}  // namespace

bool TryAcquireCpuProfiler() { return !cpu_profiler_held.exchange(true); }
// Clears the flag whoever calls, so only the caller whose `TryAcquireCpuProfiler` returned true
// may call this.
void ReleaseCpuProfiler() { cpu_profiler_held.store(false); }

base::Result<std::string> RecordCpuProfile(const base::Context& ctx, std::chrono::nanoseconds duration) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cpu-profile-XXXXXX";
  // `mkstemp` replaces the X's in `path` itself, so the lines below use the real name. The
  // descriptor is not needed, as the profiler opens the file by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Fail("cpu profile: create a temporary file: " + base::ErrnoText(errno));
  ::close(fd);
  base::ScopeGuard remove_file([&path] { ::unlink(path.c_str()); });
  if (ProfilerStart(path.c_str()) == 0) return base::Fail("cpu profile: the profiler did not start");
  // The result is checked only after `ProfilerStop`: returning at once when the context ends would
  // leave the profiler running on an unlinked file. The stop also flushes the samples, so the file
  // is read after it.
  base::Result<void> slept = base::Sleep(ctx, duration);
  // The profiler reports its counts on standard error as a bare line: not in the middle of our log.
  pillar::librarylog::Quietly([] { ProfilerStop(); });
  if (!slept) return base::Fail(slept.error());
  base::Result<std::string> recording = base::ReadFile(path);
  if (!recording) return base::Fail(base::Wrap(recording.error(), "cpu profile"));
  return recording;
}

base::Result<std::string> CpuProfileFromRecording(std::string_view recording, std::chrono::nanoseconds duration) {
  // Native words: a header (0, 3, 0, period in microseconds, 0), then records (count, depth, pcs...), then
  // the trailer record (0, 1, 0) and the process's memory map as text.
  const size_t words = recording.size() / sizeof(uintptr_t);
  if (words < 5) return base::Fail("cpu profile: not a profiler recording");
  // Copied because a `string_view` need not be aligned for word access. Odd bytes after the last
  // whole word are left out.
  std::vector<uintptr_t> w(words);
  std::memcpy(w.data(), recording.data(), words * sizeof(uintptr_t));
  if (w[0] != 0 || w[1] != 3 || w[3] == 0) return base::Fail("cpu profile: not a profiler recording");
  const int64_t period_ns = static_cast<int64_t>(w[3]) * 1000;
  ProfileBuilder builder({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, period_ns);
  // `w[1]` counts the header words after the first two, so the records start at 2 + 3 = 5.
  size_t i = 2 + w[1];
  while (i + 2 <= words) {
    const uintptr_t count = w[i], depth = w[i + 1];
    // The loop condition keeps `words - i - 2` from wrapping. With 12 words and i = 5, a depth of
    // 5 fits and a depth of 6 is refused.
    if (depth > words - i - 2) return base::Fail("cpu profile: truncated recording");
    if (count == 0) break;  // the trailer
    std::span<const uintptr_t> stack(w.data() + i + 2, depth);
    const int64_t values[] = {static_cast<int64_t>(count), static_cast<int64_t>(count) * period_ns};
    // The first address is the interrupted instruction itself, not a return address, hence false.
    builder.Add(stack, values, false);
    i += 2 + depth;
  }
  builder.SetTime(NowNanos() - duration.count(), duration.count());
  return builder.Encode();
}

bool HeapProfileAvailable() {
#ifdef VARNEL_NO_TCMALLOC
  return false;
#else
  return true;
#endif
}

base::Result<std::string> HeapProfile() {
#ifdef VARNEL_NO_TCMALLOC
  return base::Fail("heap profile: this build does not use tcmalloc");
#else
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return HeapProfileFromSample(sample);
#endif
}

base::Result<std::string> HeapProfileFromSample(std::string_view sample) {
  auto next_line = [&sample]() {
    size_t end = sample.find('\n');
    std::string_view line = sample.substr(0, end);
    sample.remove_prefix(end == std::string_view::npos ? sample.size() : end + 1);
    return line;
  };
  auto skip_space = [](std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  auto number = [&skip_space](std::string_view& s, int base, uint64_t& out) {
    skip_space(s);
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    if (ec != std::errc() || end == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    return true;
  };
  auto expect = [&skip_space](std::string_view& s, std::string_view what) {
    skip_space(s);
    if (!s.starts_with(what)) return false;
    s.remove_prefix(what.size());
    return true;
  };

  // "heap profile: <count>: <bytes> [<count>: <bytes>] @ heap_v2/<sampling period>"
  std::string_view header = next_line();
  size_t at = header.find("@ heap_v2/");
  uint64_t period = 0;
  // 10 is the length of "@ heap_v2/". Without that marker the text is empty and `number` fails
  // below, which gives the error.
  std::string_view period_text = at == std::string_view::npos ? "" : header.substr(at + 10);
  if (!header.starts_with("heap profile:") || !number(period_text, 10, period)) {
    return base::Fail("heap profile: not a heap sample");
  }
  ProfileBuilder builder({{"inuse_objects", "count"}, {"inuse_space", "bytes"}}, {"space", "bytes"},
                         static_cast<int64_t>(period));
  // "<count>: <bytes> [<count>: <bytes>] @ <pc> <pc> ..." per stack, up to a blank line.
  while (!sample.empty()) {
    std::string_view line = next_line();
    uint64_t count = 0, bytes = 0, unused = 0;
    // The first line of another form, such as the blank one, ends the stacks without an error. The
    // bracketed pair is parsed only to check the form.
    if (!number(line, 10, count) || !expect(line, ":") || !number(line, 10, bytes) || !expect(line, "[") ||
        !number(line, 10, unused) || !expect(line, ":") || !number(line, 10, unused) || !expect(line, "]") ||
        !expect(line, "@")) {
      break;
    }
    std::vector<uintptr_t> stack;
    uint64_t pc = 0;
    while (number(line, 16, pc)) stack.push_back(static_cast<uintptr_t>(pc));
    // Must come before the division by `count` below.
    if (count == 0) continue;
    // Each object was sampled with a chance that grows with its size; scale back to the whole heap.
    double scale = 1;
    if (period > 0) {
      double average = static_cast<double>(bytes) / static_cast<double>(count);
      // With a period of 524288, 2 objects of 1048576 bytes in all average 524288, so the scale is
      // 1 / (1 - e^-1), about 1.58, and the count becomes 3.
      scale = 1 / (1 - std::exp(-average / static_cast<double>(period)));
    }
    const int64_t values[] = {std::llround(static_cast<double>(count) * scale),
                              std::llround(static_cast<double>(bytes) * scale)};
    builder.Add(stack, values, true);
  }
  builder.SetTime(NowNanos(), 0);
  return builder.Encode();
}

base::Result<std::string> ContentionProfile(const base::Context& ctx, std::chrono::nanoseconds duration) {
  // A refused call returns before the guard below exists, so it cannot clear the flag of the run
  // in progress.
  if (contention_running.exchange(true)) return base::Fail("contention profile: one is already running");
  base::ScopeGuard done([] { contention_running.store(false); });
  // The unwinder loads itself on first use; not while some thread waits for a mutex.
  void* warm[1];
  (void)::backtrace(warm, 1);
  (void)Contentions().Take();
  // The table was emptied just above because a hook call may still have been recording when the
  // previous run drained it.
  base::SetMutexContentionHook(&RecordContention);
  base::Result<void> slept = base::Sleep(ctx, duration);
  // Removed before the sleep's result is looked at, so a cancelled run leaves no hook behind; its
  // waits are drained and dropped.
  base::SetMutexContentionHook(nullptr);
  std::map<std::vector<uintptr_t>, ContentionTable::Wait> waits = Contentions().Take();
  if (!slept) return base::Fail(slept.error());
  ProfileBuilder builder({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  for (const auto& [stack, wait] : waits) {
    const int64_t values[] = {wait.count, wait.delay};
    builder.Add(stack, values, true);
  }
  builder.SetTime(NowNanos() - duration.count(), duration.count());
  return builder.Encode();
}

}  // namespace pillar::profiler
