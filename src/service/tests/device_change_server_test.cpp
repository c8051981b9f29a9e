/*
 * Checks which audio changes the device-change notification server passes to its client, using the
 * simulated audio system. Each test builds a built-in speakers device, a USB device with only
 * per-channel volume scalars, and an eight-channel device named "Jk Headphones", which the
 * expected events treat as the virtual device. A test then starts a server for one render device,
 * changes properties through the simulator, and compares the lines the recording client wrote.
 * Queued notifications are delivered only when flushNotifications runs. Listener counts on the
 * devices, their chosen controls and the system object show what the server attaches, swaps and
 * removes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KCAudioDeviceChangeNotificationServer.h"
#include "KCUtils.h"
#include "audio_hal.h"
#include "testsupport.h"

namespace hal = kelto::host::hal;
using hal::ObjectID;
using hal::sim;

namespace {

// Records every callback as one line of text.
class RecordingClient : public I_AudioDevChangeNotificationClient {
 public:
  // Returns a copy taken under the lock, so the test reads a fixed snapshot while callbacks on
  // notification threads may still append.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    events_.clear();
  }
  // Holds until any callback runs on the thread that built this client. Add sets the flag, and
  // nothing clears it.
  bool AllOnOtherThreads() {
    std::lock_guard<std::mutex> l(m_);
    return !onCallerThread_;
  }
  // Optional hook that runs after the jack line is recorded. It lets a test call back into the
  // server from inside a callback.
  std::function<void(unsigned int)> onJack;

  void OnSampleRateChanged(int rate) override { Add("rate " + std::to_string(rate)); }
  void OnSampleRateChangedOfKeltoVirtualDevice(int rate) override { Add("vrate " + std::to_string(rate)); }
  void OnDefaultDeviceChanged(unsigned int id) override { Add("default " + std::to_string(id)); }
  void OnJackChanged(unsigned int jack) override {
    Add("jack " + std::to_string(jack));
    if (onJack) onJack(jack);
  }
  void OnPlaybackStatusChanged(bool playing) override { Add(std::string("playing ") + (playing ? "1" : "0")); }
  void OnVolumeChangedOfVirtualDevice(float v) override { Add("vvol " + Num(v)); }
  void OnVolumeChangedOfPhysicalDevice(unsigned int id, float v) override {
    Add("pvol " + std::to_string(id) + " " + Num(v));
  }
  void OnMuteChangedOfVirtualDevice(unsigned int m) override { Add("vmute " + std::to_string(m)); }
  void OnMuteChangedOfPhysicalDevice(unsigned int id, unsigned int m) override {
    Add("pmute " + std::to_string(id) + " " + std::to_string(m));
  }
  void OnDeviceListChanged() override { Add("list"); }
  void OnDeviceDied() override { Add("died"); }

  // Captured when the client is constructed. For the fixture's client, this is the test thread.
  std::thread::id callerThread = std::this_thread::get_id();

 private:
  // Records a level as whole hundredths rounded to nearest: 0.3f gives 30.00..+0.5, which
  // truncates to 30. Rounding keeps a value stored just below a hundredth, such as 0.7f, from
  // reading 69.
  static std::string Num(float v) { return std::to_string(static_cast<int>(v * 100.0f + 0.5f)); }
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(m_);
    // Any one callback on the constructing thread is enough to make AllOnOtherThreads false.
    if (std::this_thread::get_id() == callerThread) onCallerThread_ = true;
    events_.push_back(std::move(e));
  }
  std::mutex m_;
  std::vector<std::string> events_;
  bool onCallerThread_ = false;
};

class DeviceChangeServer : public ::testing::Test {
 protected:
  // Speakers report the internal-speakers jack, so a later change to the headphone jack is a real
  // change. Speakers start as the default output.
  void SetUp() override {
    hal::resetSim();
    hal::SimAudioSystem::DeviceOptions speakers;
    speakers.transport = hal::kTransportBuiltIn;
    speakers.dataSource = KCUtils::kJackInternalSpeakers;
    speakers_ = sim().addOutputDevice("Speakers", speakers);
    hal::SimAudioSystem::DeviceOptions usb;
    usb.mainVolumeScalar = false;
    usb.channelVolumeScalars = true;
    usb_ = sim().addOutputDevice("USB", usb);
    hal::SimAudioSystem::DeviceOptions virt;
    virt.outputChannels = 8;
    virt_ = sim().addOutputDevice("Jk Headphones", virt);
    sim().setDefaultOutputDevice(speakers_);
    sim().flushNotifications();  // nothing of the set-up reaches the server
  }
  void TearDown() override {
    // The server is destroyed first, so it takes its listeners off simulated objects that still
    // exist. Only then does resetSim clear the simulator.
    server_.reset();
    hal::resetSim();
  }

  // forwardDefault decides whether default-output changes reach the client.
  void Start(const std::string& device, bool forwardDefault = true) {
    server_ = std::make_unique<KCAudioDevChangeNotificationServer>(device, &client_, forwardDefault);
  }
  // Flushes the queued notifications and then snapshots every event the client has recorded since
  // its last Clear.
  std::vector<std::string> Settle() {
    sim().flushNotifications();
    return client_.Events();
  }
  // at() throws when the device has fewer controls than index + 1. The test then fails instead of
  // reading past the list.
  static std::uint32_t Control(ObjectID device, std::uint32_t cls, std::size_t index = 0) {
    return KCUtils::GetOutputControls(device, cls).at(index);
  }
  // Adds the listeners on the device itself to those on every volume and mute control
  // GetOutputControls picks for it. A zero therefore means nothing of the server is left on that
  // device.
  std::size_t ListenersOn(ObjectID device) {
    std::size_t n = sim().totalListenerCount(device);
    for (std::uint32_t cls : {KCUtils::kVolumeControlClass, KCUtils::kMuteControlClass})
      for (std::uint32_t c : KCUtils::GetOutputControls(device, cls)) n += sim().totalListenerCount(c);
    return n;
  }

  ObjectID speakers_ = 0, usb_ = 0, virt_ = 0;
  RecordingClient client_;
  std::unique_ptr<KCAudioDevChangeNotificationServer> server_;
};

// Global-scope, element-0 addresses of the nominal rate, a level control's scalar and a boolean
// control's value.
const hal::PropertyAddress kRate{hal::kPropNominalSampleRate, hal::kScopeGlobal, 0};
const hal::PropertyAddress kLevel{hal::kPropLevelScalarValue, hal::kScopeGlobal, 0};
const hal::PropertyAddress kBool{hal::kPropBooleanValue, hal::kScopeGlobal, 0};

}  // namespace

// Each case makes exactly one change and expects exactly one line, or none. The rate is printed as
// an integer, and the jack code is passed through as its plain decimal value.
TEST_F(DeviceChangeServer, ForwardsEachWatchedChangeReadOut) {
  Start("Speakers");
  const std::uint32_t pVol = Control(speakers_, KCUtils::kVolumeControlClass);
  const std::uint32_t pMute = Control(speakers_, KCUtils::kMuteControlClass);
  const std::uint32_t vVol = Control(virt_, KCUtils::kVolumeControlClass);
  const std::uint32_t vMute = Control(virt_, KCUtils::kMuteControlClass);
  struct Case {
    std::function<void()> change;
    std::string expected;
  } cases[] = {
      {[&] { hal::setProperty(speakers_, kRate, 44100.0); }, "rate 44100"},
      {[&] { hal::setProperty(virt_, kRate, 96000.0); }, "vrate 96000"},
      {[&] { hal::setProperty(pVol, kLevel, 0.3f); }, "pvol " + std::to_string(pVol) + " 30"},
      {[&] { hal::setProperty(vVol, kLevel, 0.7f); }, "vvol 70"},
      {[&] { hal::setProperty(pMute, kBool, 1u); }, "pmute " + std::to_string(pMute) + " 1"},
      {[&] { hal::setProperty(vMute, kBool, 1u); }, "vmute 1"},
      {[&] { sim().changeProperty(speakers_, {hal::kPropDataSource, hal::kScopeOutput, 0}, KCUtils::kJackHeadphones); },
       "jack 1751412846"},
      {[&] { sim().changeProperty(virt_, {hal::kPropDeviceIsRunningSomewhere, hal::kScopeGlobal, 0}, 1u); },
       "playing 1"},
      {[&] { sim().setDefaultOutputDevice(usb_); }, "default " + std::to_string(usb_)},
      {[&] { sim().addInputDevice("Mic", 1); }, "list"},
      {[&] { sim().setDeviceAlive(speakers_, false); }, "died"},
      // Not watched: the jack and the volume of a device that is not the render device.
      {[&] { hal::setProperty(Control(usb_, KCUtils::kVolumeControlClass), kLevel, 0.1f); }, ""},
  };
  for (const Case& c : cases) {
    // Clearing first means each case sees only the events its own change caused.
    client_.Clear();
    c.change();
    const std::vector<std::string> events = Settle();
    EXPECT_EQ(events, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected})
        << c.expected;
  }
  // Every callback across all cases arrived on a thread other than the test thread.
  EXPECT_TRUE(client_.AllOnOtherThreads());
}

// One notification lists the same address twice. The render device's volume and mute yield one
// event each. The virtual device's controls yield one event per listed address, reading the
// simulator's starting level of 50.
TEST_F(DeviceChangeServer, ARenderControlIsForwardedOncePerNotificationAVirtualOnePerAddress) {
  Start("Speakers");
  const std::uint32_t pVol = Control(speakers_, KCUtils::kVolumeControlClass);
  const std::uint32_t vVol = Control(virt_, KCUtils::kVolumeControlClass);
  const std::uint32_t pMute = Control(speakers_, KCUtils::kMuteControlClass);
  const std::uint32_t vMute = Control(virt_, KCUtils::kMuteControlClass);
  sim().notifyChanged(pVol, {kLevel, kLevel});
  EXPECT_EQ(Settle().size(), 1u);
  client_.Clear();
  sim().notifyChanged(vVol, {kLevel, kLevel});
  EXPECT_EQ(Settle(), (std::vector<std::string>{"vvol 50", "vvol 50"}));
  client_.Clear();
  sim().notifyChanged(pMute, {kBool, kBool});
  sim().notifyChanged(vMute, {kBool, kBool});
  // One render mute event plus two virtual mute events make three.
  EXPECT_EQ(Settle().size(), 3u);
}

// The jack reads 0, either through the stored value or through the failed read, and a zero jack
// never reaches the client.
TEST_F(DeviceChangeServer, AJackThatReadsZeroIsNotForwarded) {
  Start("Speakers");
  sim().changeProperty(speakers_, {hal::kPropDataSource, hal::kScopeOutput, 0}, 0u);
  sim().failNextGets(speakers_, {hal::kPropDataSource, hal::kScopeOutput, 0}, 1);
  sim().notifyChanged(speakers_, {{hal::kPropDataSource, hal::kScopeOutput, 0}});
  EXPECT_TRUE(Settle().empty());
}

// A failed registration returns -1. It strips the listeners from the render and virtual devices
// but keeps the two on the system object. The old id and name remain, and the first later
// successful registration attaches to the new device.
TEST_F(DeviceChangeServer, AnUnknownDeviceLeavesOnlyTheSystemListenersUntilALaterSuccess) {
  Start("Speakers");
  EXPECT_GT(ListenersOn(speakers_), 0u);
  EXPECT_EQ(server_->RegisterDeviceNotifications("Nowhere"), -1);
  EXPECT_EQ(ListenersOn(speakers_), 0u);
  EXPECT_EQ(ListenersOn(virt_), 0u);
  EXPECT_EQ(sim().totalListenerCount(hal::kSystemObject), 2u);  // device list, default output
  EXPECT_EQ(server_->CurrentDevices().renderDeviceId, speakers_);  // the old id stays
  EXPECT_EQ(server_->RenderDeviceName(), "Speakers");
  hal::setProperty(speakers_, kRate, 44100.0);
  EXPECT_TRUE(Settle().empty());

  EXPECT_EQ(server_->RegisterDeviceNotifications("USB"), 0);
  // USB has no main volume scalar, so its render volume controls are the per-channel ones
  // GetOutputControls picks.
  EXPECT_EQ(server_->CurrentDevices().renderVolumeControls, KCUtils::GetOutputControls(usb_, KCUtils::kVolumeControlClass));
  hal::setProperty(usb_, kRate, 44100.0);
  hal::setProperty(speakers_, kRate, 48000.0);  // no longer watched
  EXPECT_EQ(Settle(), (std::vector<std::string>{"rate 44100"}));
  EXPECT_EQ(ListenersOn(speakers_), 0u);
}

TEST_F(DeviceChangeServer, TheDefaultOutputIsForwardedOnlyWhenAsked) {
  Start("Speakers", false);
  sim().setDefaultOutputDevice(usb_);
  EXPECT_TRUE(Settle().empty());
}

// Three repeated registrations leave every listener count and both virtual control lists as they
// were. A default change afterwards still arrives exactly once.
TEST_F(DeviceChangeServer, ReRegisteringTheSameDeviceKeepsOneListenerEachAndTheVirtualLists) {
  Start("Speakers");
  const auto before = server_->CurrentDevices();
  const std::size_t onSpeakers = ListenersOn(speakers_), onVirtual = ListenersOn(virt_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server_->RegisterDeviceNotifications("Speakers"), 0);
  EXPECT_EQ(ListenersOn(speakers_), onSpeakers);
  EXPECT_EQ(ListenersOn(virt_), onVirtual);
  EXPECT_EQ(sim().totalListenerCount(hal::kSystemObject), 2u);
  EXPECT_EQ(server_->CurrentDevices().virtualVolumeControls, before.virtualVolumeControls);
  EXPECT_EQ(server_->CurrentDevices().virtualMuteControls, before.virtualMuteControls);
  sim().setDefaultOutputDevice(usb_);
  EXPECT_EQ(Settle(), (std::vector<std::string>{"default " + std::to_string(usb_)}));
}

// Removing the render device yields "died" before "list", in that order.
TEST_F(DeviceChangeServer, ARemovedRenderDeviceDiesAndTheListChanges) {
  Start("USB");
  sim().removeDevice(usb_);
  EXPECT_EQ(Settle(), (std::vector<std::string>{"died", "list"}));
}

// Settle returning and the later rate event show two things: a re-registration made inside the
// jack callback completes, and it leaves the listener count and forwarding as before.
TEST_F(DeviceChangeServer, TheClientMayReRegisterFromInsideACallback) {
  Start("Speakers");
  client_.onJack = [this](unsigned int) { server_->RegisterDeviceNotifications("Speakers"); };
  const std::size_t listeners = ListenersOn(speakers_);
  sim().changeProperty(speakers_, {hal::kPropDataSource, hal::kScopeOutput, 0}, KCUtils::kJackHeadphones);
  Settle();
  EXPECT_EQ(ListenersOn(speakers_), listeners);
  client_.Clear();
  hal::setProperty(speakers_, kRate, 44100.0);
  EXPECT_EQ(Settle(), (std::vector<std::string>{"rate 44100"}));
}

// Destruction removes all listeners, including the two on the system object. Changes made
// afterwards reach no client.
TEST_F(DeviceChangeServer, DestructionRemovesEveryListenerAndNothingIsForwardedAfter) {
  Start("Speakers");
  server_.reset();
  EXPECT_EQ(ListenersOn(speakers_), 0u);
  EXPECT_EQ(ListenersOn(virt_), 0u);
  EXPECT_EQ(sim().totalListenerCount(hal::kSystemObject), 0u);
  sim().setDefaultOutputDevice(usb_);
  hal::setProperty(speakers_, kRate, 44100.0);
  EXPECT_TRUE(Settle().empty());
}

// RegisterClient(nullptr) discards events. Registering another client sends later events to it
// alone, and the fixture's client gets nothing.
TEST_F(DeviceChangeServer, ChangesGoToTheClientInForceAndNowhereWithoutOne) {
  Start("Speakers");
  server_->RegisterClient(nullptr);
  hal::setProperty(speakers_, kRate, 44100.0);
  EXPECT_TRUE(Settle().empty());
  RecordingClient other;
  server_->RegisterClient(&other);
  hal::setProperty(speakers_, kRate, 48000.0);
  sim().flushNotifications();
  EXPECT_TRUE(client_.Events().empty());
  EXPECT_EQ(other.Events(), (std::vector<std::string>{"rate 48000"}));
  server_.reset();  // before `other` goes
}
