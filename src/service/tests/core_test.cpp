// The service core: its start-up sequence and shutdown in process, and the
// service program itself with the virtual driver's feeder and a remote client
// as real processes, playing into a WAV sink.
#include "KCKeltoVirtualDevice.h"
#include "KCUtils.h"
#include "KeltoLoopRemoteClient.h"
#include "ServiceInstanceLock.h"
#include "service_fixture.h"
#include "testsupport.h"
#include "vdriver.h"

#include <gtest/gtest.h>

#include <iostream>
#include <span>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace hal = kelto::host::hal;
using kelto::test::EnvScope;
using kelto::test::service::BuiltFile;
using kelto::test::service::CoreHarness;
using kelto::test::service::ReadFile;
using kelto::test::service::Spawn;
using kelto::test::service::Terminate;
using kelto::test::service::LogCapture;
using kelto::test::service::WaitFor;
using kelto::test::service::WritePreferences;

// ---- start-up and shutdown in process --------------------------------------------------------

class CoreStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(CoreHarness::PreferencesFile());
    hal::resetSim();
    hal::SimAudioSystem::DeviceOptions virt;
    virt.outputChannels = 8;
    virt.transport = hal::kTransportVirtual;
    virtual_ = hal::sim().addOutputDevice(KCKeltoVirtualDevice::kDeviceName, virt);
  }
  void TearDown() override {
    harness_.reset();
    hal::resetSim();
  }
  hal::ObjectID AddBuiltIn() {
    hal::SimAudioSystem::DeviceOptions builtIn;
    builtIn.transport = hal::kTransportBuiltIn;
    const hal::ObjectID id = hal::sim().addOutputDevice("Built-in Output", builtIn);
    hal::sim().setDefaultOutputDevice(id);
    return id;
  }
  std::vector<std::string> ActiveAtRestarts() { return harness_->playback().Snapshot().activeAtRestart; }

  hal::ObjectID virtual_ = 0;
  std::unique_ptr<CoreHarness> harness_;
};

TEST_F(CoreStartUp, FirstStartTakesTheBuiltInOutputBeforePlaybackStarts) {
  const hal::ObjectID builtIn = AddBuiltIn();
  LogCapture log;
  harness_ = std::make_unique<CoreHarness>();
  // Nothing is in use yet, so there is nothing to make the alert device.
  EXPECT_FALSE(log.contains("could not set"));
  EXPECT_EQ(harness_->prefs().GetDevice(), "Built-in Output");
  EXPECT_EQ(harness_->prefs().GetActiveDevice(), "Built-in Output");
  // The render-device command restarts first, then Initialize does.
  EXPECT_EQ(ActiveAtRestarts(), (std::vector<std::string>{"Built-in Output", "Built-in Output"}));
  std::uint32_t alert = 0;
  hal::getUInt32(hal::kSystemObject, {hal::kPropDefaultSystemOutputDevice, hal::kScopeGlobal, 0}, &alert);
  EXPECT_EQ(alert, builtIn);
}

TEST_F(CoreStartUp, WithoutABuiltInOutputNoDeviceIsChosen) {
  hal::SimAudioSystem::DeviceOptions usb;
  hal::sim().setDefaultOutputDevice(hal::sim().addOutputDevice("USB DAC", usb));
  harness_ = std::make_unique<CoreHarness>();
  EXPECT_EQ(harness_->prefs().GetActiveDevice(), "");
  EXPECT_EQ(harness_->prefs().GetDevice(), "");
  EXPECT_EQ(ActiveAtRestarts(), std::vector<std::string>{""});
}

TEST_F(CoreStartUp, AbsentStoredDeviceIsReplacedBeforeInitialize) {
  AddBuiltIn();
  hal::SimAudioSystem::DeviceOptions usb;
  hal::sim().addOutputDevice("USB DAC", usb);
  WritePreferences("Gone DAC", {"USB DAC", "Old Headset"});
  harness_ = std::make_unique<CoreHarness>();
  EXPECT_EQ(ActiveAtRestarts(), (std::vector<std::string>{"USB DAC", "USB DAC"}));
  EXPECT_EQ(harness_->prefs().GetDevice(), "Gone DAC");
}

// Each user has a marker of their own: one under the name all users share
// asks nothing of anybody's service.
TEST_F(CoreStartUp, TheUsersOwnMarkerFileMakesTheVirtualDeviceTheDefaultOnce) {
  const hal::ObjectID builtIn = AddBuiltIn();
  struct Case {
    const char* what;
    std::string marker;
    bool taken;
  } cases[] = {
      {"the user's own marker", kelto::host::perUserPath(KeltoLoop::kMarkerFile), true},
      {"the name all users share", kelto::host::systemPath(KeltoLoop::kMarkerFile), false},
  };
  for (const Case& c : cases) {
    hal::sim().setDefaultOutputDevice(builtIn);
    std::filesystem::create_directories(std::filesystem::path(c.marker).parent_path());
    std::ofstream(c.marker) << "";
    harness_ = std::make_unique<CoreHarness>();
    EXPECT_EQ(std::filesystem::exists(c.marker), !c.taken) << c.what;
    EXPECT_EQ(KCUtils::GetDeviceID("") == virtual_, c.taken) << c.what;
    harness_.reset();
    std::filesystem::remove(c.marker);
  }
}

TEST_F(CoreStartUp, StartUpSetsTheSpeakerLayoutAndShutdownRemovesEveryListener) {
  AddBuiltIn();
  harness_ = std::make_unique<CoreHarness>();
  hal::PropertyValue layout;
  ASSERT_EQ(hal::getProperty(virtual_, {hal::kPropPreferredChannelLayout, hal::kScopeOutput, hal::kElementWildcard},
                             &layout),
            hal::Status::ok);
  ASSERT_TRUE(std::holds_alternative<hal::ChannelLayout>(layout));
  EXPECT_EQ(std::get<hal::ChannelLayout>(layout).descriptions.size(), 8u);
  EXPECT_GT(hal::sim().totalListenerCount(virtual_), 0u);
  harness_->Stop();
  EXPECT_EQ(hal::sim().totalListenerCount(virtual_), 0u);
  EXPECT_EQ(hal::sim().totalListenerCount(hal::kSystemObject), 0u);
}

// ---- the service program -----------------------------------------------------------------------

struct Wav {
  std::vector<float> left, right;
};

// The WAV sink's file as far as it has been written (32-bit float stereo).
Wav ReadWav(const std::string& path) {
  const std::string bytes = ReadFile(path);
  Wav wav;
  if (bytes.size() < 44) return wav;
  const std::size_t frames = (bytes.size() - 44) / 8;
  for (std::size_t f = 0; f < frames; ++f) {
    float lr[2];
    std::memcpy(lr, bytes.data() + 44 + f * 8, sizeof lr);
    wav.left.push_back(lr[0]);
    wav.right.push_back(lr[1]);
  }
  return wav;
}

std::size_t WavFrames(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec || size < 44 ? 0 : static_cast<std::size_t>((size - 44) / 8);
}

// A loaded machine may starve the real-time pace for a moment, and the tone
// then dips; a level is measured where it played steadily. The first stretch
// of `count` samples from `from` on (in steps of 10 ms parts) in which no part
// carries the tone at less than 0.8 of the strongest, npos when none has yet.
std::size_t SteadyToneAt(std::span<const float> signal, std::size_t from, std::size_t count, double hz) {
  constexpr std::size_t kPart = 480;
  std::vector<double> parts;
  for (std::size_t at = from; at + kPart <= signal.size(); at += kPart)
    parts.push_back(kelto::test::magnitudeAt(signal.subspan(at, kPart), hz, 48000.0));
  const std::size_t span = count / kPart;
  for (std::size_t first = 0; first + span <= parts.size(); ++first) {
    const auto [low, high] = std::minmax_element(parts.begin() + static_cast<std::ptrdiff_t>(first),
                                                 parts.begin() + static_cast<std::ptrdiff_t>(first + span));
    if (*high > 0.0 && *low >= 0.8 * *high) return from + first * kPart;
  }
  return std::string::npos;
}

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = BuiltFile("KeltoLoop");
    feeder_ = BuiltFile("../host/vdriver/kelto-vdriver-feed");
    if (!std::filesystem::exists(service_) || !std::filesystem::exists(feeder_))
      GTEST_SKIP() << "KeltoLoop or the feeder is not built";
    std::filesystem::remove(CoreHarness::PreferencesFile());
    out_ = dir_.path() + "/out.wav";
    log_ = dir_.path() + "/service.log";
    devices_ = dir_.path() + "/devices.txt";
    std::ofstream(devices_) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:"
                            << out_ << "\noutput \"USB DAC\" rate=48000\n"
                            << "output \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n";
  }
  void TearDown() override {
    StopService();
    if (feederPid_ > 0) Terminate(feederPid_);
    if (HasFailure()) std::cerr << "---- service log ----\n" << ReadFile(log_) << "\n";
  }
  // The feeder's ring first: the service connects to it when playback starts.
  void StartBoth() {
    feederPid_ = Spawn({feeder_, "--tone", "1000", "--level", "-12", "--rate", "48000"}, dir_.path() + "/feeder.log");
    ASSERT_TRUE(WaitFor([] {
      return kelto::host::vdriver::matchService(kelto::host::vdriver::kServiceClassName) ==
             kelto::host::vdriver::kVdSuccess;
    }));
    EnvScope devices("KELTO_SIM_AUDIO_DEVICES", devices_.c_str());
    EnvScope simulated("KELTO_AUDIO_BACKEND", "sim");  // never the PipeWire of the machine
    EnvScope toStderr("KELTO_LOG_STDERR", "1");
    servicePid_ = Spawn({service_}, log_);
  }
  // SIGTERM; the exit status, and what the process left in IPC is removed.
  int StopService() {
    if (servicePid_ <= 0) return -1;
    const int status = Terminate(servicePid_);
    kelto::test::service::RemoveIpcObjectsOf(servicePid_);
    servicePid_ = -1;
    return status;
  }
  // Waits until the service answers and plays to the built-in output.
  bool Serving() {
    return WaitFor([&] {
      try {
        return client_.GetCurrentSettings().m_Device == "Built-in Output";
      } catch (const KeltoLoopRemoteError&) {
        return false;
      }
    });
  }

  kelto::test::TempDir dir_;
  std::string service_, feeder_, out_, log_, devices_;
  pid_t servicePid_ = -1, feederPid_ = -1;
  KeltoLoopRemoteClient client_;
};

TEST_F(ServiceProgram, PlaysTheFeederToneAnswersRemoteCallsAndEndsOnSigterm) {
  StartBoth();
  ASSERT_TRUE(Serving());
  EXPECT_EQ(client_.GetListOfRenderDevices(), (std::vector<std::string>{"Built-in Output", "USB DAC"}));
  EXPECT_EQ(client_.GetDefaultDevice(), "Built-in Output");
  EXPECT_TRUE(client_.IsJackInserted());

  // Played until half a second of the tone has come through steadily.
  Wav played;
  std::size_t start = 0, from = std::string::npos, readAt = 0;
  const std::size_t count = 24000;
  ASSERT_TRUE(WaitFor([&] {
    if (WavFrames(out_) < std::max<std::size_t>(48000 * 3, readAt + 4800)) return false;
    played = ReadWav(out_);
    readAt = played.left.size();
    const auto first = std::find_if(played.left.begin(), played.left.end(), [](float v) { return v != 0.0f; });
    if (first == played.left.end()) return false;
    start = static_cast<std::size_t>(first - played.left.begin());
    from = SteadyToneAt(played.left, start + 4800, count, 1000.0);
    return from != std::string::npos;
  })) << "the tone never played steadily for half a second";
  EXPECT_GE(start, 140u * 512u);  // about 1.5 s of silence after every start
  // The DSP is bypassed by default: the tone of ring channels 0 and 1 as it was fed.
  const std::span<const float> left(played.left.data() + from, count), right(played.right.data() + from, count);
  const double level = std::pow(10.0, -12.0 / 20.0);
  EXPECT_NEAR(kelto::test::magnitudeAt(left, 1000.0, 48000.0), level, 0.02 * level);
  EXPECT_NEAR(kelto::test::magnitudeAt(right, 1000.0, 48000.0), level, 0.02 * level);

  EXPECT_EQ(client_.SetMute(true), 0);
  ASSERT_TRUE(WaitFor([&] { return client_.GetCurrentSettings().m_Mute; }));
  const std::size_t mutedFrom = WavFrames(out_) + 2048;
  ASSERT_TRUE(WaitFor([&] { return WavFrames(out_) >= mutedFrom + 9600; }));
  const Wav muted = ReadWav(out_);
  EXPECT_TRUE(std::all_of(muted.left.begin() + static_cast<std::ptrdiff_t>(mutedFrom), muted.left.end(),
                          [](float v) { return v == 0.0f; }));

  const std::string socket = KeltoLoopSocketPath();
  EXPECT_TRUE(std::filesystem::exists(socket));
  EXPECT_EQ(StopService(), 15);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_THROW(client_.GetCurrentSettings(), KeltoLoopRemoteError);
  // The setting outlives the process.
  const std::string text = ReadFile(CoreHarness::PreferencesFile());
  EXPECT_NE(text.find("Mute: true"), std::string::npos) << text;
}

// A second KeltoLoop of the same user and namespace (a hand start while the
// application restarts its own) ends at once with a status of its own and
// says why; the first keeps its socket and plays on at full level. One of
// another namespace is another run of the system and starts beside it.
TEST_F(ServiceProgram, ASecondServiceOfTheSameNamespaceEndsAndTheFirstPlaysOn) {
  StartBoth();
  ASSERT_TRUE(Serving());
  // The tone at full level, read from `mark` on; the frame it was found at.
  const double level = std::pow(10.0, -12.0 / 20.0);
  const auto steadyFrom = [&](std::size_t mark) {
    std::size_t from = std::string::npos, readAt = 0;
    Wav played;
    const bool found = WaitFor([&] {
      if (WavFrames(out_) < std::max<std::size_t>(mark + 24000, readAt + 4800)) return false;
      played = ReadWav(out_);
      readAt = played.left.size();
      from = SteadyToneAt(played.left, mark, 24000, 1000.0);
      return from != std::string::npos;
    });
    if (!found) return std::string::npos;
    const std::span<const float> left(played.left.data() + from, 24000), right(played.right.data() + from, 24000);
    EXPECT_NEAR(kelto::test::magnitudeAt(left, 1000.0, 48000.0), level, 0.02 * level);
    EXPECT_NEAR(kelto::test::magnitudeAt(right, 1000.0, 48000.0), level, 0.02 * level);
    return from;
  };
  ASSERT_NE(steadyFrom(0), std::string::npos) << "the first service never played the tone steadily";

  const std::string socket = KeltoLoopSocketPath();
  struct stat firstSocket {};
  ASSERT_EQ(::lstat(socket.c_str(), &firstSocket), 0);
  const std::string ownNamespace = kelto::host::ipcNamespace();
  // The other namespace's run has headphones of its own.
  const std::string otherOut = dir_.path() + "/other.wav", otherDevices = dir_.path() + "/other-devices.txt";
  std::ofstream(otherDevices) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert "
                                 "sink=wav:"
                              << otherOut << "\noutput \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n";
  struct Case {
    const char* what;
    std::string ipcNamespace;
    std::string devices;
    bool refused;
  } cases[] = {
      {"the same namespace", ownNamespace, devices_, true},
      {"another namespace", ownNamespace + "x", otherDevices, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir_.path() + "/second-" + c.ipcNamespace + ".log";
    EnvScope ns("KELTO_IPC_NAMESPACE", c.ipcNamespace.c_str());
    pid_t second = -1;
    {
      EnvScope devices("KELTO_SIM_AUDIO_DEVICES", c.devices.c_str());
      EnvScope simulated("KELTO_AUDIO_BACKEND", "sim");
      second = Spawn({service_}, log);
    }
    ASSERT_GT(second, 0);
    if (c.refused) {
      int status = 0;
      const bool ended = WaitFor([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 20.0);
      if (!ended) {
        Terminate(second);
        kelto::test::service::RemoveIpcObjectsOf(second);
        ADD_FAILURE() << "the second service kept running beside the first";
      } else {
        ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), kExitStatusAnotherKeltoLoop);
        const std::string said = ReadFile(log);
        EXPECT_NE(said.find("KeltoLoop:main: another KeltoLoop of this user is running (pid " +
                            std::to_string(servicePid_) + ")"),
                  std::string::npos)
            << said;
      }
    } else {
      KeltoLoopRemoteClient::Options options;
      options.socketPath = KeltoLoopSocketPath();
      KeltoLoopRemoteClient other(options);
      EXPECT_NE(options.socketPath, socket);
      EXPECT_TRUE(WaitFor([&] {
        try {
          return other.GetCurrentSettings().m_Device == "Built-in Output";
        } catch (const KeltoLoopRemoteError&) {
          return false;
        }
      })) << "the service of another namespace did not start: "
          << ReadFile(log);
    }

    // The first runs on, with its own socket, and plays steadily at full level.
    EXPECT_EQ(::waitpid(servicePid_, nullptr, WNOHANG), 0) << "the first service has ended";
    struct stat nowSocket {};
    EXPECT_EQ(::lstat(socket.c_str(), &nowSocket), 0);
    EXPECT_EQ(nowSocket.st_ino, firstSocket.st_ino) << "the first service's socket was replaced";
    EXPECT_NO_THROW(client_.GetCurrentSettings());
    EXPECT_NE(steadyFrom(WavFrames(out_)), std::string::npos) << "the first service no longer plays steadily";

    if (!c.refused) {
      EXPECT_EQ(Terminate(second), 15);
      kelto::test::service::RemoveIpcObjectsOf(second);
    }
  }
  EXPECT_EQ(StopService(), 15);
}

TEST_F(ServiceProgram, ProcessesThroughTheDspLibraryWhenItIsInstalled) {
  const std::string library = BuiltFile("../dsp/chain/library/libQuorAudioAPO.so");
  const std::string shell = BuiltFile("../shell/libQuorAudioShell.so");
  const std::string defaults = BuiltFile("../host/defaults/kelto-defaults");
  if (!std::filesystem::exists(library) || !std::filesystem::exists(shell) || !std::filesystem::exists(defaults))
    GTEST_SKIP() << "the DSP library, the shell library or kelto-defaults is not built";
  const std::string folder = kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk");
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(library, folder + "/libQuorAudioAPO.so");
  std::filesystem::create_symlink(shell, folder + "/libQuorAudioShell.so");
  // No installer preset here: unmute the effect (id 2) and switch the renderer on (id 2040).
  for (const char* parameter : {"Param2=0", "Param2040=1"}) {
    const std::string text(parameter);
    const std::string name = text.substr(0, text.find('=')), value = text.substr(text.find('=') + 1);
    const pid_t pid = Spawn({defaults, "write", "group.Kelto.Quor.Defaults",
                             "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", name, "-double", value},
                            dir_.path() + "/defaults.log");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  WritePreferences("", {}, /*bypass=*/false);

  StartBoth();
  ASSERT_TRUE(Serving());
  ASSERT_TRUE(WaitFor([&] { return WavFrames(out_) >= 48000 * 3; }));
  const Wav played = ReadWav(out_);
  const std::size_t from = played.left.size() - 24000;
  const std::span<const float> left(played.left.data() + from, 24000), right(played.right.data() + from, 24000);
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return std::isfinite(v); }));
  const double l = kelto::test::magnitudeAt(left, 1000.0, 48000.0);
  const double r = kelto::test::magnitudeAt(right, 1000.0, 48000.0);
  EXPECT_GT(l, 1e-3);
  EXPECT_GT(r, 1e-3);
  // Rendered, not the dry tone (which is the same on both sides).
  EXPECT_GT(kelto::test::compareBuffers(left, right).maxError, 1e-3);
  EXPECT_EQ(StopService(), 15);
}

}  // namespace
