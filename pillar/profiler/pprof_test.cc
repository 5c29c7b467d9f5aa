/*
 * Checks the CPU and heap converters and ProfileBuilder by feeding them small hand-made inputs and
 * reading the resulting profile back through a decoder. The inputs hold real addresses inside two
 * functions of this binary, so the expected names depend on symbol lookup working in the running
 * process. Expected values are worked out from the sampling period or rate in the input. Malformed
 * recordings and heap samples must come back as errors.
 */
#include "pillar/profiler/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pillar/profiler/collect.h"
#include "tests/support/fake_profiler.h"

namespace pillar::profiler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Functions a sample's stack can point into; their names must come back from the symbol tables.
__attribute__((noinline)) int ProfiledLeafForTest(int x) { return x * 3 + 1; }
// Kept out of line, like the leaf, so that it has a symbol and an address of its own to look up.
__attribute__((noinline)) int ProfiledCallerForTest(int x) { return ProfiledLeafForTest(x) + 2; }

// An address a little way into `fn`, as a return address would be.
uintptr_t Inside(int (*fn)(int)) { return reinterpret_cast<uintptr_t>(fn) + 4; }

TEST(PprofTest, CpuRecordingBecomesANamedProfile) {
  // Header (0, 3, 0, 10000 microseconds, 0); two records; the trailer; the memory map the profiler adds.
  std::vector<uintptr_t> words = {0, 3, 0, 10000, 0};
  // A record is a sample count, a stack depth and that many addresses, innermost first: here 5
  // samples of a two-frame stack.
  words.insert(words.end(), {5, 2, Inside(ProfiledLeafForTest), Inside(ProfiledCallerForTest)});
  // The same caller as the innermost frame of another stack, seen twice.
  words.insert(words.end(), {2, 1, Inside(ProfiledCallerForTest)});
  words.insert(words.end(), {0, 1, 0});
  std::string recording(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uintptr_t));
  recording += "00400000-00401000 r-xp 00000000 08:01 1 /bin/program\n";

  base::Result<std::string> pprof = CpuProfileFromRecording(recording, std::chrono::seconds(10));
  ASSERT_TRUE(pprof) << pprof.error().Text();
  base::Result<std::string> gzipped = Gzip(*pprof);
  ASSERT_TRUE(gzipped);
  base::Result<testsupport::DecodedProfile> p = testsupport::DecodePprof(*gzipped);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(p->sample_types, ElementsAre("samples/count", "cpu/nanoseconds"));
  EXPECT_EQ(p->period_type, "cpu/nanoseconds");
  // The header's 10000 microseconds in nanoseconds.
  EXPECT_EQ(p->period, 10'000'000);
  EXPECT_EQ(p->duration_nanos, 10'000'000'000);
  ASSERT_EQ(p->samples.size(), 2u);
  // 5 samples at 10,000,000 ns apiece make 50,000,000 ns of CPU time.
  EXPECT_THAT(p->samples[0].values, ElementsAre(5, 50'000'000));
  ASSERT_EQ(p->samples[0].functions.size(), 2u);
  EXPECT_THAT(p->samples[0].functions[0], HasSubstr("ProfiledLeafForTest"));
  EXPECT_THAT(p->samples[0].functions[1], HasSubstr("ProfiledCallerForTest"));
  // The caller appears in both samples, so its count is 5 + 2.
  EXPECT_EQ(p->ValueIn("ProfiledCallerForTest", 0), 7);
}

TEST(PprofTest, BadCpuRecordingsAreErrors) {
  // In the last case the record claims 50 frames but one word follows, so the parser must check
  // the depth against what is left.
  const std::vector<std::vector<uintptr_t>> cases = {
      {},
      {1, 2, 3, 4, 5},                 // not a header
      {0, 3, 0, 10000, 0, 1, 50, 1},   // a record deeper than the data
  };
  for (const auto& words : cases) {
    std::string recording(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uintptr_t));
    EXPECT_FALSE(CpuProfileFromRecording(recording, std::chrono::seconds(1))) << words.size();
  }
}

TEST(PprofTest, HeapSampleIsScaledToTheWholeHeap) {
  // Two stacks sampled at a mean interval of 524288 bytes: one object of 1 MiB, and ten objects of
  // 100 bytes on average.
  char sample[1024];
  std::snprintf(sample, sizeof sample,
                "heap profile:     11:  1049576 [    11:  1049576] @ heap_v2/524288\n"
                "     1:  1048576 [     1:  1048576] @ %#lx %#lx\n"
                "    10:     1000 [    10:     1000] @ %#lx\n"
                "\n"
                "MAPPED_LIBRARIES:\n"
                "00400000-00401000 r-xp 00000000 08:01 1 /bin/program\n",
                static_cast<unsigned long>(Inside(ProfiledLeafForTest)),
                static_cast<unsigned long>(Inside(ProfiledCallerForTest)),
                static_cast<unsigned long>(Inside(ProfiledCallerForTest)));
  base::Result<std::string> pprof = HeapProfileFromSample(sample);
  ASSERT_TRUE(pprof) << pprof.error().Text();
  base::Result<testsupport::DecodedProfile> p = testsupport::DecodePprof(*pprof);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(p->sample_types, ElementsAre("inuse_objects/count", "inuse_space/bytes"));
  EXPECT_EQ(p->period, 524288);
  ASSERT_EQ(p->samples.size(), 2u);
  // A large object was almost surely sampled (1 / (1 - e^-2)); small ones stand for many more.
  EXPECT_THAT(p->samples[0].values, ElementsAre(1, 1212697));
  // The average size of 100 bytes gives a scale of 1 / (1 - e^(-100/524288)), about 5243.38. Ten
  // objects become 52433.8, rounded to 52434, and 1000 bytes become 5243380.
  EXPECT_THAT(p->samples[1].values, ElementsAre(52434, 5243380));
  EXPECT_THAT(p->samples[0].functions[0], HasSubstr("ProfiledLeafForTest"));

  EXPECT_FALSE(HeapProfileFromSample("not a heap sample\n"));
}

TEST(PprofTest, SameStacksAddUp) {
  ProfileBuilder builder({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  const uintptr_t stack[] = {Inside(ProfiledLeafForTest), Inside(ProfiledCallerForTest)};
  const int64_t first[] = {1, 300};
  const int64_t second[] = {2, 700};
  builder.Add(stack, first, true);
  builder.Add(stack, second, true);
  // Without its leaf the stack is a different one, so it must form a second sample and not join
  // the first.
  builder.Add(std::span(stack).subspan(1), first, true);
  base::Result<testsupport::DecodedProfile> p = testsupport::DecodePprof(builder.Encode());
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->samples.size(), 2u);
  // Values are added position by position: 1 + 2 and 300 + 700.
  EXPECT_THAT(p->samples[0].values, ElementsAre(3, 1000));
  EXPECT_THAT(p->samples[1].values, ElementsAre(1, 300));
}

}  // namespace
}  // namespace pillar::profiler
