// The remote-control servant over its real socket: setters queue and answer
// 0, the queued commands' rules, the queries, the default-device request, and
// the socket's life with the core object.
#include "KCKeltoLoopImpl.h"
#include "KCKeltoVirtualDevice.h"
#include "KCUtils.h"
#include "KeltoLoopRemoteClient.h"
#include "service_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace hal = kelto::host::hal;
using kelto::test::service::CoreHarness;
using kelto::test::service::LogCapture;
using kelto::test::service::WaitFor;

class Servant : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(CoreHarness::PreferencesFile());
    hal::resetSim();
    hal::SimAudioSystem::DeviceOptions builtIn;
    builtIn.transport = hal::kTransportBuiltIn;
    builtIn.dataSource = KCUtils::kJackHeadphones;
    builtIn.sampleRate = 44100.0;
    builtIn_ = hal::sim().addOutputDevice("Built-in Output", builtIn);
    hal::SimAudioSystem::DeviceOptions usb;
    usb.sampleRate = 96000.0;
    usb_ = hal::sim().addOutputDevice("USB DAC", usb);
    hal::SimAudioSystem::DeviceOptions virt;
    virt.outputChannels = 8;
    virt.transport = hal::kTransportVirtual;
    virtual_ = hal::sim().addOutputDevice(KCKeltoVirtualDevice::kDeviceName, virt);
    hal::sim().setDefaultOutputDevice(builtIn_);
  }
  void TearDown() override {
    harness_.reset();
    hal::resetSim();
  }
  void Start() {
    harness_ = std::make_unique<CoreHarness>();
    ASSERT_TRUE(harness_->core().Servant()->IsServing());
  }
  KCPreferences& prefs() { return harness_->prefs(); }
  int Restarts() { return harness_->playback().Snapshot().restarts; }

  hal::ObjectID builtIn_ = 0, usb_ = 0, virtual_ = 0;
  std::unique_ptr<CoreHarness> harness_;
  KeltoLoopRemoteClient client_;
};

TEST_F(Servant, SettersAnswerZeroAndTheirCommandsChangeTheSettings) {
  Start();
  ASSERT_EQ(prefs().GetActiveDevice(), "Built-in Output");  // the first start took the built-in output
  const int restarts = Restarts();

  EXPECT_EQ(client_.SetMute(true), 0);
  EXPECT_EQ(client_.SetBypassAPOProcessing(false), 0);
  EXPECT_EQ(client_.SetBufferSize(256), 0);
  harness_->Drain();
  KeltoVirtualDriverSettings settings = client_.GetCurrentSettings();
  EXPECT_EQ(settings, (KeltoVirtualDriverSettings{"Built-in Output", 256, true, false}));
  EXPECT_FALSE(prefs().m_BypassAPOProcessing.load());
  EXPECT_EQ(Restarts(), restarts + 1);

  EXPECT_EQ(client_.SetBufferSize(256), 0);  // unchanged: no restart
  harness_->Drain();
  EXPECT_EQ(Restarts(), restarts + 1);

  EXPECT_EQ(client_.SetBufferSize(0), 0);  // stored as it is; the engine falls back itself
  harness_->Drain();
  EXPECT_EQ(client_.GetCurrentSettings().m_BufferSize, 0);
  EXPECT_EQ(Restarts(), restarts + 2);
}

TEST_F(Servant, RenderDeviceRequests) {
  Start();
  LogCapture log;
  struct Case {
    const char* name;
    std::string active, chosen;
    int rate;
    bool restarts;
    const char* logged;
    int reply = 0;
  };
  const Case cases[] = {
      // The device in use: nothing at all.
      {"Built-in Output", "Built-in Output", "Built-in Output", 44100, false, nullptr},
      // The virtual device is refused.
      {KCKeltoVirtualDevice::kDeviceName, "Built-in Output", "Built-in Output", 44100, false,
       "KeltoLoop:SerializedSetRenderDevice: Setting Jk Headphone as Playback device, this will mute the audio, "
       "should not happen!!"},
      {"USB DAC", "USB DAC", "USB DAC", 96000, true, nullptr},
      // A device nobody has: refused at once, nothing stored, playback goes on.
      {"Nowhere", "USB DAC", "USB DAC", 96000, false,
       "KeltoLoop:SetRenderDevice: no output device is called \"Nowhere\", the device in use stays",
       KCKeltoLoopImpl::kRefused},
      // The empty name stands for the default output device, which is default
      // already: nothing to set, nothing to complain about.
      {"", "", "", 44100, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const int before = Restarts();
    EXPECT_EQ(client_.SetRenderDevice(c.name), c.reply);
    harness_->Drain();
    EXPECT_EQ(prefs().GetActiveDevice(), c.active);
    EXPECT_EQ(prefs().GetDevice(), c.chosen);
    EXPECT_EQ(prefs().m_SampleRate.load(), c.rate);
    EXPECT_EQ(Restarts(), before + (c.restarts ? 1 : 0));
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_FALSE(log.contains("could not set  device"));
  }
  // The mirror followed the last registered device (the default output).
  EXPECT_EQ(harness_->core().CurrentControls().physicalVolume,
            KCUtils::GetOutputControls(builtIn_, KCUtils::kVolumeControlClass));
  EXPECT_EQ(prefs().GetDeviceHistory(), (std::vector<std::string>{"Built-in Output", "USB DAC"}));
}

TEST_F(Servant, BufferSizesTheDeviceRefusesAreRefusedAndTheSizeStays) {
  Start();
  ASSERT_EQ(client_.SetBufferSize(256), 0);
  harness_->Drain();
  const int restarts = Restarts();
  // The simulated devices take 15 to 4096 frames.
  for (const std::uint16_t frames : {std::uint16_t{8192}, std::uint16_t{14}, std::uint16_t{65535}}) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(client_.SetBufferSize(frames), KCKeltoLoopImpl::kRefused);
    harness_->Drain();
    EXPECT_EQ(client_.GetCurrentSettings().m_BufferSize, 256);
    EXPECT_EQ(Restarts(), restarts);
  }
  // A size checked while the device took it, run after a switch to a device
  // that does not: the size in force stays.
  hal::SimAudioSystem::DeviceOptions small;
  small.bufferFrames = 64;
  const hal::ObjectID tiny = hal::sim().addOutputDevice("Tiny", small);
  hal::sim().defineProperty(tiny, {hal::kPropBufferFrameSizeRange, hal::kScopeGlobal, hal::kElementMain},
                            hal::ValueRange{16.0, 128.0}, false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  harness_->core().PushCommand([released] { released.wait(); });
  harness_->core().PushCommand([this] { prefs().SetDeviceName("Tiny", true); });
  EXPECT_EQ(client_.SetBufferSize(1024), 0);  // "Built-in Output" takes it
  release.set_value();
  harness_->Drain();
  EXPECT_EQ(client_.GetCurrentSettings().m_BufferSize, 256);
}

// Preferences that cannot be saved: a device or buffer size is not changed
// (the service would show it and lose it), the flags act but the answer says
// they will not be kept. Values equal to the stored ones write nothing and
// answer 0.
TEST_F(Servant, SettingsThatCannotBeSavedAreNotReportedAsKept) {
  struct Case {
    const char* what;
    std::function<void()> block, unblock;
  };
  const std::string folder = std::filesystem::path(CoreHarness::PreferencesFile()).parent_path();
  rlimit fileSize{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &fileSize), 0);
  const Case cases[] = {
      {"the folder is gone, a file in its place",
       [&] {
         std::filesystem::remove_all(folder);
         std::ofstream(folder) << "not a folder";
       },
       [&] {
         std::filesystem::remove(folder);
         std::filesystem::create_directories(folder);
       }},
      {"no file may grow (as on a full disk)",
       [&] {
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit tiny{1024, fileSize.rlim_max};
         ::setrlimit(RLIMIT_FSIZE, &tiny);
       },
       [&] { ::setrlimit(RLIMIT_FSIZE, &fileSize); }},
  };
  Start();
  ASSERT_EQ(client_.SetBufferSize(256), 0);
  harness_->Drain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const int restarts = Restarts();
    c.block();
    const std::int32_t size = client_.SetBufferSize(1024);
    const std::int32_t device = client_.SetRenderDevice("USB DAC");
    const std::int32_t bypass = client_.SetBypassAPOProcessing(!prefs().m_BypassAPOProcessing.load());
    const std::int32_t unchanged = client_.SetBufferSize(256);
    harness_->Drain();
    c.unblock();
    EXPECT_EQ(size, kKeltoLoopNotKept);
    EXPECT_EQ(device, kKeltoLoopNotKept);
    EXPECT_EQ(bypass, kKeltoLoopNotKept);
    EXPECT_EQ(unchanged, 0);
    EXPECT_EQ(client_.GetCurrentSettings(), (KeltoVirtualDriverSettings{"Built-in Output", 256, false, false}));
    EXPECT_EQ(Restarts(), restarts);
    EXPECT_TRUE(log.contains("KeltoLoop:SetBufferSize: the preferences")) << "the cause is logged";
  }
  // Once they can be saved again, changes are taken and kept.
  EXPECT_EQ(client_.SetBufferSize(1024), 0);
  harness_->Drain();
  EXPECT_EQ(client_.GetCurrentSettings().m_BufferSize, 1024);
}

TEST_F(Servant, RepeatedSettersWhileTheirChangeWaitsAreMerged) {
  Start();
  const int restarts = Restarts();
  // Hold the command thread so that every call lands while the first change waits.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  harness_->core().PushCommand([released] { released.wait(); });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(client_.SetBufferSize(static_cast<std::uint16_t>(i % 2 == 0 ? 128 : 256)), 0);
    ASSERT_EQ(client_.SetMute(i % 2 == 0), 0);
    ASSERT_EQ(client_.SetRenderDevice(i % 2 == 0 ? "USB DAC" : "Built-in Output"), 0);
  }
  EXPECT_LE(harness_->core().PendingCommands(), 4u);
  release.set_value();
  harness_->Drain();
  // The last value of each setting wins, with one restart per setting at most.
  EXPECT_EQ(client_.GetCurrentSettings(), (KeltoVirtualDriverSettings{"Built-in Output", 256, false, false}));
  EXPECT_LE(Restarts(), restarts + 1);
}

TEST_F(Servant, RecordToFileIsStoredOnceButAskedOfThePlaybackEachTime) {
  Start();
  EXPECT_EQ(client_.SetRecordToFile(true), 0);
  harness_->Drain();
  ASSERT_TRUE(std::filesystem::remove(CoreHarness::PreferencesFile()));
  EXPECT_EQ(client_.SetRecordToFile(true), 0);
  harness_->Drain();
  EXPECT_FALSE(std::filesystem::exists(CoreHarness::PreferencesFile()));  // nothing written again
  EXPECT_EQ(harness_->playback().Snapshot().recordRequests, (std::vector<bool>{true, true}));
  EXPECT_TRUE(client_.GetCurrentSettings().m_RecordToFile);
}

TEST_F(Servant, QueriesReadTheAudioSystemAndThePlayback) {
  Start();
  EXPECT_EQ(client_.GetListOfRenderDevices(), (std::vector<std::string>{"Built-in Output", "USB DAC"}));
  EXPECT_EQ(client_.GetDefaultDevice(), "Built-in Output");
  EXPECT_TRUE(client_.IsJackInserted());
  EXPECT_EQ(client_.ReadJack(), KeltoLoopJack::headphones);
  hal::sim().changeProperty(builtIn_, {hal::kPropDataSource, hal::kScopeOutput, hal::kElementMain},
                            KCUtils::kJackInternalSpeakers);
  EXPECT_FALSE(client_.IsJackInserted());
  EXPECT_EQ(client_.ReadJack(), KeltoLoopJack::other);
  EXPECT_FALSE(client_.IsPlaybackStarted());
  hal::sim().changeProperty(virtual_, {hal::kPropDeviceIsRunningSomewhere, hal::kScopeGlobal, hal::kElementMain},
                            std::uint32_t{1});
  EXPECT_TRUE(client_.IsPlaybackStarted());
  EXPECT_EQ(client_.GetAudioCycleCPUUsage(), 37);
}

// A device without a jack to read, or one that is gone, answers that the jack
// cannot be read: not headphones, and not another output either.
TEST_F(Servant, JackQueryFollowsTheStoredDevice) {
  Start();
  client_.SetRenderDevice("");  // no device: the default output device is asked
  harness_->Drain();
  EXPECT_TRUE(client_.IsJackInserted());
  client_.SetRenderDevice("USB DAC");  // no data source
  harness_->Drain();
  EXPECT_FALSE(client_.IsJackInserted());
  EXPECT_EQ(client_.ReadJack(), KeltoLoopJack::unreadable);
  // A stored device that is gone (a name the servant itself would refuse).
  harness_->core().PushCommand([this] { prefs().SetDeviceName("Nowhere", true); });
  harness_->Drain();
  EXPECT_FALSE(client_.IsJackInserted());
  EXPECT_EQ(client_.ReadJack(), KeltoLoopJack::unreadable);
}

TEST_F(Servant, DefaultDeviceRequestAnswersTheReplacedDevice) {
  Start();
  EXPECT_EQ(client_.SetKeltoDefaultDevice(), "Built-in Output");
  EXPECT_EQ(KCUtils::GetDeviceID(""), virtual_);
  // Already the default: the first real output device is named.
  EXPECT_EQ(client_.SetKeltoDefaultDevice(), "Built-in Output");
  hal::sim().removeDevice(builtIn_);
  hal::sim().removeDevice(usb_);
  EXPECT_EQ(client_.SetKeltoDefaultDevice(), "");
}

TEST_F(Servant, QueriesAnswerWhileARestartRuns) {
  Start();
  harness_->playback().HoldRestarts(true);
  EXPECT_EQ(client_.SetBufferSize(128), 0);
  ASSERT_TRUE(WaitFor([&] { return harness_->playback().RestartWaiting(); }));
  EXPECT_EQ(client_.GetCurrentSettings().m_BufferSize, 128);
  EXPECT_EQ(client_.GetListOfRenderDevices().size(), 2u);
  harness_->playback().HoldRestarts(false);
  harness_->Drain();
}

TEST_F(Servant, SocketIsTakenOverAtStartAndRemovedAtTheEnd) {
  const std::string socket = KeltoLoopSocketPath();
  std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
  std::ofstream(socket) << "left by a crashed run";
  Start();
  EXPECT_EQ(client_.GetDefaultDevice(), "Built-in Output");
  harness_->Stop();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_THROW(client_.GetDefaultDevice(), KeltoLoopRemoteError);
}

}  // namespace
