#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <csignal>
#include <functional>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "env_scope.h"
#include "ipc_ledger.h"
#include "log_capture.h"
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

namespace {
// The test's own segments, whatever is left of them, go when it ends.
struct SegmentsRemovedAtEnd {
  std::vector<key_t> keys;
  ~SegmentsRemovedAtEnd() {
    for (const key_t key : keys)
      if (const int id = ::shmget(key, 0, 0); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  }
};
}  // namespace

// A process's segments are those the ledger says it made. Its creator pid
// alone also names the segments of a program that held the pid before it:
// those stay. So does one made anew under a noted key by another process, and
// one still attached when only unattached ones are to go.
TEST(IpcLedger, TheCleanUpTakesOnlyWhatTheLedgerSaysTheProcessMade) {
  TempDir dir;
  const std::string ledger = dir.path() + "/ledger";
  EnvScope run(kIpcLedgerVariable, ledger.c_str());
  // Keys of this test process's own, as no name of the system gives.
  const auto ours = static_cast<key_t>(0x4C000000u | static_cast<unsigned>(::getpid()));
  const key_t noted = ours, foreign = ours ^ 0x00800000, attached = ours ^ 0x00400000;
  // The child stands for both: the run's process that made and noted
  // `noted` and `attached`, and the earlier holder of its pid that left
  // `foreign` behind without a note.
  const pid_t maker = ::fork();
  if (maker == 0) {
    bool made = true;
    for (const key_t key : {noted, foreign, attached}) made &= ::shmget(key, 64, IPC_CREAT | IPC_EXCL | 0600) >= 0;
    if (std::FILE* f = std::fopen(ledger.c_str(), "a")) {
      std::fprintf(f, "0x%08x %ld\n0x%08x %ld\n", static_cast<unsigned>(noted), static_cast<long>(::getpid()),
                   static_cast<unsigned>(attached), static_cast<long>(::getpid()));
      std::fclose(f);
    }
    ::_exit(made ? 0 : 1);
  }
  const SegmentsRemovedAtEnd atEnd{{noted, foreign, attached}};
  int status = -1;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_EQ(status, 0) << "the keys are taken";
  void* holding = ::shmat(::shmget(attached, 0, 0), nullptr, 0);
  ASSERT_NE(holding, reinterpret_cast<void*>(-1));

  std::vector<key_t> removed;
  EXPECT_EQ(RemoveSegmentsMadeBy(maker, /*evenAttached=*/false, [&](key_t k) { removed.push_back(k); }), 1);
  EXPECT_EQ(removed, std::vector<key_t>{noted});
  EXPECT_GE(::shmget(foreign, 0, 0), 0) << "another program's segment under the same creator pid stays";
  EXPECT_GE(::shmget(attached, 0, 0), 0) << "still attached";
  // Made anew by this process under the noted key: not the maker's.
  ASSERT_GE(::shmget(noted, 64, IPC_CREAT | IPC_EXCL | 0600), 0);
  ::shmdt(holding);
  EXPECT_EQ(RemoveSegmentsMadeBy(maker, /*evenAttached=*/true), 1) << "the one that was attached";
  EXPECT_GE(::shmget(noted, 0, 0), 0);
  EXPECT_GE(::shmget(foreign, 0, 0), 0);
}

// What children made in a test process's namespace goes with it, whoever
// made it; what was made in another namespace, or without one, stays.
TEST(IpcLedger, TheCleanUpOfANamespaceTakesWhatItsProcessesMadeAndNothingElse) {
  TempDir dir;
  const std::string ledger = dir.path() + "/ledger";
  EnvScope run(kIpcLedgerVariable, ledger.c_str());
  const auto base = static_cast<key_t>(0x4D000000u | static_cast<unsigned>(::getpid()));
  const key_t ours = base, grandchilds = base ^ 0x00800000, others = base ^ 0x00400000, plain = base ^ 0x00200000;
  const SegmentsRemovedAtEnd atEnd{{ours, grandchilds, others, plain}};
  // Each child makes one segment and notes it as the platform layer does.
  auto makeIn = [&](key_t key, const char* ns) {
    const pid_t child = ::fork();
    if (child == 0) {
      const bool made = ::shmget(key, 64, IPC_CREAT | IPC_EXCL | 0600) >= 0;
      if (std::FILE* f = std::fopen(ledger.c_str(), "a")) {
        std::fprintf(f, "0x%08x %ld%s%s\n", static_cast<unsigned>(key), static_cast<long>(::getpid()), *ns ? " " : "",
                     ns);
        std::fclose(f);
      }
      ::_exit(made ? 0 : 1);
    }
    int status = -1;
    return ::waitpid(child, &status, 0) == child && status == 0;
  };
  ASSERT_TRUE(makeIn(ours, "kt1"));
  ASSERT_TRUE(makeIn(grandchilds, "kt1"));
  ASSERT_TRUE(makeIn(others, "kt12"));
  ASSERT_TRUE(makeIn(plain, ""));

  std::vector<key_t> removed;
  EXPECT_EQ(RemoveSegmentsMadeIn("kt1", /*evenAttached=*/false, [&](key_t k, pid_t) { removed.push_back(k); }), 2);
  EXPECT_EQ(removed, (std::vector<key_t>{ours, grandchilds}));
  EXPECT_GE(::shmget(others, 0, 0), 0) << "another namespace's";
  EXPECT_GE(::shmget(plain, 0, 0), 0) << "made without a namespace";
  EXPECT_EQ(RemoveSegmentsMadeIn("", /*evenAttached=*/true), 0);
  EXPECT_GE(::shmget(plain, 0, 0), 0);
}

TEST(Process, ChildExitStatusReachesParent) {
  EXPECT_EQ(runInChild([] { return 0; }), 0);
  EXPECT_EQ(runInChild([] { return 7; }), 7);
  EXPECT_EQ(runInChild([] { std::abort(); return 0; }), -SIGABRT);
}

// What a hook hands over from several threads at once all arrives, whole.
TEST(LogCapture, LinesFromManyThreadsAllArrive) {
  LogLines log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) LogLines::prioritySink(t, ("line of " + std::to_string(t)).c_str(), &log);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(log.size(), 400u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(log.count("line of " + std::to_string(t)), 100u);
  const auto lines = log.lines();
  const auto priorities = log.priorities();
  ASSERT_EQ(priorities.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "line of " + std::to_string(priorities[i]));
}

TEST(LogCapture, FindsPartsAndWholeLines) {
  LogLines log;
  LogLines::sink("Failed to open (\"x\") file", &log);
  LogLines::sink("done\n", &log);
  EXPECT_TRUE(log.contains("open (\"x\")"));
  EXPECT_FALSE(log.contains("closed"));
  EXPECT_TRUE(log.containsLine("done\n"));
  EXPECT_FALSE(log.containsLine("done"));
  EXPECT_EQ(log.joined(), "Failed to open (\"x\") filedone\n");
  EXPECT_EQ(log.line(1), "done\n");
  EXPECT_EQ(log.line(2), "");
  log.clear();
  EXPECT_TRUE(log.empty());
}

// The standard error is captured from the stream and the descriptor alike,
// and given back afterwards.
TEST(LogCapture, StderrIsTakenAndGivenBack) {
  const int before = ::dup(2);
  ASSERT_GE(before, 0);
  std::string text;
  {
    StderrCapture capture;
    std::fprintf(stderr, "from the stream ");
    ASSERT_EQ(::write(2, "from the descriptor", 19), 19);
    text = capture.text();
    EXPECT_EQ(capture.text(), text) << "a second call reads the same";
  }
  EXPECT_EQ(text, "from the stream from the descriptor");
  struct stat now {}, then {};
  ASSERT_EQ(::fstat(2, &now), 0);
  ASSERT_EQ(::fstat(before, &then), 0);
  EXPECT_EQ(now.st_ino, then.st_ino);
  EXPECT_EQ(now.st_dev, then.st_dev);
  ::close(before);
}

// Stand-ins for the three kinds of hook setter the components have.
namespace {
void (*g_plainSink)(const char*, void*) = nullptr;
void* g_plainContext = nullptr;
void setPlainSink(void (*sink)(const char*, void*), void* context) {
  g_plainSink = sink;
  g_plainContext = context;
}
void (*g_prioritySink)(int, const char*, void*) = nullptr;
void* g_priorityContext = nullptr;
void setPrioritySink(void (*sink)(int, const char*, void*), void* context) {
  g_prioritySink = sink;
  g_priorityContext = context;
}
std::function<void(const std::string&)> g_handler;
void setHandler(std::function<void(const std::string&)> handler) { g_handler = std::move(handler); }
}  // namespace

TEST(LogCapture, SitsInTheHookForItsLifeOnly) {
  {
    LogCapture<&setPlainSink> plain;
    LogCapture<&setPrioritySink> withPriority;
    LogCapture<&setHandler> handler;
    ASSERT_NE(g_plainSink, nullptr);
    ASSERT_NE(g_prioritySink, nullptr);
    ASSERT_TRUE(g_handler);
    g_plainSink("plain", g_plainContext);
    g_prioritySink(3, "with priority", g_priorityContext);
    g_handler("handled");
    EXPECT_EQ(plain.lines(), std::vector<std::string>{"plain"});
    EXPECT_EQ(withPriority.lines(), std::vector<std::string>{"with priority"});
    EXPECT_EQ(withPriority.priorities(), std::vector<int>{3});
    EXPECT_EQ(handler.lines(), std::vector<std::string>{"handled"});
  }
  EXPECT_EQ(g_plainSink, nullptr);
  EXPECT_EQ(g_plainContext, nullptr);
  EXPECT_EQ(g_prioritySink, nullptr);
  EXPECT_EQ(g_priorityContext, nullptr);
  EXPECT_FALSE(g_handler);
}
