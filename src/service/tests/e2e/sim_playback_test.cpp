// The service's main job on the simulated devices, with the DSP library.
//
// KeltoLoop renders a centred tone as a newcomer runs it: the store holds only
// the start-up settings (sound on, renderer on) and nothing writes a head
// pose, so the head-pose block holds zeros. The image must rest: centred and
// steady for 20 s, at the level a tracker at the calibrated pose gives
// (written into the block by this test afterwards). The headphones are the
// simulated built-in output writing a WAV file; levels are single-bin DFT
// amplitudes over 100 ms windows.
//
// The reader and the DSP host, as the render callback runs them, play a tone
// from the ring with a dropout in it: no click on either side of the gap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "JkSharedMemory.h"
#include "KCDSPHost.h"
#include "KCKeltoVirtualDevice.h"
#include "SharedMemoryFX.h"
#include "defaults.h"
#include "paths.h"
#include "service_fixture.h"
#include "testsupport.h"
#include "vdriver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelto::test::service::RemoveIpcObjectsOf;
using kelto::test::service::WaitFor;
using kelto::test::service::WritePreferences;

constexpr double kRate = 48000.0;
constexpr double kTone = 1000.0;
constexpr std::size_t kWindow = 4800;  // 100 ms, a whole number of tone periods
constexpr double kSilentStart = 1.5;   // every playback start begins silent

pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int finish(pid_t pid) {
  if (pid <= 0) return -1000;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Appends to `left` and `right` the frames the WAV file gained since they
// were last read (whole frames only).
void readMoreStereo(const std::string& path, std::vector<float>& left, std::vector<float>& right) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return;
  char head[256];
  const std::string_view header(head, std::fread(head, 1, sizeof head, file));
  const std::size_t data = header.find("data");
  if (data != std::string_view::npos &&
      std::fseek(file, static_cast<long>(data + 8 + left.size() * 8), SEEK_SET) == 0) {
    std::vector<float> frames(2 * 16384);
    for (std::size_t n; (n = std::fread(frames.data(), 8, frames.size() / 2, file)) > 0;) {
      for (std::size_t i = 0; i < n; ++i) {
        left.push_back(frames[2 * i]);
        right.push_back(frames[2 * i + 1]);
      }
    }
  }
  std::fclose(file);
}

struct Window {
  double start;  // seconds
  double leftDb;
  double rightDb;
  bool dip;  // the tone dips within the window, or is not there: the pace was starved
  double levelDb() const { return 0.5 * (leftDb + rightDb); }
  double balanceDb() const { return leftDb - rightDb; }
};

std::vector<Window> windows(const std::vector<float>& left, const std::vector<float>& right, double from,
                            double to) {
  constexpr std::size_t kPart = kWindow / 10;  // 10 ms, still whole periods
  std::vector<Window> out;
  for (auto at = static_cast<std::size_t>(from * kRate); at + kWindow <= static_cast<std::size_t>(to * kRate) &&
                                                         at + kWindow <= left.size();
       at += kWindow) {
    const std::span<const float> l(left.data() + at, kWindow), r(right.data() + at, kWindow);
    double low = 1e9, high = 0.0;
    for (std::size_t part = 0; part < kWindow; part += kPart) {
      const double m = kelto::test::magnitudeAt(l.subspan(part, kPart), kTone, kRate) +
                       kelto::test::magnitudeAt(r.subspan(part, kPart), kTone, kRate);
      low = std::min(low, m);
      high = std::max(high, m);
    }
    out.push_back({static_cast<double>(at) / kRate, kelto::test::toDb(kelto::test::magnitudeAt(l, kTone, kRate)),
                   kelto::test::toDb(kelto::test::magnitudeAt(r, kTone, kRate)), !(high > 0.0 && low >= 0.8 * high)});
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -300.0 : v[v.size() / 2];
}

// A loaded machine may starve the real-time pace for a moment: the tone then
// dips within 10 ms, while an image that wanders does so over seconds. A
// window with a dip, and the one after it (the room's tail of the gap), holds
// a dropout, not an image: they are left out, but only a few may be.
std::vector<Window> withoutDropouts(const std::vector<Window>& all) {
  std::vector<Window> kept;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!all[i].dip && (i == 0 || !all[i - 1].dip)) kept.push_back(all[i]);
  return kept;
}

// The DSP and shell libraries where the service loads them, and the store as
// the service's start-up settings leave it without an installer: sound on,
// renderer on.
void InstallDspWithStartUpSettings() {
  const fs::path apo = kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk");
  fs::create_directories(apo);
  for (const char* library : {KELTO_APO_LIBRARY, KELTO_SHELL_LIBRARY}) {
    const fs::path link = apo / fs::path(library).filename();
    fs::remove(link);
    fs::create_symlink(library, link);
  }
  kelto::host::defaults::Suite suite("group.Kelto.Quor.Defaults");
  const char* key = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
  ASSERT_TRUE(suite.createKey(key));
  ASSERT_TRUE(suite.setValue(key, "Param2", kelto::host::defaults::Value(0.0)));
  ASSERT_TRUE(suite.setValue(key, "Param2040", kelto::host::defaults::Value(1.0)));
}

TEST(RestImage, WithoutAHeadPoseACentredToneStaysCentredAtTheTrackedRestLevel) {
  const std::string root = kelto::host::systemRoot();
  ASSERT_NE(root, "/") << "tests run under a root of their own";
  InstallDspWithStartUpSettings();
  const std::string out = root + "/headphones.wav";
  const std::string devices = root + "/devices.txt";
  std::ofstream(devices) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:"
                         << out << "\noutput \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n";
  WritePreferences("", {}, /*bypass=*/false);
  ::setenv("KELTO_SIM_AUDIO_DEVICES", devices.c_str(), 1);
  ::setenv("KELTO_AUDIO_BACKEND", "sim", 1);
  ::setenv("KELTO_LOG_STDERR", "1", 1);

  const pid_t feeder = spawn({KELTO_FEEDER_PROGRAM, "--tone", "1000", "--level", "-12", "--rate", "48000"},
                             root + "/feeder.log");
  ASSERT_GT(feeder, 0);
  ASSERT_TRUE(WaitFor([] {
    return kelto::host::vdriver::matchService(kelto::host::vdriver::kServiceClassName) ==
           kelto::host::vdriver::kVdSuccess;
  }));
  const std::string log = root + "/service.log";
  const pid_t service = spawn({KELTO_SERVICE_PROGRAM}, log);
  ASSERT_GT(service, 0);

  // 20 s with nobody writing a pose, judged from 0.1 s after the silent start
  // over windows in which the pace held: the service plays until there are
  // 20 s of those (a loaded machine starves it for a moment now and then).
  constexpr std::size_t kRestWindows = 200;
  std::vector<float> left, right;
  std::vector<Window> all;
  double sound = -1.0;  // where the silent start ended
  const auto readWindows = [&](double from, std::vector<Window>& into) {
    readMoreStereo(out, left, right);
    const auto more = windows(left, right, from + 0.1 * static_cast<double>(into.size()), 1e9);
    into.insert(into.end(), more.begin(), more.end());
  };
  const bool played = WaitFor(
      [&] {
        readMoreStereo(out, left, right);
        if (sound < 0.0) {
          const auto first = std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; });
          if (first == left.end()) return false;
          sound = static_cast<double>(first - left.begin()) / kRate;
        }
        readWindows(sound + 0.1, all);
        return withoutDropouts(all).size() >= kRestWindows;
      },
      90.0);

  // Then a tracker at the calibrated pose: the pose the renderer writes into
  // the block's calibration record, judged from 2 s after it began, for at
  // least 2.5 s and until 1 s of windows without a dropout is there.
  double trackedFrom = 0.0;
  std::vector<Window> trackedAll;
  CSharedMemoryFX block;
  if (played && block.Init(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, nullptr) && block.GetPointer()) {
    auto* shared = static_cast<JkSharedMemoryData_t*>(block.GetPointer());
    volatile float* live = shared->live.data;
    const volatile float* calibration = shared->calibration.data;
    EXPECT_EQ(calibration[8], 1.0f) << "the renderer publishes its calibration";
    readMoreStereo(out, left, right);
    trackedFrom = static_cast<double>(left.size()) / kRate;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
      for (int i = 1; i <= 7; ++i) live[i] = calibration[i];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (step % 50 != 0) continue;
      readWindows(trackedFrom + 2.0, trackedAll);
      if (trackedAll.size() >= 25 && withoutDropouts(trackedAll).size() >= 10) break;
    }
    block.Clear();
  }
  EXPECT_EQ(finish(service), 15);
  RemoveIpcObjectsOf(service);
  finish(feeder);
  ASSERT_TRUE(played) << "the service played too little; log in " << log;
  ASSERT_GT(trackedFrom, 0.0) << "the head-pose block could not be attached";
  EXPECT_GE(sound, kSilentStart - 0.01) << "every playback start begins silent";

  const auto rest = withoutDropouts(all);
  const auto tracked = withoutDropouts(trackedAll);
  ASSERT_GE(tracked.size(), 10u);

  double lowest = 1e9, highest = -1e9, lowestAt = 0.0, highestAt = 0.0;
  std::vector<double> restLevels, trackedLevels;
  for (const Window& w : rest) {
    if (w.balanceDb() < lowest) lowest = w.balanceDb(), lowestAt = w.start;
    if (w.balanceDb() > highest) highest = w.balanceDb(), highestAt = w.start;
    restLevels.push_back(w.levelDb());
  }
  EXPECT_GE(lowest, -0.5) << "left against right at " << lowestAt << " s";
  EXPECT_LE(highest, 0.5) << "left against right at " << highestAt << " s";
  for (const Window& w : tracked) trackedLevels.push_back(w.levelDb());
  const double restLevel = median(restLevels);
  const double trackedLevel = median(trackedLevels);
  EXPECT_NEAR(restLevel, trackedLevel, 0.5) << "level without a pose against a tracker at rest";
  std::printf(
      "no pose: left-right %+.2f to %+.2f dB, level %.2f dBFS (%zu of %zu windows held a dropout); "
      "tracked rest pose %.2f dBFS\n",
      lowest, highest, restLevel, all.size() - rest.size(), all.size(), trackedLevel);
}

// ---- a dropout in the ring ---------------------------------------------------------

// A steady 1 kHz tone into the ring, block by block as a driver writes it,
// except for four blocks (42.7 ms) in which the driver writes nothing: the
// reader then finds the zeros it left. Read and processed as the render
// callback does it, the rendered output neither clicks (its largest second
// difference, which a step turns into a spike, stays that of the tone) nor
// rises above the tone's level on either side of the gap. The gap starts at
// three points of the tone's period (a block of 512 frames is 10 2/3 periods).
class Dropout : public ::testing::TestWithParam<int> {};

TEST_P(Dropout, AToneWithAGapFadesOutAndBackInsteadOfClicking) {
  const int gapFrom = GetParam();
  constexpr int kGapBlocks = 4;
  constexpr int kFrames = 512;
  constexpr int kBlocks = 160;
  InstallDspWithStartUpSettings();
  std::string error;
  auto driver = kelto::host::vdriver::VirtualDriver::publish({}, &error);
  ASSERT_TRUE(driver) << error;
  const std::uint32_t ring = driver->ringFrames();
  const std::uint32_t channels = driver->channels();
  KCKeltoVirtualDevice reader;
  ASSERT_EQ(reader.Setup(), 0);
  ASSERT_EQ(reader.NumChannels(), channels);
  struct Measure {
    float peak = 0.0f;
    float click = 0.0f;  // largest |y[n] - 2 y[n-1] + y[n-2]| of the left ear
  } steady, across;
  {
    KCQuorAudioAPO dsp(KELTO_APO_LIBRARY);
    ASSERT_EQ(dsp.Initialize(channels, channels, 48000, kFrames), 0);
    ASSERT_TRUE(dsp.IsInitialized());
    const std::vector<float> tone = kelto::test::sine(kBlocks * kFrames, kTone, kRate, 0.25);
    std::vector<float> read(static_cast<std::size_t>(kFrames) * channels), out(read.size());
    float y1 = 0.0f, y2 = 0.0f;
    for (int b = 0; b < kBlocks; ++b) {
      if (b < gapFrom || b >= gapFrom + kGapBlocks) {
        // The driver's part: the block's frames at the cursor.
        float* samples = driver->samples();
        const std::uint32_t cursor = driver->header().cursor;
        for (int f = 0; f < kFrames; ++f) {
          float* frame = samples + static_cast<std::size_t>((cursor + static_cast<std::uint32_t>(f)) % ring) * channels;
          frame[0] = frame[1] = tone[static_cast<std::size_t>(b * kFrames + f)];
        }
        driver->setWriteIndex((cursor + kFrames) % ring);  // and where its next frame goes
      }
      ASSERT_EQ(reader.Read(read.data(), kFrames, 0), 0);
      ASSERT_EQ(dsp.Process(read.data(), kFrames, out.data()), 1);
      Measure block;
      for (int f = 0; f < kFrames; ++f) {
        const float* o = &out[static_cast<std::size_t>(f) * channels];
        block.peak = std::max({block.peak, std::fabs(o[0]), std::fabs(o[1])});
        block.click = std::max(block.click, std::fabs(o[0] - 2.0f * y1 + y2));
        y2 = y1;
        y1 = o[0];
      }
      Measure& into = b >= gapFrom ? across : steady;
      if (b >= gapFrom - 40) {
        into.peak = std::max(into.peak, block.peak);
        into.click = std::max(into.click, block.click);
      }
    }
    EXPECT_EQ(dsp.Uninitialize(), 1);
  }
  reader.Cleanup();
  RemoveIpcObjectsOf(::getpid());
  ASSERT_GT(steady.peak, 0.01f) << "the tone is rendered";
  EXPECT_LE(across.peak, 1.25f * steady.peak) << "steady peak " << steady.peak;
  EXPECT_LE(across.click, 2.0f * steady.click) << "steady " << steady.click;
  std::printf("tone with a 42.7 ms gap: peak %.3f against %.3f steady, second difference %.4f against %.4f\n",
              static_cast<double>(across.peak), static_cast<double>(steady.peak), static_cast<double>(across.click),
              static_cast<double>(steady.click));
}

INSTANTIATE_TEST_SUITE_P(GapStarts, Dropout, ::testing::Values(99, 100, 101));

}  // namespace
