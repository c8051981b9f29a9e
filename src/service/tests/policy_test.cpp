// The core object's device, volume and mute policy on the simulated audio
// system: the replacement device when the chosen one goes, the way back to
// it, the volume mirror with its threshold, echo guard and re-check, the mute
// mirror, and the callbacks that act at once.
#include "KCKeltoLoopImpl.h"
#include "KCKeltoVirtualDevice.h"
#include "KCUtils.h"
#include "KeltoLoop.h"
#include "dispatch.h"
#include "notify.h"
#include "service_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <filesystem>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace hal = kelto::host::hal;
namespace dispatch = kelto::host::dispatch;
using kelto::test::service::CoreHarness;
using kelto::test::service::WritePreferences;

// The main-element output volume scalar, used to read and change every device's volume in these
// tests.
constexpr hal::PropertyAddress kMainVolume{hal::kPropVolumeScalar, hal::kScopeOutput, hal::kElementMain};
// The main-element output mute flag, read and changed as a 32-bit integer.
constexpr hal::PropertyAddress kMainMute{hal::kPropMute, hal::kScopeOutput, hal::kElementMain};

// Each test starts from a simulated system with two devices: a built-in output on the headphone
// jack at volume 0.3, and the 8-channel virtual device at 1.0. The built-in output is the default
// output.
class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(CoreHarness::PreferencesFile());  // a first start unless a test writes one
    // The table-driven test calls SetUp again for each case, so every case starts from this same
    // pair of devices.
    hal::resetSim();
    hal::SimAudioSystem::DeviceOptions builtIn;
    builtIn.transport = hal::kTransportBuiltIn;
    builtIn.dataSource = KCUtils::kJackHeadphones;
    builtIn.volume = 0.3f;
    builtIn_ = hal::sim().addOutputDevice("Built-in Output", builtIn);
    hal::SimAudioSystem::DeviceOptions virt;
    virt.outputChannels = 8;
    virt.transport = hal::kTransportVirtual;
    virt.volume = 1.0f;
    virtual_ = hal::sim().addOutputDevice(KCKeltoVirtualDevice::kDeviceName, virt);
    // On a first start the core finds the built-in output as the default, which the tests check as
    // the device in use.
    hal::sim().setDefaultOutputDevice(builtIn_);
  }
  void TearDown() override {
    // The core is released before the simulated system is reset, so it stops while the devices it
    // watches still exist.
    harness_.reset();
    hal::resetSim();
  }
  // Default options except the volume, so the device has no built-in or virtual transport.
  hal::ObjectID AddUsb(const std::string& name, float volume = 0.5f) {
    hal::SimAudioSystem::DeviceOptions usb;
    usb.volume = volume;
    return hal::sim().addOutputDevice(name, usb);
  }
  // Starts the core and lets the start-up volume check settle: it runs within
  // the first millisecond of the core, which counts as an echo, so it is
  // looked at again after the re-check delay.
  void Start() {
    // The settled check drains the harness on every pass. It waits until the virtual volume is
    // within 0.005 of the largest physical control value.
    harness_ = std::make_unique<CoreHarness>(std::chrono::milliseconds(50));
    const auto settled = [this] {
      harness_->Drain();
      const float physical = KCUtils::GetMaxVolumeOfPhysicalDevice(harness_->core().CurrentControls().physicalVolume);
      return std::fabs(Volume(virtual_) - physical) <= 0.005f;
    };
    // The main queue runs for at most 30 seconds before the wait counts as timed out.
    ASSERT_NE(dispatch::runMainUntil(settled, std::chrono::seconds(30)), dispatch::RunResult::timedOut);
  }
  // Starts at -1, which no expected volume here equals, so a read that leaves it untouched fails
  // the checks. Mute starts at 9 for the same reason.
  static float Volume(hal::ObjectID device) {
    float v = -1.0f;
    hal::getFloat(device, kMainVolume, &v);
    return v;
  }
  static std::uint32_t Mute(hal::ObjectID device) {
    std::uint32_t m = 9;
    hal::getUInt32(device, kMainMute, &m);
    return m;
  }
  // The device in use, as the preferences hold it.
  std::string Active() { return harness_->prefs().GetActiveDevice(); }

  hal::ObjectID builtIn_ = 0, virtual_ = 0;
  std::unique_ptr<CoreHarness> harness_;
};

// The replacement is the newest history entry that is present, or the built-in output if none is.
// In the first case Old DAC, at the newest end, is absent, so Headset is taken even though
// Built-in Output is also present. The chosen device and the history stay untouched throughout.
TEST_F(Policy, MissingChosenDeviceIsReplacedAndComesBackWhenPluggedIn) {
  struct Case {
    const char* what;
    std::vector<std::string> history;
    std::vector<std::string> present;  // besides the built-in output
    std::string replacement;
  };
  const Case cases[] = {
      {"newest present history entry", {"Built-in Output", "Headset", "Old DAC"}, {"Headset"}, "Headset"},
      {"no history entry present", {"Gone One", "Gone Two"}, {}, "Built-in Output"},
      {"empty history", {}, {"Headset"}, "Built-in Output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const auto& name : c.present) AddUsb(name);
    // The chosen device, added last so its removal leaves only the case's devices and the built-in
    // output.
    const hal::ObjectID dac = AddUsb("USB DAC");
    WritePreferences("USB DAC", c.history);
    Start();
    ASSERT_EQ(Active(), "USB DAC");

    // Removing the chosen device restarts playback on the replacement, while the preferences still
    // name USB DAC as chosen.
    hal::sim().removeDevice(dac);
    harness_->Drain();
    EXPECT_EQ(Active(), c.replacement);
    EXPECT_EQ(harness_->prefs().GetDevice(), "USB DAC");
    EXPECT_EQ(harness_->prefs().GetDeviceHistory(), c.history);
    EXPECT_EQ(harness_->playback().Snapshot().activeAtRestart.back(), c.replacement);

    // A new device with the same name is a different object, yet the core returns to it, so the
    // chosen device is matched by name.
    AddUsb("USB DAC");
    harness_->Drain();
    EXPECT_EQ(Active(), "USB DAC");
    EXPECT_EQ(harness_->prefs().GetDeviceHistory(), c.history);
    // The next case calls SetUp again, so this case is torn down first.
    TearDown();
  }
}

// With false, the built-in output becomes only the device in use, and USB DAC stays chosen. Any
// later change in the device list makes the core switch back to the chosen device.
TEST_F(Policy, ChosenDeviceWinsEvenWhileTheDeviceInUseIsPresent) {
  AddUsb("USB DAC");
  WritePreferences("USB DAC", {"Built-in Output"});
  Start();
  // PushAndWait runs the call on the command thread and returns once it has finished.
  harness_->PushAndWait([this] { harness_->core().Servant()->SerializedSetRenderDevice("Built-in Output", false); });
  ASSERT_EQ(Active(), "Built-in Output");
  AddUsb("Unrelated");  // any device-list change
  harness_->Drain();
  EXPECT_EQ(Active(), "USB DAC");
}

// The start-up copy takes 0.3, and a physical change is copied onto the virtual device. Writing
// the virtual device must not send the value back to the physical one.
TEST_F(Policy, PhysicalVolumeIsMirroredOntoTheVirtualDeviceWithoutAnEcho) {
  Start();
  ASSERT_EQ(Active(), "Built-in Output");
  EXPECT_FLOAT_EQ(Volume(virtual_), 0.3f);  // taken over at start

  hal::sim().changeProperty(builtIn_, kMainVolume, 0.6f);
  harness_->Drain();
  EXPECT_FLOAT_EQ(Volume(virtual_), 0.6f);
  EXPECT_FLOAT_EQ(Volume(builtIn_), 0.6f);

  // 0.004 is within the threshold: nothing is written.
  hal::sim().changeProperty(builtIn_, kMainVolume, 0.604f);
  harness_->Drain();
  EXPECT_FLOAT_EQ(Volume(virtual_), 0.6f);
}

// Without a main scalar, each channel element has its own volume control, and the virtual device
// takes the largest. For example, 0.5 and 0.7 give 0.7.
TEST_F(Policy, ThePhysicalMaximumOfChannelControlsIsMirrored) {
  hal::SimAudioSystem::DeviceOptions perChannel;
  perChannel.mainVolumeScalar = false;
  perChannel.channelVolumeScalars = true;
  const hal::ObjectID dac = hal::sim().addOutputDevice("USB DAC", perChannel);
  WritePreferences("USB DAC", {});
  Start();
  // One volume control per channel element, two here.
  ASSERT_EQ(harness_->core().CurrentControls().physicalVolume.size(), 2u);
  hal::sim().changeProperty(dac, {hal::kPropVolumeScalar, hal::kScopeOutput, 1}, 0.5f);
  hal::sim().changeProperty(dac, {hal::kPropVolumeScalar, hal::kScopeOutput, 2}, 0.7f);
  harness_->Drain();
  EXPECT_FLOAT_EQ(Volume(virtual_), 0.7f);
}

// A change on the virtual device within the guard after the service wrote it is not copied at
// once. It is checked again later and then applied.
TEST_F(Policy, VirtualChangeSoonAfterTheServiceWroteItIsCheckedAgainLater) {
  Start();
  hal::sim().changeProperty(builtIn_, kMainVolume, 0.6f);  // the service writes the virtual volume
  harness_->Drain();
  ASSERT_FLOAT_EQ(Volume(virtual_), 0.6f);

  hal::sim().changeProperty(virtual_, kMainVolume, 0.2f);  // inside the 2 s guard
  harness_->Drain();
  // Right after the change, the physical device still holds the service's value.
  EXPECT_FLOAT_EQ(Volume(builtIn_), 0.6f);
  // The re-checks run on the main queue until the guard has passed.
  EXPECT_TRUE(dispatch::runMainUntil(
                  [&] {
                    harness_->Drain();
                    return Volume(builtIn_) == 0.2f;
                  },
                  std::chrono::seconds(10)) != dispatch::RunResult::timedOut);
  EXPECT_FLOAT_EQ(Volume(builtIn_), 0.2f);
  EXPECT_FLOAT_EQ(Volume(virtual_), 0.2f);
}

// The virtual mute reaches the physical device, and the physical mute reaches the virtual device.
TEST_F(Policy, MuteIsMirroredBothWays) {
  Start();
  hal::sim().changeProperty(virtual_, kMainMute, std::uint32_t{1});
  harness_->Drain();
  EXPECT_EQ(Mute(builtIn_), 1u);
  hal::sim().changeProperty(builtIn_, kMainMute, std::uint32_t{0});
  harness_->Drain();
  EXPECT_EQ(Mute(virtual_), 0u);
}

// The device is muted at 0.8 before the core starts. Switching to it copies both states to the
// virtual device and makes its volume controls the mirrored set.
TEST_F(Policy, NewRenderDeviceTakesItsMuteStateAndVolumeToTheVirtualDevice) {
  const hal::ObjectID dac = AddUsb("USB DAC", 0.8f);
  hal::sim().changeProperty(dac, kMainMute, std::uint32_t{1});
  Start();
  harness_->PushAndWait([this] { harness_->core().Servant()->SerializedSetRenderDevice("USB DAC", true); });
  // Drained after the switch, so the main-queue work it queued has run before the checks.
  harness_->Drain();
  EXPECT_EQ(Mute(virtual_), 1u);
  EXPECT_FLOAT_EQ(Volume(virtual_), 0.8f);
  EXPECT_EQ(harness_->core().CurrentControls().physicalVolume,
            KCUtils::GetOutputControls(dac, KCUtils::kVolumeControlClass));
}

// A data-source change on the device in use rebuilds the mirror. The control list stays equal, and
// the rebuilt mirror still copies volume changes.
TEST_F(Policy, JackChangeRebuildsTheMirrorForTheDeviceInUse) {
  Start();
  const auto before = harness_->core().CurrentControls();
  hal::sim().changeProperty(builtIn_, {hal::kPropDataSource, hal::kScopeOutput, hal::kElementMain},
                            KCUtils::kJackInternalSpeakers);
  harness_->Drain();
  EXPECT_EQ(harness_->core().CurrentControls().physicalVolume, before.physicalVolume);
  // The rebuilt mirror still follows the device.
  hal::sim().changeProperty(builtIn_, kMainVolume, 0.9f);
  harness_->Drain();
  EXPECT_FLOAT_EQ(Volume(virtual_), 0.9f);
}

// The sample-rate changes arrive as whole numbers, each device's in its own list. The count of
// emergency stops is only bounded below, because more than one may be recorded.
TEST_F(Policy, RateChangesAndADeadDeviceReachThePlaybackEngine) {
  Start();
  hal::sim().changeProperty(builtIn_, {hal::kPropNominalSampleRate, hal::kScopeGlobal, hal::kElementMain}, 44100.0);
  hal::sim().changeProperty(virtual_, {hal::kPropNominalSampleRate, hal::kScopeGlobal, hal::kElementMain}, 96000.0);
  hal::sim().setDeviceAlive(builtIn_, false);
  harness_->Drain();
  const auto record = harness_->playback().Snapshot();
  EXPECT_EQ(record.rateChanges, std::vector<int>{44100});
  EXPECT_EQ(record.virtualRateChanges, std::vector<int>{96000});
  EXPECT_GE(record.emergencyStops, 1);
}

// Earlier entries may come from the start, so only the last one is checked.
TEST_F(Policy, DefaultOutputChangeReachesThePlaybackEngine) {
  const hal::ObjectID dac = AddUsb("USB DAC");
  Start();
  hal::sim().setDefaultOutputDevice(dac);
  harness_->Drain();
  const auto changes = harness_->playback().Snapshot().defaultDeviceChanges;
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), dac);
}

// Needs a session bus, so the test is skipped when none is set. Each notification name maps to its
// latest user info, so a repeat overwrites rather than adds.
TEST_F(Policy, BroadcastsTellTheApplicationAtOnceEvenWhileTheCommandThreadIsBusy) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  namespace notify = kelto::host::notify;
  const hal::ObjectID dac = AddUsb("USB DAC");
  Start();
  std::map<std::string, notify::UserInfo> got;
  // Its address identifies the observers, so all four can be removed together at the end.
  const int owner = 0;
  for (const char* name : {KCUtils::kPlugWatchNotification, KCUtils::kDefaultDeviceNotification,
                           KCUtils::kAudioStatusNotification, KCUtils::kRenderDeviceNotification})
    notify::DistributedCenter::defaultCenter().addObserver(
        &owner, std::string(name), std::nullopt, [&got](const notify::Notification& n) { got[n.name] = n.userInfo; });

  // The command thread waits while the audio system changes.
  std::promise<void> release;
  // A shared future can be copied into the command lambda, while a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  // Blocks the command thread until the promise is set.
  harness_->core().PushCommand([released] { released.wait(); });
  hal::sim().changeProperty(builtIn_, {hal::kPropDataSource, hal::kScopeOutput, hal::kElementMain},
                            KCUtils::kJackInternalSpeakers);
  hal::sim().setDefaultOutputDevice(dac);
  hal::sim().changeProperty(virtual_, {hal::kPropDeviceIsRunningSomewhere, hal::kScopeGlobal, hal::kElementMain},
                            std::uint32_t{1});
  // Three notifications have to arrive while the command thread is blocked, so they cannot have
  // been sent from it.
  dispatch::runMainUntil([&] { return got.size() == 3; }, std::chrono::seconds(30));
  // Released before the assertion, so a failure never leaves the command thread waiting forever.
  release.set_value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[KCUtils::kPlugWatchNotification].intValue(KCUtils::kJackIdKey), 1769173099);
  ASSERT_NE(got[KCUtils::kDefaultDeviceNotification].stringValue(KCUtils::kNewDefaultDeviceKey), nullptr);
  EXPECT_EQ(*got[KCUtils::kDefaultDeviceNotification].stringValue(KCUtils::kNewDefaultDeviceKey), "USB DAC");
  EXPECT_EQ(got[KCUtils::kAudioStatusNotification].boolValue(KCUtils::kIsPlaybackStartedKey), true);

  // A new render device is announced from the command thread.
  harness_->PushAndWait([this] { harness_->core().Servant()->SerializedSetRenderDevice("USB DAC", true); });
  // The fourth name arrives only after the switch ran on the command thread.
  dispatch::runMainUntil([&] { return got.size() == 4; }, std::chrono::seconds(30));
  ASSERT_NE(got[KCUtils::kRenderDeviceNotification].stringValue(KCUtils::kNewRenderDeviceKey), nullptr);
  EXPECT_EQ(*got[KCUtils::kRenderDeviceNotification].stringValue(KCUtils::kNewRenderDeviceKey), "USB DAC");
  // Removed before the captured map goes out of scope, so the callback is not called after the
  // test has returned.
  notify::DistributedCenter::defaultCenter().removeObserver(&owner);
}

}  // namespace
