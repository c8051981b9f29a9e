#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <csignal>
#include <memory>
#include <new>
#include <thread>

#include "testsupport.h"

using namespace kelto::test;

TEST(Signals, NoiseIsReproducibleAndBounded) {
  const auto a = whiteNoise(1000, 7, 0.5);
  EXPECT_EQ(a, whiteNoise(1000, 7, 0.5));
  EXPECT_NE(a, whiteNoise(1000, 8, 0.5));
  EXPECT_LE(peak(a), 0.5);
  EXPECT_GT(peak(a), 0.45);
}

TEST(Signals, SineAndSweepLandWhereAsked) {
  const double fs = 48000.0;
  // 1 kHz over 48000 samples: whole number of periods.
  EXPECT_NEAR(magnitudeAt(sine(48000, 1000.0, fs, 0.25), 1000.0, fs), 0.25, 1e-6);
  EXPECT_NEAR(magnitudeAt(sine(48000, 1000.0, fs, 0.25), 2000.0, fs), 0.0, 1e-6);
  const auto sweep = logSweep(48000, 20.0, 20000.0, fs);
  EXPECT_NEAR(peak(sweep), 1.0, 1e-3);
  const auto imp = impulse(8, 3, 2.0f);
  EXPECT_EQ(imp[3], 2.0f);
  EXPECT_EQ(peak(imp), 2.0);
}

TEST(Compare, ReportsWorstSampleAndNaN) {
  std::vector<float> a{0, 1, 2, 3}, b{0, 1, 2.5f, 3};
  const BufferDiff d = compareBuffers(a, b);
  EXPECT_EQ(d.index, 2u);
  EXPECT_DOUBLE_EQ(d.maxError, 0.5);
  EXPECT_FALSE(buffersNear(a, b, 0.1));
  EXPECT_TRUE(buffersNear(a, b, 0.5));
  a[1] = std::nanf("");
  EXPECT_FALSE(buffersNear(a, b, 10.0));
  EXPECT_EQ(compareBuffers(a, b).index, 1u);
  EXPECT_FALSE(buffersNear(std::vector<float>{1}, std::vector<float>{1, 2}, 1.0));
}

TEST(Interleave, RoundTrips) {
  const auto x = interleave({{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(x, (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(channelOf(x, 2, 1), (std::vector<float>{4, 5, 6}));
}

TEST(AllocationGuard, CountsThisThreadOnly) {
  std::atomic<bool> go{false};
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    auto q = std::make_unique<int>(4);
  });
  AllocationGuard g;
  go = true;
  other.join();
  EXPECT_EQ(g.count(), 0u);
  auto p = std::make_unique<int>(3);
  EXPECT_EQ(g.count(), 1u);
}

namespace {
// Keeps the compiler from eliding an allocation whose result goes unused.
void* escape(void* p) {
  asm volatile("" : : "g"(p) : "memory");
  return p;
}
}  // namespace

// Every way of taking memory counts once (the C functions not under a
// sanitizer, whose run time owns malloc).
TEST(AllocationGuard, CountsEveryAllocationFunctionOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool countsC = false;
#else
  const bool countsC = true;
#endif
  struct Case {
    const char* name;
    bool cFunction;
    void (*run)();
  };
  static const Case kCases[] = {
      {"new", false, [] { delete static_cast<int*>(escape(new int(1))); }},
      {"new[]", false, [] { delete[] static_cast<int*>(escape(new int[4])); }},
      {"aligned new", false, [] { operator delete(escape(operator new(64, std::align_val_t{64})), std::align_val_t{64}); }},
      {"malloc", true, [] { std::free(escape(std::malloc(16))); }},
      {"calloc", true, [] { std::free(escape(std::calloc(4, 4))); }},
      {"realloc", true, [] { std::free(escape(std::realloc(nullptr, 16))); }},
      {"aligned_alloc", true, [] { std::free(escape(std::aligned_alloc(64, 64))); }},
      {"posix_memalign", true,
       [] {
         void* p = nullptr;
         if (posix_memalign(&p, 64, 64) == 0) std::free(escape(p));
       }},
  };
  for (const Case& c : kCases) {
    AllocationGuard g;
    c.run();
    EXPECT_EQ(g.count(), c.cFunction && !countsC ? 0u : 1u) << c.name;
  }
}

TEST(Environment, EachTestProcessIsIsolated) {
  ASSERT_NE(std::getenv("KELTO_IPC_NAMESPACE"), nullptr);
  ASSERT_NE(std::getenv("KELTO_ROOT"), nullptr);
  EXPECT_NE(std::string(std::getenv("KELTO_ROOT")), "/");
}

TEST(Process, ChildExitStatusReachesParent) {
  EXPECT_EQ(runInChild([] { return 0; }), 0);
  EXPECT_EQ(runInChild([] { return 7; }), 7);
  EXPECT_EQ(runInChild([] { std::abort(); return 0; }), -SIGABRT);
}
