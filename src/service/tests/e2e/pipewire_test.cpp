// KeltoLoop on a real PipeWire (the session and its helpers: pipewire_session.h).
#include "ServiceInstanceLock.h"
#include "paths.h"
#include "pipewire_session.h"
#include "testsupport.h"
#include "vdriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace kelto::test::pipewire;
using namespace std::chrono_literals;

constexpr const char* kEightChannels = "FL,FR,FC,LFE,RL,RR,SL,SR";

// ---- routing: what each kind of client plays arrives on the right channels -------

struct Expect {
  unsigned channel;
  double hz;
  double level;
};
struct RouteCase {
  const char* name;
  unsigned channels;
  std::vector<std::pair<double, double>> tones;  // per channel: frequency, amplitude
  std::vector<std::string> client;               // before the file name
  std::vector<Expect> expect;
  bool processed = false;  // through the DSP; else bypassed, the service's default
  double tolerance = 0.01;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routing : public PipeWireService, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, ReachesTheHeadphonesOnTheFoldedChannels) {
  const RouteCase& c = GetParam();
  ServiceOptions o;
  o.bypass = !c.processed;
  startService(o);
  std::vector<std::string> client = c.client;
  client.push_back(file("source.wav", tones(3.0, c.tones), c.channels));
  const Recording r = record(client);
  ASSERT_GT(r.seconds(), 3.0);
  // Measured from 0.9 s after the sound arrived to 0.3 s before its end.
  const double at = r.arrival();
  ASSERT_GE(at, 0.0) << "nothing reached the headphones";
  for (const Expect& e : c.expect)
    EXPECT_NEAR(r.level(e.channel, e.hz, at + 0.9, at + 2.7), e.level, c.tolerance)
        << (e.channel ? "right" : "left") << " at " << e.hz << " Hz";
  // The client starts at its steady level: copies of it that the sink is
  // about to unlink are never heard. (The room's onset makes the DSP's own
  // start louder for a moment.)
  if (!c.processed) {
    EXPECT_LE(r.peak(0.0, at + 0.9), 1.05 * r.peak(at + 0.9, at + 2.7)) << "louder before the steady part than in it";
  }
  // Nothing is clipped on the way: the unprocessed fold is limited below
  // full scale, the DSP keeps its own headroom.
  EXPECT_EQ(std::count_if(r.frames.begin(), r.frames.end(), [](float v) { return std::fabs(v) >= 1.0f; }), 0)
      << "samples at full scale";
}

// With the DSP bypassed the service folds the eight channels: left = FL +
// 0.707 FC + RL + SL, right = FR + 0.707 FC + RR + SR, LFE dropped. Distinct
// levels per channel show the order. A client narrower than the sink reaches
// only the channels it has: mono the front pair (as the same sound played in
// stereo), quad the front and rear pairs; nothing is copied onto the others.
// A rear centre, which the sink lacks, reaches it folded into the rear pair.
// Every channel at full scale folds to 3.7 times full scale, which the
// limiter holds at -0.5 dBFS. Through the DSP, a 0.4 tone in the centre comes
// out at about 0.30 in the room the renderer starts with, from a stereo
// client as from a mono one.
const double k707 = 0.7071067811865476;
INSTANTIATE_TEST_SUITE_P(
    Clients, Routing,
    ::testing::Values(
        RouteCase{"StereoPwPlay", 2, {{1000, 0.4}, {1500, 0.4}}, {"pw-play", "--target", "jk_headphones"},
                  {{0, 1000, 0.4}, {1, 1500, 0.4}, {0, 1500, 0.0}, {1, 1000, 0.0}}},
        RouteCase{"StereoPaplay", 2, {{1000, 0.4}, {1500, 0.4}}, {"paplay", "-d", "jk_headphones"},
                  {{0, 1000, 0.4}, {1, 1500, 0.4}, {0, 1500, 0.0}, {1, 1000, 0.0}}},
        RouteCase{"MonoPwPlay", 1, {{1000, 0.4}}, {"pw-play", "--target", "jk_headphones"},
                  {{0, 1000, 0.4}, {1, 1000, 0.4}}},
        RouteCase{"MonoPaplay", 1, {{1000, 0.4}}, {"paplay", "-d", "jk_headphones"}, {{0, 1000, 0.4}, {1, 1000, 0.4}}},
        RouteCase{"QuadPwPlay",
                  4,
                  {{400, 0.10}, {600, 0.11}, {1200, 0.14}, {1400, 0.15}},
                  {"pw-play", "--target", "jk_headphones", "--channels", "4", "--channel-map", "FL,FR,RL,RR"},
                  {{0, 400, 0.10}, {1, 600, 0.11}, {0, 1200, 0.14}, {1, 1400, 0.15}, {1, 400, 0.0}, {0, 600, 0.0}}},
        RouteCase{"FrontPairAndRearCentrePwPlay",
                  3,
                  {{1000, 0.2}, {1500, 0.2}, {2000, 0.2}},
                  {"pw-play", "--target", "jk_headphones", "--channels", "3", "--channel-map", "FL,FR,RC"},
                  {{0, 1000, 0.2}, {1, 1500, 0.2}, {0, 2000, 0.2 * k707}, {1, 2000, 0.2 * k707}, {1, 1000, 0.0},
                   {0, 1500, 0.0}}},
        RouteCase{"SixOnePwPlay",
                  7,
                  {{400, 0.10}, {600, 0.11}, {800, 0.12}, {1000, 0.13}, {2000, 0.2}, {1600, 0.16}, {1800, 0.17}},
                  {"pw-play", "--target", "jk_headphones", "--channels", "7", "--channel-map", "FL,FR,FC,LFE,RC,SL,SR"},
                  {{0, 400, 0.10},
                   {1, 600, 0.11},
                   {0, 800, 0.12 * k707},
                   {1, 800, 0.12 * k707},
                   {0, 1000, 0.0},
                   {0, 2000, 0.2 * k707},
                   {1, 2000, 0.2 * k707},
                   {0, 1600, 0.16},
                   {1, 1800, 0.17},
                   {1, 1600, 0.0},
                   {0, 1800, 0.0}}},
        RouteCase{"FiveOnePwPlay",
                  6,
                  {{400, 0.10}, {600, 0.11}, {800, 0.12}, {1000, 0.13}, {1200, 0.14}, {1400, 0.15}},
                  {"pw-play", "--target", "jk_headphones", "--channels", "6", "--channel-map", "FL,FR,FC,LFE,RL,RR"},
                  {{0, 400, 0.10},
                   {1, 600, 0.11},
                   {0, 800, 0.12 * k707},
                   {1, 800, 0.12 * k707},
                   {0, 1000, 0.0},
                   {1, 1000, 0.0},
                   {0, 1200, 0.14},
                   {1, 1400, 0.15}}},
        RouteCase{"EightChannelsAtFullScale",
                  8,
                  {{1000, 1.0}, {1000, 1.0}, {1000, 1.0}, {1000, 1.0}, {1000, 1.0}, {1000, 1.0}, {1000, 1.0},
                   {1000, 1.0}},
                  {"pw-play", "--target", "jk_headphones", "--channels", "8", "--channel-map", kEightChannels},
                  {{0, 1000, 0.944}, {1, 1000, 0.944}}},
        RouteCase{"StereoProcessed",
                  2,
                  {{1000, 0.4}, {1000, 0.4}},
                  {"pw-play", "--target", "jk_headphones"},
                  {{0, 1000, 0.30}, {1, 1000, 0.30}},
                  true,
                  0.03},
        RouteCase{"MonoProcessed",
                  1,
                  {{1000, 0.4}},
                  {"pw-play", "--target", "jk_headphones"},
                  {{0, 1000, 0.30}, {1, 1000, 0.30}},
                  true,
                  0.03},
        RouteCase{"EightChannelsPwPlay",
                  8,
                  {{400, 0.10}, {600, 0.11}, {800, 0.12}, {1000, 0.13}, {1200, 0.14}, {1400, 0.15}, {1600, 0.16},
                   {1800, 0.17}},
                  {"pw-play", "--target", "jk_headphones", "--channels", "8", "--channel-map", kEightChannels},
                  {{0, 400, 0.10},
                   {1, 600, 0.11},
                   {0, 800, 0.12 * k707},
                   {1, 800, 0.12 * k707},
                   {0, 1000, 0.0},
                   {1, 1000, 0.0},
                   {0, 1200, 0.14},
                   {1, 1400, 0.15},
                   {0, 1600, 0.16},
                   {1, 1800, 0.17},
                   {1, 400, 0.0},
                   {0, 600, 0.0}}}),
    [](const ::testing::TestParamInfo<RouteCase>& p) { return std::string(p.param.name); });

// ---- a mono client sounds as the same sound played in stereo --------------------

// Tone steps across the band, 0.3 s each, on every channel of a file.
std::vector<float> toneSteps(const std::vector<double>& hz, unsigned channels) {
  const std::size_t perStep = static_cast<std::size_t>(0.3 * kRate);
  std::vector<float> out(hz.size() * perStep * channels);
  for (std::size_t k = 0; k < hz.size(); ++k)
    for (std::size_t i = 0; i < perStep; ++i)
      for (unsigned c = 0; c < channels; ++c)
        out[(k * perStep + i) * channels + c] =
            static_cast<float>(0.3 * std::sin(2.0 * M_PI * hz[k] * static_cast<double>(i) / kRate));
  return out;
}

struct SpectrumCase {
  const char* name;
  std::vector<std::string> client;  // plays the mono file named after it
  bool processed;
};
void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << c.name; }
class MonoSpectrum : public PipeWireService, public ::testing::WithParamInterface<SpectrumCase> {};

TEST_P(MonoSpectrum, MatchesTheSameStepsPlayedInStereoUpTo16kHz) {
  const SpectrumCase& c = GetParam();
  ServiceOptions o;
  o.bypass = !c.processed;
  startService(o);
  const std::vector<double> steps = {100, 1000, 3000, 5000, 8000, 10000, 12000, 14000, 16000};
  // A first client meets the DSP as it starts; the comparison begins after.
  run({"pw-play", "--target", "jk_headphones", file("warm-up.wav", tones(0.5, {{1000, 0.1}, {1000, 0.1}}), 2)});
  const Recording stereo = record({"pw-play", "--target", "jk_headphones", file("steps2.wav", toneSteps(steps, 2), 2)});
  std::vector<std::string> client = c.client;
  client.push_back(file("steps1.wav", toneSteps(steps, 1), 1));
  const Recording mono = record(client);
  for (double hz : steps) {
    for (unsigned ch = 0; ch < 2; ++ch) {
      const double heard = mono.stepLevel(ch, hz), reference = stereo.stepLevel(ch, hz);
      ASSERT_GT(reference, 0.01) << hz << " Hz is missing from the stereo steps";
      EXPECT_NEAR(20.0 * std::log10(heard / reference), 0.0, 1.0)
          << (ch ? "right" : "left") << " at " << hz << " Hz: mono " << heard << ", stereo " << reference;
      // Unprocessed, the fold passes the front pair as it is.
      if (!c.processed) {
        EXPECT_NEAR(heard, 0.3, 0.01) << (ch ? "right" : "left") << " at " << hz << " Hz";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, MonoSpectrum,
    ::testing::Values(SpectrumCase{"PwPlay", {"pw-play", "--target", "jk_headphones"}, false},
                      SpectrumCase{"Paplay", {"paplay", "-d", "jk_headphones"}, false},
                      SpectrumCase{"PwPlayProcessed", {"pw-play", "--target", "jk_headphones"}, true},
                      SpectrumCase{"PaplayProcessed", {"paplay", "-d", "jk_headphones"}, true}),
    [](const ::testing::TestParamInfo<SpectrumCase>& p) { return std::string(p.param.name); });

// ---- processing ----------------------------------------------------------------

// Writes live head records (yaw about the vertical axis) about every
// millisecond, as the control application's tracker does.
class HeadTracker {
 public:
  HeadTracker() {
    if (!block_.Init(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, nullptr) || !block_.GetPointer()) return;
    thread_ = std::thread([this] {
      volatile float* live = static_cast<JkSharedMemoryData_t*>(block_.GetPointer())->live.data;
      const auto start = std::chrono::steady_clock::now();
      for (unsigned tick = 0; !stop_.load(); ++tick) {
        const float yaw = yawDeg_.load();
        const float half = 0.5f * yaw * 0.017453292f;
        live[0] = static_cast<float>(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        live[1] = std::cos(half);
        live[2] = 0.0f;
        live[3] = 0.0f;
        live[4] = std::sin(half);
        live[5] = 1e-7f * static_cast<float>(tick % 1024u);  // a live sensor never repeats itself
        live[6] = 0.0f;
        live[7] = 0.0f;
        live[8] = 1.0f;
        live[9] = yaw;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~HeadTracker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool attached() const { return thread_.joinable(); }
  void setYaw(float degrees) { yawDeg_ = degrees; }

 private:
  CSharedMemoryFX block_;
  std::atomic<float> yawDeg_{0.0f};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A centred source from a stereo client (the phantom centre of the front
// pair) and from a mono one (the centre channel).
struct CentreCase {
  const char* name;
  std::vector<std::pair<double, double>> tones;
};
void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }
class HeadPose : public PipeWireService, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(HeadPose, RenderedBalanceFollowsTheHeadPose) {
  HeadTracker tracker;
  ASSERT_TRUE(tracker.attached());
  ServiceOptions o;
  o.bypass = false;
  startService(o);
  const CentreCase& c = GetParam();
  const std::string source = file("centre.wav", tones(9.0, c.tones), static_cast<unsigned>(c.tones.size()));
  // Ahead, then turned left, then right: the centre moves to the right ear,
  // then to the left one.
  std::thread turn;
  const Recording r = record({"pw-play", "--target", "jk_headphones", source}, [&] {
    turn = std::thread([&] {
      std::this_thread::sleep_for(2500ms);
      tracker.setYaw(90.0f);
      std::this_thread::sleep_for(3000ms);
      tracker.setYaw(-90.0f);
    });
  });
  turn.join();
  ASSERT_TRUE(r.allFinite());
  const double leftTurnDb = 20.0 * std::log10(r.level(0, 1000, 4.0, 5.8) / r.level(1, 1000, 4.0, 5.8));
  const double rightTurnDb = 20.0 * std::log10(r.level(0, 1000, 7.2, 9.2) / r.level(1, 1000, 7.2, 9.2));
  EXPECT_GT(r.level(1, 1000, 4.0, 5.8), 0.01) << "the rendered tone is missing";
  // About -2.5 dB and +3 dB in the room the renderer starts with.
  EXPECT_LT(leftTurnDb, -1.0);
  EXPECT_GT(rightTurnDb, 1.0);
  EXPECT_GT(rightTurnDb - leftTurnDb, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Clients, HeadPose,
                         ::testing::Values(CentreCase{"Stereo", {{1000, 0.2}, {1000, 0.2}}},
                                           CentreCase{"Mono", {{1000, 0.2}}}),
                         [](const ::testing::TestParamInfo<CentreCase>& p) { return std::string(p.param.name); });

TEST_F(PipeWireService, GarbageFromAClientNeverReachesTheHeadphones) {
  ServiceOptions o;
  o.bypass = false;
  startService(o);
  // One second of NaN, infinities and huge values, then a clean tone.
  std::vector<float> data = tones(3.0, {{1000, 0.3}, {1000, 0.3}});
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -3e38f, 1e10f};
  for (std::size_t i = 0; i < 48000 * 2; ++i) data[i] = bad[i % std::size(bad)];
  const Recording r = record({"pw-play", "--target", "jk_headphones", file("garbage.wav", data, 2)});
  ASSERT_GT(r.seconds(), 3.0);
  EXPECT_TRUE(r.allFinite());
  EXPECT_TRUE(std::all_of(r.frames.begin(), r.frames.end(), [](float v) { return std::fabs(v) <= 1.0f; }));
  // A second of garbage, then two of the tone (arrival: whichever of the
  // two reached the headphones first).
  EXPECT_GT(r.levelAfterArrival(0, 1000, 1.3, 2.2), 0.01) << "the tone after the garbage is not heard";
  EXPECT_TRUE(serviceRuns());
}

// ---- volume and mute --------------------------------------------------------------

TEST_F(PipeWireService, VolumeOfJkHeadphonesIsAppliedOnceAndMuteMutes) {
  startService({});
  const std::string jk = nodeId("jk_headphones");
  ASSERT_FALSE(jk.empty());
  const std::string source = file("tone.wav", tones(3.0, {{1000, 0.4}, {1500, 0.4}}), 2);
  ASSERT_EQ(run({"wpctl", "set-volume", jk, "0.5"}), 0);
  // The service mirrors the volume to the headphones.
  ASSERT_TRUE(eventually([&] {
    return output("wpctl get-volume " + nodeId("ci-headphones")).find("0.50") != std::string::npos;
  }));
  Recording r = record({"pw-play", "--target", "jk_headphones", source});
  // 0.5 on the mixer's cubic scale is 0.125: once 0.05, twice 0.00625.
  EXPECT_NEAR(r.levelAfterArrival(0, 1000, 0.8, 2.6), 0.05, 0.005);
  EXPECT_NEAR(r.levelAfterArrival(1, 1500, 0.8, 2.6), 0.05, 0.005);

  ASSERT_EQ(run({"wpctl", "set-mute", jk, "1"}), 0);
  ASSERT_TRUE(eventually([&] {
    return output("wpctl get-volume " + nodeId("ci-headphones")).find("MUTED") != std::string::npos;
  }));
  r = record({"pw-play", "--target", "jk_headphones", source});
  EXPECT_LT(r.levelThroughout(0, 1000), 0.001);
}

// The headphones' level reaches "Jk Headphones" (the mixer shows it there)
// and is applied once, on the headphones. A mirrored write that wedged the
// sink would leave every new client unheard after the sink's next suspend,
// so each step waits for the idle sink to suspend before a new client plays.
struct LevelStep {
  const char* name;
  std::vector<std::string> command;  // on the headphones; empty: as at start
  const char* jkShows;               // what `wpctl get-volume` shows for "Jk Headphones"
  double heard;                      // the 0.4 tone at the headphones' monitor
};

TEST_F(PipeWireService, HeadphoneLevelsShowOnJkHeadphonesAndNeverWedgeIt) {
  const std::string hp = nodeId("ci-headphones");
  ASSERT_FALSE(hp.empty());
  ASSERT_EQ(run({"wpctl", "set-volume", hp, "0.4"}), 0);
  ASSERT_EQ(run({"wpctl", "set-mute", hp, "1"}), 0);
  startService({});
  const std::string jk = nodeId("jk_headphones");
  ASSERT_FALSE(jk.empty());
  const std::string source = file("tone.wav", tones(3.0, {{1000, 0.4}, {1500, 0.4}}), 2);
  // Mixer volumes are cubic: 0.4 is 0.064 of full scale, 0.7 is 0.343.
  const LevelStep steps[] = {
      {"muted at 40 % from the start", {}, "0.40 [MUTED]", 0.0},
      {"unmuted with pactl", {"pactl", "set-sink-mute", "ci-headphones", "0"}, "0.40", 0.4 * 0.064},
      {"70 % with wpctl", {"wpctl", "set-volume", hp, "0.7"}, "0.70", 0.4 * 0.343},
      {"100 % with pactl", {"pactl", "set-sink-volume", "ci-headphones", "100%"}, "1.00", 0.4},
      {"muted with wpctl", {"wpctl", "set-mute", hp, "1"}, "1.00 [MUTED]", 0.0},
      {"unmuted with wpctl", {"wpctl", "set-mute", hp, "0"}, "1.00", 0.4},
  };
  for (const LevelStep& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.command.empty()) {
      ASSERT_EQ(run(step.command), 0);
    }
    const std::string shows = std::string("Volume: ") + step.jkShows + "\n";
    EXPECT_TRUE(eventually([&] { return output("wpctl get-volume " + jk) == shows; }))
        << "\"Jk Headphones\" shows " << output("wpctl get-volume " + jk);
    // Idle sinks are suspended after 5 s.
    std::this_thread::sleep_for(6s);
    const Recording r = record({"pw-play", "--target", "jk_headphones", source});
    ASSERT_GT(r.seconds(), 3.0);
    if (step.heard > 0.0) {
      EXPECT_NEAR(r.levelAfterArrival(0, 1000, 0.8, 2.6), step.heard, 0.1 * step.heard);
      EXPECT_NEAR(r.levelAfterArrival(1, 1500, 0.8, 2.6), step.heard, 0.1 * step.heard);
    } else {
      EXPECT_LT(r.levelThroughout(0, 1000), 0.001);
    }
  }
  EXPECT_TRUE(serviceRuns());
}

// ---- device changes -------------------------------------------------------------

TEST_F(PipeWireService, SinkCreatedWhileRunningIsOfferedAndGoneWhenRemoved) {
  startService({});
  KeltoLoopRemoteClient client;
  auto offered = [&](const std::string& name) {
    try {
      const auto list = client.GetListOfRenderDevices();
      return std::find(list.begin(), list.end(), name) != list.end();
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_TRUE(eventually([&] { return offered("CI Headphones"); }));
  EXPECT_FALSE(offered("Jk Headphones"));
  createSink("usb-headset", "USB Headset");
  EXPECT_TRUE(eventually([&] { return offered("USB Headset"); }));
  ASSERT_EQ(run({"pw-cli", "destroy", nodeId("usb-headset")}), 0);
  EXPECT_TRUE(eventually([&] { return !offered("USB Headset"); }));
  EXPECT_TRUE(serviceRuns());
}

TEST_F(PipeWireService, AnotherDefaultOutputIsTurnedBackToJkHeadphonesWhenAskedTo) {
  createSink("usb-headset", "USB Headset");
  ServiceOptions o;
  o.alwaysVirtualDefault = true;
  startService(o);
  auto configuredDefault = [] { return output("pw-metadata 0 default.configured.audio.sink"); };
  ASSERT_EQ(run({"wpctl", "set-default", nodeId("usb-headset")}), 0);
  EXPECT_TRUE(eventually([&] { return configuredDefault().find("jk_headphones") != std::string::npos; }))
      << configuredDefault();
  EXPECT_TRUE(serviceRuns());
}

TEST_F(PipeWireService, RemovingThePlayingDeviceFallsBackAndPlaybackResumes) {
  createSink("usb-headset", "USB Headset");
  ServiceOptions o;
  o.device = "USB Headset";
  o.history = {"CI Headphones", "USB Headset"};
  startService(o);
  ASSERT_NE(output("pw-link -l").find("usb-headset:playback_FL"), std::string::npos);
  const std::string source = file("long.wav", tones(8.0, {{1000, 0.4}, {1500, 0.4}}), 2);
  // Unplugged 1.5 s into the recording, however long the recorder took to
  // start.
  std::thread unplug;
  const Recording r = record({"pw-play", "--target", "jk_headphones", source}, [&] {
    unplug = std::thread([] {
      std::this_thread::sleep_for(1500ms);
      run({"pw-cli", "destroy", nodeId("usb-headset")});
    });
  });
  unplug.join();
  // Before: nothing on these headphones; after the fall-back and its 1.5 s of
  // silence: the tone.
  EXPECT_LT(r.level(0, 1000, 0.5, 1.5), 0.001);
  EXPECT_NEAR(r.levelAfterArrival(0, 1000, 0.2, 1.4), 0.4, 0.01);
  EXPECT_NEAR(r.levelAfterArrival(1, 1500, 0.2, 1.4), 0.4, 0.01);
  EXPECT_TRUE(serviceRuns());
}

// ---- one service per session; the daemon may come and go -------------------------

// One of the same namespace is kept out before it reaches PipeWire; one of
// another namespace finds the first's "Jk Headphones". Either ends with the
// status kept for another service running, and says why.
TEST_F(PipeWireService, SecondInstanceIsRefused) {
  startService({});
  const std::string ownNamespace = kelto::host::ipcNamespace();
  const struct {
    const char* what;
    std::string ipcNamespace;
    std::string said;
  } cases[] = {
      {"the same namespace", ownNamespace,
       "another KeltoLoop of this user is running (pid " + std::to_string(service_) + ")"},
      {"another namespace", ownNamespace + "x",
       "\"Jk Headphones\" already exists on this PipeWire: another KeltoLoop is running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = (dir_ / ("second-" + c.ipcNamespace + ".log")).string();
    pid_t second = -1;
    {
      kelto::test::EnvScope ns("KELTO_IPC_NAMESPACE", c.ipcNamespace.c_str());
      second = spawn({KELTO_SERVICE_PROGRAM}, log);
    }
    servicePids_.push_back(second);
    EXPECT_EQ(waitFor(second, 20s), kExitStatusAnotherKeltoLoop) << "the second instance did not refuse to start";
    const std::string text = kelto::test::service::ReadFile(log);
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    const std::string nodes = output("pw-cli ls Node");
    std::size_t count = 0;
    for (std::size_t at = nodes.find("\"jk_headphones\""); at != std::string::npos;
         at = nodes.find("\"jk_headphones\"", at + 1))
      ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(serviceRuns());
  }
}

// Another process of the user, while a client plays, does something to the
// ring through the service's descriptor of it.
struct RingTamperCase {
  const char* name;
  int (*tamper)(int fd, off_t whole);
  const char* logged;  // what the service's log must say
};
void PrintTo(const RingTamperCase& c, std::ostream* os) { *os << c.name; }

class RingTampered : public PipeWireService, public ::testing::WithParamInterface<RingTamperCase> {};

TEST_P(RingTampered, TheServicePutsItBackAndSoundComesBack) {
  const RingTamperCase& c = GetParam();
  startService({});
  const std::string object = kelto::host::vdriver::objectPathOf(service_);
  ASSERT_FALSE(object.empty());
  struct stat before {};
  ASSERT_EQ(::stat(object.c_str(), &before), 0);
  std::thread tamperer;
  double tamperedAt = -1.0;  // seconds into the recording, as far as it was written then
  const Recording r = record(
      {"pw-play", "--target", "jk_headphones", file("tone.wav", tones(8.0, {{1000, 0.4}, {1500, 0.4}}), 2)}, [&] {
        const std::string recording = (dir_ / ("rec" + std::to_string(recordings_ - 1) + ".wav")).string();
        tamperer = std::thread([&, recording] {
          // Well into the tone, however late a loaded machine started it.
          std::vector<float> sofar;
          unsigned channels = 0;
          eventually(
              [&] {
                sofar = readWav(recording, &channels);
                return kelto::test::firstSoundSeconds(sofar, 2, kRate) >= 0.0;
              },
              60s);
          std::this_thread::sleep_for(1s);
          sofar = readWav(recording, &channels);
          tamperedAt = static_cast<double>(sofar.size() / 2) / kRate;
          EXPECT_EQ(kelto::test::runInChild([&] {
                      const int fd = ::open(object.c_str(), O_RDWR);
                      return fd >= 0 ? c.tamper(fd, before.st_size) : 100;
                    }),
                    0);
        });
      });
  tamperer.join();
  EXPECT_TRUE(serviceRuns());
  ASSERT_GT(tamperedAt, 0.0) << "the tone never showed in the recording";
  // The recording on disk may lag the graph a little: the stretch starts well
  // after the tampering.
  EXPECT_NEAR(r.level(0, 1000, tamperedAt + 1.5, tamperedAt + 2.7), 0.4, 0.01) << "the sound came back";
  EXPECT_NEAR(r.level(1, 1500, tamperedAt + 1.5, tamperedAt + 2.7), 0.4, 0.01) << "the sound came back";
  struct stat after {};
  ASSERT_EQ(::stat(object.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  std::ifstream log(dir_ / "service.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(std::string("the virtual driver's ring: ") + c.logged), std::string::npos) << text.str();
}

INSTANTIATE_TEST_SUITE_P(
    ByAnotherProcess, RingTampered,
    ::testing::Values(
        RingTamperCase{"CutToNothing", [](int fd, off_t) { return ::ftruncate(fd, 0); }, "the ring was cut to 0 bytes"},
        // Sized back at once: only the ring header, now zeros, shows it.
        RingTamperCase{"CutToTheControlPageAndBackWithinAMillisecond",
                       [](int fd, off_t whole) {
                         return ::ftruncate(fd, kelto::host::vdriver::kControlBytes) == 0 && ::ftruncate(fd, whole) == 0
                                    ? 0
                                    : 1;
                       },
                       "the ring's header was wiped"},
        RingTamperCase{"GrownPastOneGiB", [](int fd, off_t) { return ::ftruncate(fd, (off_t{1} << 30) + 4096); },
                       "the ring was grown"},
        RingTamperCase{"OpenedToEveryone", [](int fd, off_t) { return ::fchmod(fd, 0666); },
                       "the ring's mode was 0666; set back to 0600"}),
    [](const ::testing::TestParamInfo<RingTamperCase>& p) { return std::string(p.param.name); });

TEST_F(PipeWireService, ComesBackAfterThePipeWireDaemonRestarts) {
  startService({});
  ASSERT_EQ(run({KELTO_SOURCE_DIR "/scripts/pw-session", "restart", dir_.string()}, 60s), 0);
  ASSERT_TRUE(eventually([] { return output("pw-link -l").find("keltoloop_output:output_FL") != std::string::npos; },
                         20s))
      << "playback did not come back";
  std::this_thread::sleep_for(1700ms);
  const Recording r =
      record({"pw-play", "--target", "jk_headphones", file("tone.wav", tones(3.0, {{1000, 0.4}, {1500, 0.4}}), 2)});
  EXPECT_NEAR(r.levelAfterArrival(0, 1000, 0.8, 2.6), 0.4, 0.01);
  EXPECT_NEAR(r.levelAfterArrival(1, 1500, 0.8, 2.6), 0.4, 0.01);
  EXPECT_TRUE(serviceRuns());
  std::ifstream log(dir_ / "service.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("PipeWire went away"), std::string::npos);
}

}  // namespace
