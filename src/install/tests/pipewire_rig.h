// The sound rig on a private PipeWire session (scripts/pw-session: its own
// bus, pipewire, wireplumber, pipewire-pulse and a null sink "CI Headphones"
// as the headphones): pw-play plays the tone into "Jk Headphones", pw-record
// records the headphones. The service is started by the rig, or by whoever
// the test has start it (the application) once the rig has prepared it.
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "audio_rig.h"

namespace startorder {

// A float WAV file of a stereo tone at kToneDb.
inline void WriteTone(const std::string& path, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + frames * 8);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(48000);
  u32(48000 * 8);
  u16(8);
  u16(32);
  f.write("data", 4);
  u32(frames * 8);
  const double amplitude = std::pow(10.0, kToneDb / 20.0);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * kToneHz * i / kRate));
    f.write(reinterpret_cast<const char*>(&v), 4);
    f.write(reinterpret_cast<const char*>(&v), 4);
  }
}

class PipeWireRig : public Rig {
 public:
  PipeWireRig() {
    ::setenv("PW_SESSION_QUANTUM", "1024", 1);
    const int started = Finish(Spawn({KELTO_SOURCE_DIR "/scripts/pw-session", "start", dir_}, dir_ + ".log"), 0, 60.0);
    EXPECT_EQ(started, 0) << "the private PipeWire session did not start: " << Slurp(dir_ + ".log");
    started_ = started == 0;
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    WriteTone(tone_, 3.0);
  }
  ~PipeWireRig() override {
    Finish(service_, SIGTERM, 10.0);
    RemoveWhatTheProgramsLeft();
    if (started_) Finish(Spawn({KELTO_SOURCE_DIR "/scripts/pw-session", "stop", dir_}, dir_ + ".log"), 0, 30.0);
    if (::testing::Test::HasFailure()) {
      const std::string log = Slurp(log_);
      std::printf("---- service log (end) ----\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
  }
  bool SessionUp() const { return started_; }

  void StartAudio() override {
    PrepareService();
    service_ = Spawn({KELTO_SERVICE_PROGRAM}, log_);
    ASSERT_GT(service_, 0);
    startorder::Started().push_back(service_);
    AwaitService();
  }

  // The service's preferences and environment, for a service someone else
  // starts.
  void PrepareService() {
    const fs::path prefs = fs::path(std::getenv("HOME")) / "Library/Preferences/Kelto Preferences";
    fs::create_directories(prefs);
    // The service's own setting (the application turns it off at start): the
    // sound goes through the DSP.
    std::ofstream(prefs / "KeltoLoop.Preferences")
        << "KeltoLoopPreferences:\n  Device: \"\"\n  SampleRate: 48000\n  BufferSize: 1024\n  Mute: false\n"
        << "  RecordToFile: false\n  BypassAPOProcessing: false\n  AlwaysSetVirtaulDeviceAsDefault: false\n"
        << "  DeviceHistory: []\n";
    ::setenv("KELTO_AUDIO_BACKEND", "pipewire", 1);
    ::setenv("KELTO_LOG_STDERR", "1", 1);
  }

  // Returns once the service plays to the headphones.
  void AwaitService() {
    ASSERT_TRUE(kelto::test::service::WaitFor(
        [] { return Output("pw-link -l").find("keltoloop_output:output_FL") != std::string::npos; }))
        << "the service's output stream was not linked";
    // Every start of playback begins with 1.5 s of silence.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  }

  Levels Listen() override {
    const std::string file = dir_ + "/rec" + std::to_string(recordings_++) + ".wav";
    const pid_t recorder = Spawn({"pw-record", "--target", "ci-headphones", "--format", "f32", "--rate", "48000",
                                  "--channels", "2", "-P", "{ node.name = kelto-test-recorder }", file},
                                 dir_ + "/recorder.log");
    kelto::test::service::WaitFor(
        [] { return Output("pw-link -l").find("kelto-test-recorder:input_FL") != std::string::npos; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int played = Finish(Spawn({"pw-play", "--target", "jk_headphones", tone_}, dir_ + "/client.log"), 0, 30.0);
    EXPECT_EQ(played, 0) << "pw-play failed";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Finish(recorder, SIGINT, 10.0);
    const std::vector<float> r = ReadWav(file);
    // The steady part of the 3 s tone, however late a loaded machine let
    // the client start.
    const double at = std::max(0.0, kelto::test::firstSoundSeconds(r, 2, kRate));
    return {MedianDb(r, 0, at + 0.8, at + 2.6), MedianDb(r, 1, at + 0.8, at + 2.6)};
  }

 private:
  const std::string dir_ = (fs::path(std::getenv("HOME")).parent_path() / "pw").string();
  const std::string log_ = dir_ + "/service.log";
  const std::string tone_ = dir_ + "/tone.wav";
  bool started_ = false;
  pid_t service_ = -1;
  int recordings_ = 0;
};

}  // namespace startorder
