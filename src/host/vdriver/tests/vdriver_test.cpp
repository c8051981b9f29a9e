#include "vdriver.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vd = kelto::host::vdriver;

namespace {

// A driver of this process, or a rendezvous (live or left behind).
bool objectExists() { return vd::matchService(vd::kServiceClassName) == vd::kVdSuccess; }

std::unique_ptr<vd::VirtualDriver> publish(vd::DriverOptions options = {}) {
  std::string error;
  auto driver = vd::VirtualDriver::publish(options, &error);
  EXPECT_TRUE(driver) << error;
  return driver;
}

int report(vd::Connection c, std::uint32_t frames, std::uint64_t hostTime) {
  unsigned char in[vd::kReportInputBytes];
  std::memcpy(in, &frames, 4);
  std::memcpy(in + 4, &hostTime, 8);
  return vd::callStructMethod(c, vd::kSelectorReport, in, sizeof in, nullptr, nullptr);
}

class UserClient : public ::testing::Test {
 protected:
  void SetUp() override {
    driver = publish();
    ASSERT_TRUE(driver);
    ASSERT_EQ(vd::openService(vd::kUserClientType, &connection), vd::kVdSuccess);
  }
  void TearDown() override {
    if (connection != 0) vd::closeService(connection);
    driver.reset();
    EXPECT_FALSE(objectExists());
  }
  std::unique_ptr<vd::VirtualDriver> driver;
  vd::Connection connection = 0;
};

}  // namespace

TEST(VirtualDriver, PublishesPrivateObjectAndWithdrawsIt) {
  {
    auto driver = publish();
    ASSERT_TRUE(driver);
    struct stat st {};
    ASSERT_EQ(::stat(vd::objectPathOf(::getpid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct stat rendezvous {};
    ASSERT_EQ(::lstat(vd::rendezvousPath().c_str(), &rendezvous), 0);
    EXPECT_TRUE(S_ISSOCK(rendezvous.st_mode));
    EXPECT_EQ(rendezvous.st_mode & 0777, 0600u);
    EXPECT_GE(static_cast<std::size_t>(st.st_size), vd::kControlBytes + vd::kServiceRingMapBytes);
    const vd::RingHeader h = driver->header();
    EXPECT_EQ(h.SampleFrames, vd::kDefaultRingFrames);
    EXPECT_EQ(h.Channels, vd::kDefaultChannels);
    EXPECT_EQ(h.cursor, 0u);
    EXPECT_EQ(vd::matchService(vd::kServiceClassName), vd::kVdSuccess);
    EXPECT_EQ(vd::matchService("IOAudioDevice"), vd::kVdNotFound);
  }
  EXPECT_FALSE(objectExists());
  EXPECT_EQ(vd::objectPathOf(::getpid()), "");
  EXPECT_FALSE(std::filesystem::exists(vd::rendezvousPath()));
  vd::Connection c = 0;
  EXPECT_EQ(vd::openService(vd::kUserClientType, &c), vd::kVdNotFound);
  EXPECT_EQ(c, 0u);
}

TEST(VirtualDriver, RefusesSecondLiveDriverButReplacesOneLeftByDeadProcess) {
  {
    auto first = publish();
    std::string error;
    EXPECT_FALSE(vd::VirtualDriver::publish({}, &error));
    EXPECT_NE(error.find("already running"), std::string::npos) << error;
  }
  // A driver process that dies without withdrawing its object.
  const int status = kelto::test::runInChild([] {
    std::string error;
    auto d = vd::VirtualDriver::publish({}, &error);
    if (!d) return 1;
    d.release();  // NOLINT: left behind on purpose
    ::_exit(0);
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(objectExists());
  auto replacement = publish();
  EXPECT_TRUE(replacement);
}

TEST(VirtualDriver, RejectsImpossibleRings) {
  std::string error;
  EXPECT_FALSE(vd::VirtualDriver::publish({.ringFrames = 1, .channels = 8}, &error));
  EXPECT_FALSE(vd::VirtualDriver::publish({.ringFrames = 64, .channels = 0}, &error));
  EXPECT_FALSE(vd::VirtualDriver::publish({.ringFrames = 0xFFFFFFFFu, .channels = 64}, &error));
  EXPECT_FALSE(objectExists());
}

TEST_F(UserClient, OpenSelectorAnswersDriversValue) {
  std::uint32_t answer = 0;
  std::size_t bytes = sizeof answer;
  ASSERT_EQ(vd::callStructMethod(connection, vd::kSelectorOpen, nullptr, 0, &answer, &bytes), vd::kVdSuccess);
  EXPECT_EQ(answer, 1u);
  EXPECT_EQ(bytes, 4u);
  driver->setOpenAnswer(7);
  ASSERT_EQ(vd::callStructMethod(connection, vd::kSelectorOpen, nullptr, 0, &answer, &bytes), vd::kVdSuccess);
  EXPECT_EQ(answer, 7u);
}

TEST_F(UserClient, WritePositionAnswersWhereTheWritersNextFrameGoes) {
  auto position = [&] {
    std::uint32_t answer = 0xFFFFFFFFu;
    std::size_t bytes = sizeof answer;
    EXPECT_EQ(vd::callStructMethod(connection, vd::kSelectorWritePosition, nullptr, 0, &answer, &bytes),
              vd::kVdSuccess);
    EXPECT_EQ(bytes, 4u);
    return answer;
  };
  EXPECT_EQ(position(), vd::DriverOptions{}.latencyFrames);  // a latency ahead of the cursor
  std::vector<float> frames(std::size_t{100} * vd::kDefaultChannels, 0.5f);
  driver->write(frames.data(), 100);
  EXPECT_EQ(position(), vd::DriverOptions{}.latencyFrames + 100);
  EXPECT_EQ(position(), driver->writeIndex());
}

TEST_F(UserClient, RefusesMalformedCalls) {
  std::uint32_t answer = 0;
  std::size_t small = 2;
  unsigned char in[16] = {};
  struct Case {
    const char* what;
    vd::Connection connection;
    std::uint32_t selector;
    const void* input;
    std::size_t inputBytes;
    void* output;
    std::size_t* outputBytes;
    int expected;
  } cases[] = {
      {"open answer without room", connection, vd::kSelectorOpen, nullptr, 0, &answer, &small, vd::kVdBadArgument},
      {"open answer without output", connection, vd::kSelectorOpen, nullptr, 0, nullptr, nullptr, vd::kVdBadArgument},
      {"report of 11 bytes", connection, vd::kSelectorReport, in, 11, nullptr, nullptr, vd::kVdBadArgument},
      {"report of 16 bytes", connection, vd::kSelectorReport, in, 16, nullptr, nullptr, vd::kVdBadArgument},
      {"report without input", connection, vd::kSelectorReport, nullptr, 12, nullptr, nullptr, vd::kVdBadArgument},
      {"write position without room", connection, vd::kSelectorWritePosition, nullptr, 0, &answer, &small,
       vd::kVdBadArgument},
      {"write position without output", connection, vd::kSelectorWritePosition, nullptr, 0, nullptr, nullptr,
       vd::kVdBadArgument},
      {"unknown selector", connection, 3, in, 12, nullptr, nullptr, vd::kVdUnsupported},
      {"no connection", 0, vd::kSelectorReport, in, 12, nullptr, nullptr, vd::kVdNotOpen},
      {"made-up connection", 0x12345605u, vd::kSelectorReport, in, 12, nullptr, nullptr, vd::kVdNotOpen},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vd::callStructMethod(c.connection, c.selector, c.input, c.inputBytes, c.output, c.outputBytes),
              c.expected)
        << c.what;
  EXPECT_EQ(driver->reportState().reports, 0u);
  EXPECT_EQ(driver->header().cursor, 0u);
}

TEST_F(UserClient, OnlyTypeZeroOpensAndClosedHandlesStayDead) {
  vd::Connection other = 0;
  EXPECT_EQ(vd::openService(1, &other), vd::kVdUnsupported);
  ASSERT_EQ(vd::closeService(connection), vd::kVdSuccess);
  const vd::Connection stale = connection;
  connection = 0;
  ASSERT_EQ(vd::openService(vd::kUserClientType, &connection), vd::kVdSuccess);
  EXPECT_NE(connection, stale);  // the slot is reused under a new handle
  EXPECT_EQ(report(stale, 1, 1), vd::kVdNotOpen);
  EXPECT_EQ(vd::closeService(stale), vd::kVdNotOpen);
}

TEST_F(UserClient, MapsTheRingWithinWhatTheDriverOffers) {
  void* address = nullptr;
  std::size_t mapped = 0;
  ASSERT_EQ(vd::mapMemory(connection, vd::kMemoryTypeRing, vd::kServiceRingMapBytes, &address, &mapped),
            vd::kVdSuccess);
  EXPECT_EQ(mapped, vd::kServiceRingMapBytes);
  vd::RingHeader h{};
  std::memcpy(&h, address, sizeof h);
  EXPECT_EQ(h.SampleFrames, vd::kDefaultRingFrames);
  EXPECT_EQ(h.Channels, vd::kDefaultChannels);
  // The reader's writes reach the driver's memory.
  driver->samples()[5] = 0.25f;
  float seen = 0;
  std::memcpy(&seen, static_cast<unsigned char*>(address) + vd::kRingHeaderBytes + 5 * sizeof(float), sizeof seen);
  EXPECT_EQ(seen, 0.25f);
  EXPECT_EQ(vd::unmapMemory(connection, address), vd::kVdSuccess);
  EXPECT_EQ(vd::unmapMemory(connection, address), vd::kVdBadArgument);

  EXPECT_EQ(vd::mapMemory(connection, vd::kMemoryTypeRing, std::size_t{1} << 28, &address, &mapped), vd::kVdNoMemory);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(vd::mapMemory(connection, 2, 4096, &address, &mapped), vd::kVdUnsupported);
  // Mappings still held at close go with the connection.
  ASSERT_EQ(vd::mapMemory(connection, vd::kMemoryTypeRing, 0, &address, &mapped), vd::kVdSuccess);
  EXPECT_GE(mapped, vd::kServiceRingMapBytes);
}

TEST_F(UserClient, ReportMovesCursorAndStartReportDoesNot) {
  struct Step {
    std::uint32_t frames;
    std::uint64_t hostTime;
    std::uint32_t cursorAfter;
  } steps[] = {
      {512, 1000, 512},
      {0, 0, 512},  // start or pause
      {0, 77, 512},
      {12288 - 512, 2000, 0},
      {12288 + 5, 3000, 5},  // more than the ring: taken modulo its size
      {12000, 4000, 12005},
      {300, 5000, 17},
  };
  std::uint64_t reports = 0;
  for (const Step& s : steps) {
    ASSERT_EQ(report(connection, s.frames, s.hostTime), vd::kVdSuccess);
    ++reports;
    EXPECT_EQ(driver->header().cursor, s.cursorAfter) << s.frames;
    const vd::ReportState r = driver->reportState();
    EXPECT_EQ(r.lastFrames, s.frames);
    EXPECT_EQ(r.lastHostTime, s.hostTime);
    EXPECT_EQ(r.reports, reports);
  }
  EXPECT_EQ(driver->reportState().startReports, 1u);
}

TEST_F(UserClient, ReportSurvivesDamagedHeader) {
  driver->setHeader({0, 8, 5, 0});
  EXPECT_EQ(report(connection, 100, 1), vd::kVdSuccess);
  EXPECT_EQ(driver->header().cursor, 5u);  // no ring: nothing to move
  driver->setHeader({100, 8, 250, 0});   // cursor beyond the ring
  EXPECT_EQ(report(connection, 10, 1), vd::kVdSuccess);
  EXPECT_EQ(driver->header().cursor, 60u);
}

TEST(VirtualDriverWriter, WritesALatencyAheadOfTheCursorAndFollowsRestarts) {
  vd::DriverOptions options;
  options.ringFrames = 64;
  options.channels = 2;
  options.latencyFrames = 16;
  auto driver = publish(options);
  ASSERT_TRUE(driver);
  vd::Connection c = 0;
  ASSERT_EQ(vd::openService(0, &c), vd::kVdSuccess);

  auto frames = [](float base, std::uint32_t n) {
    std::vector<float> v;
    for (std::uint32_t i = 0; i < n; ++i) v.insert(v.end(), {base + static_cast<float>(i), -(base + static_cast<float>(i))});
    return v;
  };
  auto frameAt = [&](std::uint32_t index) { return driver->samples()[index * 2]; };

  std::vector<float> a = frames(100, 8);
  driver->write(a.data(), 8);
  EXPECT_EQ(frameAt(16), 100.0f);
  EXPECT_EQ(frameAt(23), 107.0f);
  EXPECT_EQ(driver->writeIndex(), 24u);

  // The reader took 20 frames; the writer goes on where it was.
  ASSERT_EQ(report(c, 20, 1), vd::kVdSuccess);
  driver->write(a.data(), 4);
  EXPECT_EQ(frameAt(24), 100.0f);
  EXPECT_EQ(driver->writeIndex(), 28u);

  // A reader restart puts the writer a latency ahead of the cursor again and
  // clears what lies between.
  driver->samples()[21 * 2] = 9.0f;
  ASSERT_EQ(report(c, 0, 0), vd::kVdSuccess);
  driver->write(a.data(), 2);
  EXPECT_EQ(frameAt(21), 0.0f);
  EXPECT_EQ(frameAt(36), 100.0f);
  EXPECT_EQ(driver->writeIndex(), 38u);

  // A stalled reader: the writer wraps but never runs over the cursor.
  const std::uint32_t cursor = driver->header().cursor;
  for (int i = 0; i < 40; ++i) {
    driver->write(a.data(), 8);
    const std::uint32_t fill = (driver->writeIndex() + 64 - cursor) % 64;
    EXPECT_LT(fill, 64u);
    EXPECT_GE(fill, 16u);
  }
  EXPECT_GT(driver->header().cycleCount, 0u);
  vd::closeService(c);
}

namespace {

// Cuts the ring object of process `pid` (this one by default) to `bytes`
// from another process, as any process of the user can.
void cutFromChild(std::size_t bytes, pid_t pid = ::getpid()) {
  const std::string object = vd::objectPathOf(pid);
  ASSERT_FALSE(object.empty());
  ASSERT_EQ(kelto::test::runInChild([&object, bytes] {
              const int fd = ::open(object.c_str(), O_RDWR);
              return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? 0 : 1;
            }),
            0);
}

std::size_t objectBytes(pid_t pid = ::getpid()) {
  struct stat st {};
  const std::string object = vd::objectPathOf(pid);
  return !object.empty() && ::stat(object.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// A reader that opens the ring now finds it set up and hears the writer
// (`writeBlock` writes a block of 0.25).
void expectAReaderHearsTheWriter(const std::function<void()>& writeBlock) {
  vd::Connection connection = 0;
  ASSERT_EQ(vd::openService(vd::kUserClientType, &connection), vd::kVdSuccess);
  void* address = nullptr;
  std::size_t mapped = 0;
  ASSERT_EQ(vd::mapMemory(connection, vd::kMemoryTypeRing, vd::kServiceRingMapBytes, &address, &mapped),
            vd::kVdSuccess);
  const auto* header = static_cast<const vd::RingHeader*>(address);
  EXPECT_EQ(header->SampleFrames, vd::kDefaultRingFrames);
  EXPECT_EQ(header->Channels, vd::kDefaultChannels);
  ASSERT_EQ(report(connection, 0, 0), vd::kVdSuccess);
  for (int i = 0; i < 4; ++i) writeBlock();
  const auto* samples =
      reinterpret_cast<const float*>(static_cast<const unsigned char*>(address) + vd::kRingHeaderBytes);
  const std::size_t count = std::size_t{vd::kDefaultRingFrames} * vd::kDefaultChannels;
  EXPECT_TRUE(std::any_of(samples, samples + count, [](float v) { return v == 0.25f; }));
  vd::closeService(connection);
}

}  // namespace

TEST(VirtualDriverWriter, SurvivesARingCutShortAndRepublishesIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "recovering from SIGBUS is not possible under ThreadSanitizer";
#endif
  struct Case {
    const char* what;
    std::size_t cutTo;
    bool live;            // writeLive instead of write
    bool childRestores;   // the other process sizes the object back itself
  } cases[] = {
      {"cut to nothing", 0, false, false},
      {"cut to the control page, live writer", vd::kControlBytes, true, false},
      {"cut in the middle of the ring, restored by the other process", vd::kControlBytes + 4096 * 16, false, true},
      {"cut to nothing and restored, live writer", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto driver = publish();
    ASSERT_TRUE(driver);
    const std::size_t whole = objectBytes();
    std::vector<float> tone(std::size_t{256} * vd::kDefaultChannels, 0.25f);
    std::uint64_t now = 1'000'000;
    auto writeBlock = [&] {
      if (c.live)
        driver->writeLive(tone.data(), 256, now += 5'333'333, 5'333'333);
      else
        driver->write(tone.data(), 256);
    };
    writeBlock();
    EXPECT_FALSE(driver->republishIfDamaged());

    cutFromChild(c.cutTo);
    // Every write now meets pages past the end of the object.
    for (int i = 0; i < 60; ++i) writeBlock();
    if (c.childRestores) cutFromChild(whole);

    std::string what;
    EXPECT_TRUE(driver->republishIfDamaged(&what));
    EXPECT_FALSE(what.empty());
    EXPECT_EQ(objectBytes(), whole);
    EXPECT_FALSE(driver->republishIfDamaged()) << "one repair is enough";

    expectAReaderHearsTheWriter(writeBlock);
  }
}

// Another process of the user can cut the object from the moment it has a
// size, before the driver has set the ring up in it.
namespace {
std::atomic<bool> g_cutAfterNextSizing{false};
}  // namespace

// Every call of this program reaches this first: the next sizing of an object
// is followed at once by a cut to nothing, as another process could make it.
extern "C" int ftruncate(int fd, off_t length) noexcept {
  using Real = int (*)(int, off_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ftruncate"));
  const int rc = real(fd, length);
  if (rc == 0 && length > 0 && g_cutAfterNextSizing.exchange(false)) real(fd, 0);
  return rc;
}

TEST(VirtualDriverWriter, SurvivesARingCutWhileItIsPublished) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "recovering from SIGBUS is not possible under ThreadSanitizer";
#endif
  g_cutAfterNextSizing = true;
  auto driver = publish();
  ASSERT_TRUE(driver);
  ASSERT_FALSE(g_cutAfterNextSizing) << "the object was cut";
  std::vector<float> tone(std::size_t{256} * vd::kDefaultChannels, 0.25f);
  driver->write(tone.data(), 256);
  std::string what;
  EXPECT_TRUE(driver->republishIfDamaged(&what));
  EXPECT_NE(what.find("the ring was cut to 0 bytes"), std::string::npos) << what;
  expectAReaderHearsTheWriter([&] { driver->write(tone.data(), 256); });
}

// ---- the ring put back after another process tampered with it ------------------

namespace {

constexpr std::uint32_t kCycleFrames = 1024;
constexpr std::uint64_t kCycleNanos = std::uint64_t{kCycleFrames} * 1'000'000'000u / 48000u;
constexpr std::uint64_t kCheckNanos = 250'000'000;  // how often the service checks the ring
constexpr std::uint64_t kPromiseNanos = 1'000'000'000;  // sound back within a second

// One process's graph on a clock of its own: each cycle the writer puts a
// block of 0.25 in (as the sink or the feeder) and the reader takes a block
// out from the cursor, as the service's reader does, and reports it. The
// driver's check runs every kCheckNanos of this clock.
class Graph {
 public:
  Graph(vd::VirtualDriver& driver, bool live) : driver_(driver), live_(live), tone_(kCycleFrames * 8, 0.25f) {
    EXPECT_EQ(vd::openService(vd::kUserClientType, &connection_), vd::kVdSuccess);
    void* address = nullptr;
    EXPECT_EQ(vd::mapMemory(connection_, vd::kMemoryTypeRing, 0, &address, &mapped_), vd::kVdSuccess);
    ring_ = static_cast<unsigned char*>(address);
    report(connection_, 0, 0);
  }
  ~Graph() { vd::closeService(connection_); }

  // One cycle; true when the reader heard the writer. A reader whose ring is
  // cut short at that moment (`readerMayTouch` false) plays silence.
  bool cycle(bool readerMayTouch = true) {
    now_ += kCycleNanos;
    if (live_)
      driver_.writeLive(tone_.data(), kCycleFrames, now_, kCycleNanos);
    else
      driver_.write(tone_.data(), kCycleFrames);
    const bool heard = readerMayTouch && read();
    if (now_ - lastCheck_ >= kCheckNanos) check();
    return heard;
  }
  void check() {
    lastCheck_ = now_;
    if (std::string what; driver_.republishIfDamaged(&what)) said += what + "\n";
  }
  // Simulated time from now until the reader hears the writer again.
  std::uint64_t nanosUntilHeard(std::uint64_t limit = 10 * kPromiseNanos) {
    const std::uint64_t from = now_;
    while (now_ - from < limit)
      if (cycle()) return now_ - from;
    return limit;
  }
  vd::VirtualDriver& driver() { return driver_; }
  std::string said;

 private:
  bool read() {
    const auto* h = reinterpret_cast<const vd::RingHeader*>(ring_);
    const std::uint32_t frames = h->SampleFrames, channels = h->Channels, cursor = h->cursor;
    bool heard = false;
    if (frames > 0 && channels == vd::kDefaultChannels && cursor < frames &&
        vd::kRingHeaderBytes + std::uint64_t{frames} * channels * sizeof(float) <= mapped_) {
      auto* samples = reinterpret_cast<float*>(ring_ + vd::kRingHeaderBytes);
      for (std::uint32_t i = 0; i < kCycleFrames; ++i) {
        float* f = samples + std::size_t{(cursor + i) % frames} * channels;
        heard = heard || f[0] == 0.25f;
        std::fill(f, f + channels, 0.0f);
      }
    }
    report(connection_, kCycleFrames, now_);
    return heard;
  }

  vd::VirtualDriver& driver_;
  bool live_;
  std::vector<float> tone_;
  vd::Connection connection_ = 0;
  unsigned char* ring_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint64_t now_ = 1'000'000'000;
  std::uint64_t lastCheck_ = now_;
};

// Another process of the user cuts the ring to `to` bytes and sizes it back
// to `back` (both from the same process, as fast as it can).
void cutAndRestore(std::size_t to, std::size_t back) {
  const std::string object = vd::objectPathOf(::getpid());
  ASSERT_EQ(kelto::test::runInChild([&] {
              const int fd = ::open(object.c_str(), O_RDWR);
              if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(to)) != 0) return 1;
              return ::ftruncate(fd, static_cast<off_t>(back)) == 0 ? 0 : 2;
            }),
            0);
}

struct CutCase {
  const char* name;
  bool live;    // the PipeWire sink's writer; else the feeder's
  bool faults;  // the writer meets the cut
  void (*tamper)(Graph& graph, std::size_t whole);
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class RingCut : public ::testing::TestWithParam<CutCase> {};

}  // namespace

TEST_P(RingCut, SoundComesBackWithinASecondAndTheDriverSaysWhatHappened) {
  const CutCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (c.faults) GTEST_SKIP() << "recovering from SIGBUS is not possible under ThreadSanitizer";
#endif
  auto driver = publish();
  ASSERT_TRUE(driver);
  const std::size_t whole = objectBytes();
  Graph graph(*driver, c.live);
  ASSERT_LT(graph.nanosUntilHeard(), kPromiseNanos) << "sound before the tampering";
  graph.said.clear();

  c.tamper(graph, whole);
  const std::uint64_t back = graph.nanosUntilHeard();
  RecordProperty("sound_back_ms", static_cast<int>(back / 1'000'000));
  EXPECT_LE(back, kPromiseNanos) << "sound came back after " << back / 1'000'000 << " ms";
  EXPECT_NE(graph.said.find("republished"), std::string::npos) << graph.said;
  EXPECT_EQ(objectBytes(), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Tampering, RingCut,
    ::testing::Values(
        // The cut spares the control page, and the size is back before any
        // check: only the ring header, now zeros, tells.
        CutCase{"ToTheControlPageAndBackAtOnceLive", true, false,
                [](Graph&, std::size_t whole) { cutAndRestore(vd::kControlBytes, whole); }},
        CutCase{"ToTheControlPageAndBackAtOnceFeeder", false, false,
                [](Graph&, std::size_t whole) { cutAndRestore(vd::kControlBytes, whole); }},
        CutCase{"ToNothingAndBackAtOnce", true, false, [](Graph&, std::size_t whole) { cutAndRestore(0, whole); }},
        // The writer meets the cut while the sink writes, and the reader
        // plays silence meanwhile.
        CutCase{"ToTheControlPageForACycleWhileTheSinkWrites", true, true,
                [](Graph& graph, std::size_t whole) {
                  cutFromChild(vd::kControlBytes);
                  graph.cycle(/*readerMayTouch=*/false);
                  cutAndRestore(whole, whole);
                }},
        // Right after a republication, a cut behind the header makes the
        // writer's new start fault; the size is back before the next check.
        CutCase{"BehindTheHeaderJustAfterARepublication", true, true,
                [](Graph& graph, std::size_t whole) {
                  cutFromChild(vd::kControlBytes);
                  graph.cycle(/*readerMayTouch=*/false);
                  cutAndRestore(whole, whole);
                  graph.check();
                  graph.said.clear();
                  cutFromChild(vd::kControlBytes + 4096);
                  graph.cycle(/*readerMayTouch=*/false);
                  cutAndRestore(whole, whole);
                }},
        // Cut and sized back again and again for two seconds.
        CutCase{"AgainAndAgainForTwoSeconds", true, false,
                [](Graph& graph, std::size_t whole) {
                  for (std::uint64_t elapsed = 0; elapsed < 2 * kPromiseNanos; elapsed += kCycleNanos) {
                    cutAndRestore(vd::kControlBytes, whole);
                    graph.cycle();
                  }
                }}),
    [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

namespace {

// What another process of the user does to the ring or its rendezvous.
struct TamperCase {
  const char* name;
  vd::Reach reach;
  const char* said;  // a word the driver's report must hold
  void (*tamper)(std::size_t whole);
};
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

void inChild(const std::function<int()>& fn) { ASSERT_EQ(kelto::test::runInChild(fn), 0); }

void growObject(std::size_t) {
  const std::string object = vd::objectPathOf(::getpid());
  inChild([&] {
    const int fd = ::open(object.c_str(), O_RDWR);
    return fd >= 0 && ::ftruncate(fd, (off_t{1} << 30) + 4096) == 0 ? 0 : 1;
  });
}
void openObjectMode(std::size_t) {
  const std::string object = vd::objectPathOf(::getpid());
  inChild([&] { return ::chmod(object.c_str(), 0666) == 0 ? 0 : 1; });
}
void unlinkRendezvous(std::size_t) {
  inChild([] { return ::unlink(vd::rendezvousPath().c_str()) == 0 ? 0 : 1; });
}
void fileOverRendezvous(std::size_t) {
  inChild([] {
    const std::string path = vd::rendezvousPath();
    if (::unlink(path.c_str()) != 0) return 1;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    return fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : 2;
  });
}
void socketOverRendezvous(std::size_t) {
  // A socket of another process; it is gone with that process, its file stays.
  inChild([] {
    const std::string path = vd::rendezvousPath();
    if (::unlink(path.c_str()) != 0) return 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 2;
  });
}
void openRendezvousMode(std::size_t) {
  inChild([] { return ::chmod(vd::rendezvousPath().c_str(), 0666) == 0 ? 0 : 1; });
}

// The ring as the driver made it: its size, mode 0600, and (for readers of
// other processes) a rendezvous of its own from which a reader in another
// process gets a ring it can read.
bool whole(vd::Reach reach, std::size_t bytes) {
  struct stat st {};
  if (::stat(vd::objectPathOf(::getpid()).c_str(), &st) != 0 || (st.st_mode & 07777) != 0600 ||
      static_cast<std::size_t>(st.st_size) != bytes)
    return false;
  if (reach == vd::Reach::thisProcess) return true;
  if (::lstat(vd::rendezvousPath().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600)
    return false;
  return kelto::test::runInChild([] {
           vd::Connection c = 0;
           if (vd::openService(vd::kUserClientType, &c) != vd::kVdSuccess) return 1;
           void* address = nullptr;
           std::size_t mapped = 0;
           if (vd::mapMemory(c, vd::kMemoryTypeRing, vd::kServiceRingMapBytes, &address, &mapped) != vd::kVdSuccess)
             return 2;
           return static_cast<const vd::RingHeader*>(address)->SampleFrames == vd::kDefaultRingFrames ? 0 : 3;
         }) == 0;
}

class RingTampering : public ::testing::TestWithParam<TamperCase> {};

}  // namespace

TEST_P(RingTampering, TheDriverPutsItsOwnBackWithinASecondAndSaysSo) {
  const TamperCase& c = GetParam();
  vd::DriverOptions options;
  options.reach = c.reach;
  auto driver = publish(options);
  ASSERT_TRUE(driver);
  const std::size_t bytes = objectBytes();
  Graph graph(*driver, /*live=*/true);
  ASSERT_LT(graph.nanosUntilHeard(), kPromiseNanos);
  ASSERT_TRUE(whole(c.reach, bytes));

  c.tamper(bytes);
  // A reader of this process that sets up now (a playback restart) finds the
  // ring whole at once.
  {
    vd::Connection restart = 0;
    EXPECT_EQ(vd::openService(vd::kUserClientType, &restart), vd::kVdSuccess);
    vd::closeService(restart);
  }
  std::uint64_t waited = 0;
  while (waited <= 10 * kPromiseNanos && !whole(c.reach, bytes)) {
    EXPECT_TRUE(graph.cycle()) << "the reader of this process kept hearing the writer";
    waited += kCycleNanos;
  }
  RecordProperty("put_back_ms", static_cast<int>(waited / 1'000'000));
  EXPECT_LE(waited, kPromiseNanos) << "put back after " << waited / 1'000'000 << " ms";
  graph.check();
  EXPECT_NE(graph.said.find(c.said), std::string::npos) << graph.said;
  EXPECT_TRUE(graph.cycle());
}

INSTANTIATE_TEST_SUITE_P(
    Tampering, RingTampering,
    ::testing::Values(TamperCase{"RendezvousUnlinked", vd::Reach::userProcesses, "removed", unlinkRendezvous},
                      TamperCase{"FileUnderTheRendezvous", vd::Reach::userProcesses, "replaced", fileOverRendezvous},
                      TamperCase{"SocketUnderTheRendezvous", vd::Reach::userProcesses, "replaced",
                                 socketOverRendezvous},
                      TamperCase{"RendezvousMode0666", vd::Reach::userProcesses, "0666", openRendezvousMode},
                      TamperCase{"GrownPastOneGiB", vd::Reach::userProcesses, "grown", growObject},
                      TamperCase{"Mode0666", vd::Reach::userProcesses, "0666", openObjectMode},
                      TamperCase{"GrownPastOneGiBInProcess", vd::Reach::thisProcess, "grown", growObject},
                      TamperCase{"Mode0666InProcess", vd::Reach::thisProcess, "0666", openObjectMode}),
    [](const ::testing::TestParamInfo<TamperCase>& p) { return std::string(p.param.name); });

// ---- the feeder tool ---------------------------------------------------------------

namespace {
std::string feederProgram() {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/kelto-vdriver-feed";
}
}  // namespace

TEST(Feeder, PlaysAToneIntoTheRingAndWithdrawsItOnSigterm) {
  const std::string program = feederProgram();
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), "kelto-vdriver-feed", "--tone", "500", "--level", "-6", "--to", "1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  vd::Connection c = 0;
  for (int i = 0; i < 4000 && vd::openService(0, &c) != vd::kVdSuccess; ++i) ::usleep(2000);
  ASSERT_NE(c, 0u);
  void* address = nullptr;
  std::size_t mapped = 0;
  ASSERT_EQ(vd::mapMemory(c, vd::kMemoryTypeRing, vd::kServiceRingMapBytes, &address, &mapped), vd::kVdSuccess);
  const float* samples = reinterpret_cast<const float*>(static_cast<unsigned char*>(address) + vd::kRingHeaderBytes);
  // Wait until a good part of the ring has been played into.
  auto loudest = [&](unsigned channel) {
    float m = 0.0f;
    for (std::uint32_t f = 0; f < vd::kDefaultRingFrames; ++f)
      m = std::max(m, std::abs(samples[std::size_t{f} * vd::kDefaultChannels + channel]));
    return m;
  };
  for (int i = 0; i < 4000 && loudest(1) < 0.49f; ++i) ::usleep(2000);
  EXPECT_NEAR(loudest(1), 0.501f, 0.01f);  // -6 dBFS
  EXPECT_EQ(loudest(0), 0.0f);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(objectExists());
  vd::closeService(c);
}

TEST(Feeder, KeepsPlayingThroughARingCutShort) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "recovering from SIGBUS is not possible under ThreadSanitizer";
#endif
  const std::string program = feederProgram();
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), "kelto-vdriver-feed", "--tone", "500", "--level", "-6", "--to", "1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::size_t whole = 0;
  for (int i = 0; i < 4000 && (whole = objectBytes(pid)) == 0; ++i) ::usleep(2000);
  ASSERT_GT(whole, vd::kControlBytes);
  cutFromChild(0, pid);
  // The feeder sizes the object back by itself; only then is it safe to map.
  for (int i = 0; i < 5000 && objectBytes(pid) < whole; ++i) ::usleep(2000);
  ASSERT_EQ(objectBytes(pid), whole);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the feeder died";

  vd::Connection c = 0;
  for (int i = 0; i < 4000 && vd::openService(0, &c) != vd::kVdSuccess; ++i) ::usleep(2000);
  ASSERT_NE(c, 0u);
  void* address = nullptr;
  std::size_t mapped = 0;
  ASSERT_EQ(vd::mapMemory(c, vd::kMemoryTypeRing, vd::kServiceRingMapBytes, &address, &mapped), vd::kVdSuccess);
  const float* samples = reinterpret_cast<const float*>(static_cast<unsigned char*>(address) + vd::kRingHeaderBytes);
  auto loudest = [&] {
    float m = 0.0f;
    for (std::uint32_t f = 0; f < vd::kDefaultRingFrames; ++f)
      m = std::max(m, std::abs(samples[std::size_t{f} * vd::kDefaultChannels + 1]));
    return m;
  };
  for (int i = 0; i < 4000 && loudest() < 0.49f; ++i) ::usleep(2000);
  EXPECT_NEAR(loudest(), 0.501f, 0.01f) << "the tone came back";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(objectExists());
  vd::closeService(c);
}

// ---- the live writer ------------------------------------------------------------

namespace {

// Cycles of a graph in which the writer and the reader each run once per
// cycle of `quantum` frames, in an order that may change from cycle to cycle.
// Every frame written carries its sample index; the reader notes how far
// behind each frame it takes arrives. Both know the cycle by its clock time,
// as in a PipeWire graph.
struct LiveCase {
  const char* name;
  std::uint32_t quantum;
  std::uint32_t readerBlock;  // the reader takes this many frames whenever it has none left
  int order;                  // 0 writer first, 1 reader first, 2 random
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class LiveWriter : public UserClient {
 protected:
  struct Ring {
    vd::RingHeader* header;
    float* samples;
  };
  Ring map() {
    void* address = nullptr;
    std::size_t mapped = 0;
    EXPECT_EQ(vd::mapMemory(connection, vd::kMemoryTypeRing, 0, &address, &mapped), vd::kVdSuccess);
    return {static_cast<vd::RingHeader*>(address),
            reinterpret_cast<float*>(static_cast<unsigned char*>(address) + vd::kRingHeaderBytes)};
  }
  // In cycle stretchCycle the writer has stretchFrames more than a quantum
  // (a source that once delivered more), which puts the delay off by that.
  int stretchCycle = -1;
  std::uint32_t stretchFrames = 0;
  // Runs `cycles` cycles; `writes(cycle)` and `reads(cycle)` say whether each
  // side runs in that cycle. Returns per frame the reader played from cycle
  // `from` on its delay in frames (-1: silence).
  template <typename Writes, typename Reads>
  std::vector<std::int64_t> play(const LiveCase& c, int cycles, int from, Writes writes, Reads reads) {
    const Ring ring = map();
    const std::uint32_t ch = driver->channels();
    const std::uint32_t frames = ring.header->SampleFrames;
    const std::uint64_t period = std::uint64_t{c.quantum} * 1000000000u / 48000u;
    EXPECT_EQ(report(connection, 0, 0), vd::kVdSuccess);  // the reader starts
    std::vector<float> block(std::size_t{c.quantum + stretchFrames} * ch);
    std::vector<float> taken;  // frames the reader holds, channel 0 only
    std::uint64_t written = 0;
    std::uint32_t seed = 12345;
    std::vector<std::int64_t> delays;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const std::uint64_t time = 1000000000u + std::uint64_t(cycle) * period;
      auto write = [&] {
        if (!writes(cycle)) {
          written += c.quantum;  // the source goes on; these frames never reach the ring
          return;
        }
        const std::uint32_t n = c.quantum + (cycle == stretchCycle ? stretchFrames : 0);
        for (std::uint32_t i = 0; i < n; ++i)
          for (std::uint32_t k = 0; k < ch; ++k) block[std::size_t{i} * ch + k] = static_cast<float>(written + i + 1);
        driver->writeLive(block.data(), n, time, period);
        written += n;
      };
      auto read = [&] {
        if (!reads(cycle)) return;
        // The reader plays one quantum per cycle, taking a block when it runs out.
        if (taken.size() < c.quantum) {
          const std::uint32_t cursor = ring.header->cursor;
          for (std::uint32_t i = 0; i < c.readerBlock; ++i) {
            float* f = ring.samples + std::size_t{(cursor + i) % frames} * ch;
            taken.push_back(f[0]);
            std::memset(f, 0, ch * sizeof(float));
          }
          EXPECT_EQ(report(connection, c.readerBlock, time), vd::kVdSuccess);
        }
        for (std::uint32_t i = 0; i < c.quantum; ++i) {
          // Played in this cycle at sample (cycle * quantum + i); 0 is silence.
          if (cycle >= from)
            delays.push_back(taken[i] == 0.0f ? -1
                                              : std::int64_t(cycle) * c.quantum + i + 1 - std::int64_t(taken[i]));
        }
        taken.erase(taken.begin(), taken.begin() + c.quantum);
      };
      seed = seed * 1664525u + 1013904223u;
      const bool writerFirst = c.order == 0 || (c.order == 2 && (seed >> 16) % 2 == 0);
      if (writerFirst) {
        write();
        read();
      } else {
        read();
        write();
      }
    }
    return delays;
  }
};

class LiveWriterOrders : public LiveWriter, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveWriterOrders, DelaysByOneBlockWhateverTheOrder) {
  const LiveCase& c = GetParam();
  const std::vector<std::int64_t> delays =
      play(c, 400, 20, [](int) { return true; }, [](int) { return true; });
  const auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
  // One quantum, plus what a larger reader block keeps back.
  EXPECT_GE(*lo, std::int64_t{c.quantum});
  EXPECT_LE(*hi, 2 * std::int64_t{c.readerBlock});
  EXPECT_EQ(driver->liveStats().drops, 0u);
  EXPECT_EQ(driver->liveStats().overtakes, 0u);
  if (c.readerBlock == c.quantum) {
    EXPECT_EQ(*lo, *hi) << "the delay moved";
    EXPECT_EQ(driver->liveStats().fill, c.quantum);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, LiveWriterOrders,
                         ::testing::Values(LiveCase{"WriterFirst", 256, 256, 0}, LiveCase{"ReaderFirst", 256, 256, 1},
                                           LiveCase{"RandomOrder", 256, 256, 2}, LiveCase{"Random128", 128, 128, 2},
                                           LiveCase{"ReaderTakesLargerBlocks", 128, 512, 2}),
                         [](const ::testing::TestParamInfo<LiveCase>& p) { return std::string(p.param.name); });

// A side that misses cycles: the writer puts right what that did once, counts
// it as a miss (not as a fault of the fill), and the delay is one block again
// right after.
TEST_F(LiveWriter, CountsEachMissedCycleOnceAndKeepsOneBlockAfter) {
  struct Case {
    const char* what;
    int writerFrom, writerTo;  // cycles [from, to) without the writer
    int readerFrom, readerTo;  // cycles [from, to) without the reader
    bool readerRestarts;       // the reader comes back with a start report
    std::uint64_t misses;
  } cases[] = {
      {"the reader misses a cycle", 0, 0, 50, 51, false, 1},
      {"the reader misses three cycles", 0, 0, 50, 53, false, 3},
      {"the writer misses a cycle", 50, 51, 0, 0, false, 1},
      {"the writer misses two cycles", 50, 52, 0, 0, false, 2},
      {"the writer is away for a while (sink idle)", 50, 90, 0, 0, false, 0},
      {"the reader stops, then starts again", 0, 0, 50, 90, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    LiveCase c{"", 256, 256, 2};
    bool restarted = false;
    const std::vector<std::int64_t> delays = play(
        c, 200, 100, [&](int cycle) { return cycle < k.writerFrom || cycle >= k.writerTo; },
        [&](int cycle) {
          const bool reads = cycle < k.readerFrom || cycle >= k.readerTo;
          if (reads && k.readerRestarts && cycle >= k.readerTo && !restarted) {
            restarted = true;
            EXPECT_EQ(report(connection, 0, 0), vd::kVdSuccess);
          }
          return reads;
        });
    for (std::int64_t d : delays) ASSERT_EQ(d, 256);
    const vd::VirtualDriver::LiveStats stats = driver->liveStats();
    EXPECT_EQ(stats.misses, k.misses);
    // The fill itself never went wrong.
    EXPECT_EQ(stats.drops, 0u);
    EXPECT_EQ(stats.overtakes, 0u);
  }
}

// Off by less than the slack the writer allows a cycle's jitter: within a
// second the delay is one block again, and the log says it was not.
TEST_F(LiveWriter, PutsADelayThatStaysOffBackWithinASecondAndSaysSo) {
  stretchCycle = 50;
  stretchFrames = 100;
  const LiveCase c{"", 256, 256, 2};
  const int perSecond = 48000 / 256;
  const std::vector<std::int64_t> delays = play(
      c, 50 + 3 * perSecond, 0, [](int) { return true; }, [](int) { return true; });
  const std::size_t stretched = std::size_t{51} * 256, settled = std::size_t{51 + perSecond + 2} * 256;
  ASSERT_GT(delays.size(), settled);
  // Frames are counted at the source, which ran 100 ahead from the stretch
  // on: one block in the ring now reads as 156.
  EXPECT_EQ(delays[stretched + 256], 256) << "the stretch did not put the delay off";
  for (std::size_t i = settled; i < delays.size(); ++i) ASSERT_EQ(delays[i], 156) << "frame " << i;
  const vd::VirtualDriver::LiveStats stats = driver->liveStats();
  EXPECT_EQ(stats.longOffsets, 1u);
  EXPECT_EQ(stats.offsetFill, 356u);
  vd::VirtualDriver::LiveStats last;
  EXPECT_NE(driver->describeLiveStatsChange(&last).find(
                "the delay stayed at 356 frames, not one cycle, for over a second (1 times so far)"),
            std::string::npos);
}

TEST_F(LiveWriter, DescribesTheCountersOnlyWhenTheyMove) {
  vd::VirtualDriver::LiveStats last;
  play(LiveCase{"", 256, 256, 1}, 10, 0, [](int) { return true; }, [](int) { return true; });
  EXPECT_EQ(driver->describeLiveStatsChange(&last),
            "live ring: drops 0 (+0), overtakes 0 (+0), misses 0 (+0), fill 256 frames");
  EXPECT_EQ(driver->describeLiveStatsChange(&last), "");
}

}  // namespace
