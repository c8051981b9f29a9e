// Head tracking end to end across processes: a second process plays the
// control application. It attaches "JkAPOSharedMemoryName" itself and writes a
// live head record about every millisecond (pose chosen by the test over a
// pipe), and it reads the pose words of the meter block back on request. This
// process runs the adapter as the effect chain's headphone path does and
// publishes the renderer's pose into the meter block after every block.
#include "adapter_chain.h"
#include "renderer_test_util.h"

#include "MeterIPC.h"
#include "SharedMemoryFX.h"
#include "testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace kelto::test::renderer;

constexpr int kFrames = 512;
constexpr int kChannels = 6;  // 5.1; the source is on the centre channel only
constexpr unsigned kMeterWords = 117;
constexpr int kRateWord = 108;
constexpr int kPoseWord = 109;  // 109..112 quaternion, 113..115 position

struct Command {
  char op;  // 'Y' yaw in degrees, 'M' meter words please, 'Q' quit
  float value;
};

bool readFull(int fd, void* buffer, std::size_t size, int timeoutMs) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The tracker side. Never returns.
[[noreturn]] void trackerProcess(int commands, int replies) {
  CSharedMemoryFX block;
  if (!block.Init(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, nullptr) || !block.GetPointer()) _exit(2);
  CMeterIPC meters;
  if (!meters.Initialize(kMeterWords, kMeterBlockName, 0, 1, 0, 1)) _exit(3);
  volatile float* live = static_cast<JkSharedMemoryData_t*>(block.GetPointer())->live.data;
  fcntl(commands, F_SETFL, O_NONBLOCK);

  float yawDeg = 0.0f;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned tick = 0;; ++tick) {
    Command c{};
    while (read(commands, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
      if (c.op == 'Q') _exit(0);
      if (c.op == 'Y') yawDeg = c.value;
      if (c.op == 'M') {
        float words[8];
        for (int i = 0; i < 8; ++i) words[i] = meters.GetData()[kRateWord + i];
        if (write(replies, words, sizeof words) != static_cast<ssize_t>(sizeof words)) _exit(4);
      }
    }
    // A live sensor never repeats itself exactly: the position creeps by a
    // tenth of a micrometre per record (at most 0.1 mm).
    const float half = 0.5f * yawDeg * 0.017453292f;
    const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    live[0] = static_cast<float>(us);
    live[1] = std::cos(half);
    live[2] = 0.0f;
    live[3] = 0.0f;
    live[4] = std::sin(half);
    live[5] = 1e-7f * static_cast<float>(tick % 1024u);
    live[6] = 0.0f;
    live[7] = 0.0f;
    live[8] = 1.0f;
    live[9] = yawDeg;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class HeadPoseBlock : public SharedMemoryCleanup {
 protected:
  void SetUp() override {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    // The adapter creates the block before the tracker process attaches it.
    m_adapter.Init(48000.0f, kChannels, 2, kInitFirst);
    ASSERT_TRUE(m_adapter.IsSharedMemoryOpen());
    // The tracker writes what the Bluetooth LE tracker path does (a head at
    // the origin), so the calibration is that sensor's.
    m_adapter.SetSensorType(0);
    ASSERT_EQ(m_meters.Initialize(kMeterWords, kMeterBlockName, 0, 1, 0, 1), 1);
    m_child = fork();
    ASSERT_GE(m_child, 0);
    if (m_child == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      trackerProcess(toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    m_commands = toChild[1];
    m_replies = fromChild[0];
  }

  void TearDown() override {
    if (m_child > 0) {
      send({'Q', 0.0f});
      int status = 0;
      for (int i = 0; i < 200 && waitpid(m_child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(m_child, &status, WNOHANG) == 0) {
        kill(m_child, SIGKILL);
        waitpid(m_child, &status, 0);
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tracker process status " << status;
    }
    close(m_commands);
    close(m_replies);
    m_meters.Cleanup();
    SharedMemoryCleanup::TearDown();
  }

  void send(Command c) { ASSERT_EQ(write(m_commands, &c, sizeof c), static_cast<ssize_t>(sizeof c)); }

  // The tracker's live record as this process sees it.
  const volatile float* live() const { return m_adapter.SharedData()->live.data; }

  // Sets the tracker's yaw and waits until a record with it has arrived, so
  // that a loaded machine that holds the tracker back does not count as
  // blocks the renderer took to follow.
  void turnTo(float yawDeg) {
    send({'Y', yawDeg});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (live()[9] != yawDeg) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tracker never wrote yaw " << yawDeg;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Waits until the tracker has written a record after the one stamped
  // `stamp` (the tracker's microseconds).
  void waitForRecordAfter(float stamp) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (live()[0] == stamp) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tracker stopped writing";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Runs blocks of a centre-only source, each after a new record of the
  // tracker, as a tracker that keeps up with the audio gives them. Returns the
  // ear difference (left minus right, dB) of each block.
  std::vector<double> runBlocks(AdapterChain& chain, int blocks) {
    std::vector<double> diffs;
    std::vector<float> in(kFrames * kChannels, 0.0f), out(kFrames * 2);
    float stamp = live()[0];
    for (int b = 0; b < blocks; ++b) {
      waitForRecordAfter(stamp);
      stamp = live()[0];
      const auto centre = kelto::test::whiteNoise(kFrames, m_seed++, 0.5);
      for (int n = 0; n < kFrames; ++n)
        in[static_cast<std::size_t>(n * kChannels + 2)] = centre[static_cast<std::size_t>(n)];
      chain.Block(in.data(), out.data());
      publishMeters();
      double l = 0.0, r = 0.0;
      for (int n = 0; n < kFrames; ++n) {
        const double el = out[static_cast<std::size_t>(2 * n)];
        const double er = out[static_cast<std::size_t>(2 * n + 1)];
        l += el * el;
        r += er * er;
      }
      diffs.push_back(10.0 * std::log10(l / r));
    }
    return diffs;
  }

  // What the headphone path publishes after each block: the update rate and
  // the pose the renderer used.
  void publishMeters() {
    float* words = m_meters.GetData();
    HeadTrackingData_t pose{};
    m_adapter.GetHeadTrackingMeters(&pose);
    words[kRateWord] = m_adapter.GetUpdateRate();
    for (int i = 0; i < 7; ++i) words[kPoseWord + i] = pose.data[1 + i];
  }

  // The pose words as the tracker process reads them.
  bool meterWordsSeenByTracker(float (&words)[8]) {
    send({'M', 0.0f});
    return readFull(m_replies, words, sizeof words, 5000);
  }

  static double mean(const std::vector<double>& v, std::size_t from) {
    double s = 0.0;
    for (std::size_t i = from; i < v.size(); ++i) s += v[i];
    return s / static_cast<double>(v.size() - from);
  }

  // Blocks until the difference first exceeds `dB` in the given direction.
  static int blocksUntil(const std::vector<double>& v, double dB) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (dB > 0 ? v[i] > dB : v[i] < dB) return static_cast<int>(i) + 1;
    }
    return -1;
  }

  CQuorAmbisnoicsV2 m_adapter;
  CMeterIPC m_meters;
  pid_t m_child = -1;
  int m_commands = -1;
  int m_replies = -1;
  std::uint32_t m_seed = 1;
};

TEST_F(HeadPoseBlock, TrackerProcessTurnsTheRenderedSceneAndCalibrationRecentresIt) {
  AdapterChain chain(m_adapter, 48000.0f, kChannels, 2, kFrames);

  // Facing the centre speaker: both ears alike.
  turnTo(0.0f);
  const auto ahead = runBlocks(chain, 60);
  const double aheadDb = mean(ahead, 40);
  EXPECT_LT(std::fabs(aheadDb), 0.5);
  EXPECT_GT(m_adapter.GetUpdateRate(), 20.0f);

  // Head turned 90 degrees to the left: the source is on the right.
  turnTo(90.0f);
  const auto left = runBlocks(chain, 60);
  const double leftDb = mean(left, 40);
  const int leftBlocks = blocksUntil(left, -6.0);
  EXPECT_LT(leftDb, -10.0);
  EXPECT_GT(leftBlocks, 0);
  EXPECT_LE(leftBlocks, 12);
  float words[8];
  ASSERT_TRUE(meterWordsSeenByTracker(words));
  HeadTrackingData_t used{};
  m_adapter.GetHeadTrackingMeters(&used);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(words[1 + i], used.data[1 + i]) << "pose word " << kPoseWord + i;
  EXPECT_GT(words[0], 20.0f);
  // The rendered pose is a quarter turn about the vertical axis.
  EXPECT_NEAR(std::fabs(words[1]), 0.7071f, 0.02f);
  EXPECT_NEAR(std::fabs(words[4]), 0.7071f, 0.02f);

  // And to the right: the source is on the left.
  turnTo(-90.0f);
  const auto right = runBlocks(chain, 60);
  const double rightDb = mean(right, 40);
  const int rightBlocks = blocksUntil(right, 6.0);
  EXPECT_GT(rightDb, 10.0);
  EXPECT_GT(rightBlocks, 0);
  EXPECT_LE(rightBlocks, 25);  // a half turn from the left
  ASSERT_TRUE(meterWordsSeenByTracker(words));
  m_adapter.GetHeadTrackingMeters(&used);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(words[1 + i], used.data[1 + i]) << "pose word " << kPoseWord + i;

  // Calibrating while turned makes this the new front.
  m_adapter.CalibSensor();
  const auto recentred = runBlocks(chain, 80);
  const double recentredDb = mean(recentred, 60);
  EXPECT_LT(std::fabs(recentredDb), 1.0);
  const HeadTrackingData_t& stored = m_adapter.SharedData()->calibration;
  EXPECT_EQ(stored.data[8], 1.0f);
  EXPECT_NEAR(std::fabs(stored.data[4]), 0.7071f, 0.02f);  // the turned pose went into the block

  std::printf(
      "ears left-right: ahead %.2f dB, turned left %.2f dB (beyond 6 dB after %d blocks), turned right %.2f dB "
      "(after %d blocks), recentred %.2f dB\n",
      aheadDb, leftDb, leftBlocks, rightDb, rightBlocks, recentredDb);
}

}  // namespace
