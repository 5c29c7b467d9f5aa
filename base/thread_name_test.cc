/*
 * Sets names of several lengths on short-lived threads and reads each back through pthreads,
 * expecting at most the first 15 bytes.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

std::string NameOf(pthread_t thread) {
  // Larger than the 16 bytes a full name and its terminator take, so reading cuts nothing.
  char buf[64] = {};
  if (pthread_getname_np(thread, buf, sizeof buf) != 0) return "<error>";
  return buf;
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToTheKernelsLimit) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"timer", "timer"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
  };
  for (const Case& c : cases) {
    std::string seen;
    // The test's own thread keeps its name, and `join` makes `seen` safe to read.
    std::thread([&] {
      SetThreadName(c.name);
      seen = NameOf(pthread_self());
    }).join();
    EXPECT_EQ(seen, c.shown) << c.name;
  }
}

}  // namespace
}  // namespace base
