#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>
#include <thread>

// Thread helpers for tests: counting the process's threads (to check that nothing leaks one) and running a
// blocking call on a thread of its own. Included by tests only.
namespace base {

// The number of threads of this process, from /proc/self/task.
inline int CountThreadsForTest() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Waits until the process has `want` threads or a generous deadline passes; returns the last count. A
// joined thread can stay listed for a moment after `join` returns (the kernel drops the entry after waking
// the joiner), and nothing signals its removal, so this polls.
inline int WaitForThreadCountForTest(int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int n = CountThreadsForTest();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    n = CountThreadsForTest();
  }
  return n;
}

// Runs `fn` on a thread and returns its future; the safety net of every blocking test is a bounded wait.
template <class F>
auto AsyncForTest(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

}  // namespace base
