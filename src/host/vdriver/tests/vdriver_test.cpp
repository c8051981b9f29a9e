#include "vdriver.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vd = kelto::host::vdriver;

namespace {

bool objectExists() {
  const int fd = ::shm_open(vd::sharedObjectName().c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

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
    const int fd = ::shm_open(vd::sharedObjectName().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(static_cast<std::size_t>(st.st_size), vd::kControlBytes + vd::kServiceRingMapBytes);
    const vd::RingHeader h = driver->header();
    EXPECT_EQ(h.SampleFrames, vd::kDefaultRingFrames);
    EXPECT_EQ(h.Channels, vd::kDefaultChannels);
    EXPECT_EQ(h.cursor, 0u);
    EXPECT_EQ(vd::matchService(vd::kServiceClassName), vd::kVdSuccess);
    EXPECT_EQ(vd::matchService("IOAudioDevice"), vd::kVdNotFound);
  }
  EXPECT_FALSE(objectExists());
  EXPECT_EQ(vd::matchService(vd::kServiceClassName), vd::kVdNotFound);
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

// Cuts the published object to `bytes` from another process.
void cutFromChild(std::size_t bytes) {
  const std::string name = vd::sharedObjectName();
  ASSERT_EQ(kelto::test::runInChild([&name, bytes] {
              const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
              return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? 0 : 1;
            }),
            0);
}

std::size_t objectBytes() {
  const int fd = ::shm_open(vd::sharedObjectName().c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  return rc == 0 ? static_cast<std::size_t>(st.st_size) : 0;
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

    // A reader that opens the ring now finds it set up and hears the writer.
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
    const float* samples = reinterpret_cast<const float*>(static_cast<const unsigned char*>(address) + vd::kRingHeaderBytes);
    const std::size_t count = std::size_t{vd::kDefaultRingFrames} * vd::kDefaultChannels;
    EXPECT_TRUE(std::any_of(samples, samples + count, [](float v) { return v == 0.25f; }));
    vd::closeService(connection);
  }
}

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
  for (int i = 0; i < 4000 && (whole = objectBytes()) == 0; ++i) ::usleep(2000);
  ASSERT_GT(whole, vd::kControlBytes);
  cutFromChild(0);
  // The feeder sizes the object back by itself; only then is it safe to map.
  for (int i = 0; i < 5000 && objectBytes() < whole; ++i) ::usleep(2000);
  ASSERT_EQ(objectBytes(), whole);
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
    std::vector<float> block(std::size_t{c.quantum} * ch);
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
        for (std::uint32_t i = 0; i < c.quantum; ++i)
          for (std::uint32_t k = 0; k < ch; ++k) block[std::size_t{i} * ch + k] = static_cast<float>(written + i + 1);
        driver->writeLive(block.data(), c.quantum, time, period);
        written += c.quantum;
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

TEST_F(LiveWriter, DescribesTheCountersOnlyWhenTheyMove) {
  vd::VirtualDriver::LiveStats last;
  play(LiveCase{"", 256, 256, 1}, 10, 0, [](int) { return true; }, [](int) { return true; });
  EXPECT_EQ(driver->describeLiveStatsChange(&last),
            "live ring: drops 0 (+0), overtakes 0 (+0), misses 0 (+0), fill 256 frames");
  EXPECT_EQ(driver->describeLiveStatsChange(&last), "");
}

}  // namespace
