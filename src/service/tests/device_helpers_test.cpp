/*
 * Tests the device helper functions against the simulated audio system, with service log lines
 * captured in a test sink. Each test starts from a reset simulator and builds the devices it
 * needs. It checks a helper's return value and the log text the helper produced. Failing reads and
 * writes are injected one call at a time through failNextGets and failNextSets. Table-driven cases
 * reset the simulator per row, so device ids and defaults never carry over between rows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KCUtils.h"
#include "ServiceLog.h"
#include "audio_hal.h"
#include "dispatch.h"
#include "log_capture.h"
#include "notify.h"
#include "testsupport.h"

namespace hal = kelto::host::hal;
using hal::ObjectID;
using hal::sim;

namespace {

class DeviceHelpers : public ::testing::Test {
 protected:
  // Routes service log output into this fixture's LogLines, so tests can search for the messages
  // helpers write.
  void SetUp() override {
    hal::resetSim();
    kelto::service::SetServiceLogSink(&kelto::test::LogLines::prioritySink, &log);
  }
  void TearDown() override {
    // Detaching the sink first keeps later log calls from writing into the fixture after it is
    // gone.
    kelto::service::SetServiceLogSink(nullptr, nullptr);
    hal::resetSim();
  }

  // Devices default to USB transport, so they count as built-in only when a test asks for it.
  static ObjectID output(const std::string& name, std::uint32_t transport = hal::kTransportUSB) {
    hal::SimAudioSystem::DeviceOptions o;
    o.transport = transport;
    return sim().addOutputDevice(name, o);
  }

  // A device whose volume (or mute) controls report these elements
  // (nullopt: a control that cannot tell its channel).
  static ObjectID withControls(std::uint32_t controlClass, const std::vector<std::optional<std::uint32_t>>& elements,
                               std::vector<ObjectID>* controls) {
    // The simulator's own volume and mute controls are turned off, so the device holds only the
    // controls listed here. They are appended in order, which is what the index lists in the cases
    // refer to.
    hal::SimAudioSystem::DeviceOptions o;
    o.volumeControls = false;
    o.muteControl = false;
    const ObjectID dev = sim().addOutputDevice("Controlled", o);
    for (const auto& e : elements)
      controls->push_back(e ? sim().addControl(dev, controlClass, hal::kScopeOutput, *e)
                            : sim().addControlWithoutElement(dev, controlClass, hal::kScopeOutput));
    return dev;
  }

  // Reads 0 when the system property cannot be read, since v starts at 0 and the status is
  // ignored.
  static std::uint32_t systemValue(std::uint32_t selector) {
    std::uint32_t v = 0;
    hal::getUInt32(hal::kSystemObject, {selector, hal::kScopeGlobal, 0}, &v);
    return v;
  }

  kelto::test::LogLines log;
};

}  // namespace

// Lookup is exact and case-sensitive: "speakers" finds nothing. Input devices are ignored, and of
// two devices named "Dup" the one created first wins.
TEST_F(DeviceHelpers, GetDeviceIDFindsTheFirstOutputDeviceOfThatExactName) {
  const ObjectID mic = sim().addInputDevice("Mic", 2);
  const ObjectID speakers = output("Speakers");
  const ObjectID dup1 = output("Dup");
  output("Dup");
  const ObjectID virt = output("Jk Headphones");
  (void)mic;
  struct Case {
    std::string name;
    KCUtils::DeviceID expected;
  } cases[] = {{"Speakers", speakers}, {"Dup", dup1},           {"speakers", KCUtils::kNoDevice},
               {"Mic", KCUtils::kNoDevice}, {"Jk Headphones", virt}, {"Nowhere", KCUtils::kNoDevice}};
  for (const Case& c : cases) EXPECT_EQ(KCUtils::GetDeviceID(c.name), c.expected) << c.name;

  // The empty name is the default output device, whichever it is.
  EXPECT_EQ(KCUtils::GetDeviceID(""), KCUtils::kNoDevice);  // none yet
  sim().setDefaultOutputDevice(speakers);
  EXPECT_EQ(KCUtils::GetDeviceID(""), speakers);
  sim().setDefaultOutputDevice(virt);
  EXPECT_EQ(KCUtils::GetDeviceID(""), virt);
}

TEST_F(DeviceHelpers, GetDeviceNamesListsOutputDevicesButNotTheVirtualOne) {
  output("B");
  sim().addInputDevice("Mic", 1);
  output("Jk Headphones");
  output("A");
  std::vector<std::string> names{"kept"};
  // Names are appended after the entries already present. The input device and "Jk Headphones" are
  // left out, and creation order is kept.
  EXPECT_EQ(KCUtils::GetDeviceNames(names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "B", "A"}));
}

// With no devices at all, kNoDevice is returned. Otherwise the first built-in device in creation
// order wins, even one named "Broken".
TEST_F(DeviceHelpers, BuiltInOutputIsTheFirstBuiltInDeviceWithOutputChannels) {
  EXPECT_EQ(KCUtils::GetBuiltInOutputDeviceId(), KCUtils::kNoDevice);
  output("USB");
  const ObjectID broken = output("Broken built-in", hal::kTransportBuiltIn);
  const ObjectID first = output("Built-in Output", hal::kTransportBuiltIn);
  output("Second built-in", hal::kTransportBuiltIn);
  EXPECT_EQ(KCUtils::GetBuiltInOutputDeviceId(), broken);
  // A device whose transport cannot be read is skipped with a log line.
  sim().failNextGets(broken, {hal::kPropTransportType, hal::kScopeGlobal, 0}, 1);
  EXPECT_EQ(KCUtils::GetBuiltInOutputDeviceId(), first);
  EXPECT_TRUE(log.contains("Unable to get transport property of device. GetBuiltInOutputDeviceId"));
}

// The six channels from the options plus the added two-channel stream give 8. Input channels are
// not counted.
TEST_F(DeviceHelpers, OutputChannelCountSumsTheOutputBuffers) {
  hal::SimAudioSystem::DeviceOptions o;
  o.outputChannels = 6;
  o.inputChannels = 4;
  const ObjectID dev = sim().addOutputDevice("Surround", o);
  sim().addStream(dev, 0, 2);
  EXPECT_EQ(KCUtils::GetDeviceOutputChannelCount(dev), 8u);
  EXPECT_EQ(KCUtils::GetDeviceOutputChannelCount(sim().addInputDevice("Mic", 2)), 0u);
  // An unknown device gives 0 and a log line about the size query.
  EXPECT_EQ(KCUtils::GetDeviceOutputChannelCount(KCUtils::kNoDevice), 0u);
  EXPECT_TRUE(log.contains("Failed to get device Output channels property size. GetDeviceOutputChannelCount"));
}

// Only a float64 rate counts, and it is truncated: 48000.9 gives 48000. A float32 value, 1e12 and
// NaN all give 0.
TEST_F(DeviceHelpers, SampleRateIsTheNominalRateTruncatedOrZero) {
  const ObjectID dev = output("Speakers");
  const hal::PropertyAddress rate{hal::kPropNominalSampleRate, hal::kScopeGlobal, 0};
  struct Case {
    hal::PropertyValue stored;
    int expected;
  } cases[] = {{44100.0, 44100}, {48000.9, 48000}, {96000.0f, 0 /* not a float64 */}, {1e12, 0}, {std::nan(""), 0}};
  for (const Case& c : cases) {
    // Redefining the property each row replaces the previous row's value.
    sim().defineProperty(dev, rate, c.stored, true);
    EXPECT_EQ(KCUtils::GetSampleRate(dev), c.expected);
  }
  sim().defineProperty(dev, rate, 48000.0, true);
  EXPECT_EQ(KCUtils::GetSampleRate(std::string("Speakers")), 48000);
  EXPECT_EQ(KCUtils::GetSampleRate(std::string("Nowhere")), 0);
  EXPECT_EQ(KCUtils::GetSampleRate(KCUtils::kNoDevice), 0);

  EXPECT_EQ(KCUtils::SetSampleRate(dev, 44100), 0);
  EXPECT_EQ(KCUtils::GetSampleRate(dev), 44100);
  // A rate the device does not offer returns badValue and leaves the rate as it was.
  EXPECT_EQ(KCUtils::SetSampleRate(dev, 12345), static_cast<int>(hal::Status::badValue));  // not offered
  EXPECT_EQ(KCUtils::GetSampleRate(dev), 44100);
}

TEST_F(DeviceHelpers, AlertDeviceIsSetByNameAndUnknownNamesAreRefused) {
  const ObjectID speakers = output("Speakers");
  // An empty or unknown name is refused with kNope. The system property stays 0, as nothing was
  // written.
  EXPECT_EQ(KCUtils::SelectDeviceAsDefaultSystemOutputDevice(""), KCUtils::kNope);
  EXPECT_EQ(KCUtils::SelectDeviceAsDefaultSystemOutputDevice("Nowhere"), KCUtils::kNope);
  EXPECT_EQ(KCUtils::kNope, 0x6E6F7065);
  EXPECT_EQ(systemValue(hal::kPropDefaultSystemOutputDevice), 0u);
  EXPECT_EQ(KCUtils::SelectDeviceAsDefaultSystemOutputDevice("Speakers"), 0);
  EXPECT_EQ(systemValue(hal::kPropDefaultSystemOutputDevice), speakers);

  const ObjectID usb = output("USB");
  // With the one write failing, the helper returns the simulator's status, logs, and the default
  // does not become USB.
  sim().failNextSets(hal::kSystemObject, {hal::kPropDefaultSystemOutputDevice, hal::kScopeGlobal, 0}, 1);
  EXPECT_EQ(KCUtils::SelectDeviceAsDefaultSystemOutputDevice("USB"), static_cast<int>(hal::Status::badValue));
  EXPECT_TRUE(log.contains("SelectDeviceAsDefaultSystemOutputDevice: Unable to set USB device as default"));
  EXPECT_NE(systemValue(hal::kPropDefaultSystemOutputDevice), usb);
}

// replaced starts as "stale" in every row to show the helper always overwrites it. It receives the
// name of the default it displaced. When the virtual device was already the default, it receives
// the first other output device, and it is empty when there is none. Without a virtual device the
// call fails with kNope and the default stays on Speakers.
TEST_F(DeviceHelpers, SelectingTheVirtualDeviceReportsWhatItReplaced) {
  struct Case {
    const char* what;
    bool speakers, usb, virt;
    const char* defaultName;  // nullptr: no default
    const char* replaced;
    bool virtualIsDefaultAfter;
    int status;
  } cases[] = {
      {"a real device is the default", true, true, true, "USB", "USB", true, 0},
      {"no default output at all", true, false, true, nullptr, "", true, 0},
      {"virtual already default: first other device", true, true, true, "Jk Headphones", "Speakers", true, 0},
      {"virtual already default, no other device", false, false, true, "Jk Headphones", "", true, 0},
      // Nothing replaced: a failure and no name, the default stays.
      {"no virtual device", true, false, false, "Speakers", "", false, KCUtils::kNope},
  };
  for (const Case& c : cases) {
    hal::resetSim();
    std::map<std::string, ObjectID> ids;
    if (c.speakers) ids["Speakers"] = output("Speakers");
    if (c.usb) ids["USB"] = output("USB");
    if (c.virt) ids["Jk Headphones"] = output("Jk Headphones");
    if (c.defaultName) sim().setDefaultOutputDevice(ids[c.defaultName]);
    std::string replaced = "stale";
    EXPECT_EQ(KCUtils::SelectKeltoVirtualAsDefaulDevice(replaced), c.status) << c.what;
    EXPECT_EQ(replaced, c.replaced) << c.what;
    if (!c.virt) {
      EXPECT_EQ(KCUtils::GetDeviceID(""), ids["Speakers"]) << c.what;
    }
    // Holds only when the virtual device exists and is the default, so a row without it expects
    // false.
    EXPECT_EQ(KCUtils::GetDeviceID("") == ids["Jk Headphones"] && c.virt, c.virtualIsDefaultAfter) << c.what;
  }
  EXPECT_TRUE(log.contains("KeltoLoop:SelectKeltoVirtualAsDefaulDevice Please Open the Ambisonics GUI"));

  // When setting the default fails, the displaced name is still reported and the status is
  // badValue.
  hal::resetSim();
  sim().setDefaultOutputDevice(output("Speakers"));
  output("Jk Headphones");
  sim().failNextSets(hal::kSystemObject, {hal::kPropDefaultOutputDevice, hal::kScopeGlobal, 0}, 1);
  std::string replaced;
  EXPECT_EQ(KCUtils::SelectKeltoVirtualAsDefaulDevice(replaced), static_cast<int>(hal::Status::badValue));
  EXPECT_EQ(replaced, "Speakers");
}

// The jack code comes back unchanged. The two known codes each log one line with the code in
// decimal, and any other code logs nothing.
TEST_F(DeviceHelpers, JackCodesPassThroughAndOnlyKnownOnesAreLogged) {
  hal::SimAudioSystem::DeviceOptions o;
  o.dataSource = KCUtils::kJackHeadphones;
  const KCUtils::DeviceID dev = sim().addOutputDevice("Speakers", o);
  struct Case {
    std::uint32_t code;
    const char* logged;
  } cases[] = {{KCUtils::kJackHeadphones, "Headphone inserted in Headphone Jack, jackId = 1751412846"},
               {KCUtils::kJackInternalSpeakers, "now Internal speakers are in use, jackId = 1769173099"},
               {hal::fourCC("line"), nullptr}};
  for (const Case& c : cases) {
    sim().changeProperty(dev, {hal::kPropDataSource, hal::kScopeOutput, 0}, c.code);
    // Cleared after the change, so only lines written by GetCurrentJackId are counted.
    log.clear();
    EXPECT_EQ(KCUtils::GetCurrentJackId(dev), c.code);
    EXPECT_EQ(log.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
  }
  const KCUtils::DeviceID noJack = output("USB");
  // A device without a data source reads 0 and logs the error.
  EXPECT_EQ(KCUtils::GetCurrentJackId(noJack), 0u);
  EXPECT_TRUE(log.contains("Couldn't get current Jack, error = "));
}

// The playback status follows the running-somewhere property: 0 at first and 1 once set. A failed
// read gives 0 with a log line.
TEST_F(DeviceHelpers, PlaybackStatusIsTheRunningSomewhereValue) {
  const KCUtils::DeviceID dev = output("Jk Headphones");
  EXPECT_EQ(KCUtils::GetPlaybackStatus(dev), 0u);
  sim().changeProperty(dev, {hal::kPropDeviceIsRunningSomewhere, hal::kScopeGlobal, 0}, 1u);
  EXPECT_EQ(KCUtils::GetPlaybackStatus(dev), 1u);
  EXPECT_TRUE(log.contains("GetPlaybackStatus: Audio is being played, deviceIsRunningSomewhere = 1"));
  const KCUtils::DeviceID none = KCUtils::kNoDevice;
  EXPECT_EQ(KCUtils::GetPlaybackStatus(none), 0u);
  EXPECT_TRUE(log.contains("Couldn't get current audio running somewhere status"));
}

// The choice works like this. A control for element 0 is returned alone. Otherwise, channel-1 and
// channel-2 controls are returned in that order. Otherwise the first two controls are returned.
// When only one control exists, that one is returned. A later duplicate for a channel replaces the
// earlier one. A control without an element stops the search, and the first two are returned.
TEST_F(DeviceHelpers, OutputControlsPreferTheMasterThenChannelsOneAndTwoThenTheFirstTwo) {
  using E = std::optional<std::uint32_t>;
  struct Case {
    const char* what;
    std::vector<E> elements;
    std::vector<std::size_t> expected;  // indices into the created controls
  } cases[] = {
      {"master only", {E(0)}, {0}},
      {"master among channels", {E(1), E(0), E(2)}, {1}},
      {"per channel without master", {E(2), E(1)}, {1, 0}},
      {"no channel 0, 1 or 2", {E(3), E(4), E(5)}, {0, 1}},
      {"one channel-1 control", {E(1)}, {0}},
      {"one control of another channel", {E(5)}, {0}},
      {"two channel-1 controls: the last", {E(1), E(1)}, {1}},
      {"a control that cannot tell its channel stops the search", {std::nullopt, E(0)}, {0, 1}},
      {"no controls", {}, {}},
  };
  for (const Case& c : cases) {
    hal::resetSim();
    std::vector<ObjectID> controls;
    const ObjectID dev = withControls(KCUtils::kVolumeControlClass, c.elements, &controls);
    // A mute control on element 0 would win if classes were mixed; its absence from every expected
    // list shows filtering by class.
    sim().addControl(dev, KCUtils::kMuteControlClass, hal::kScopeOutput, 0);  // another class: never listed
    KCUtils::ControlList expected;
    for (std::size_t i : c.expected) expected.push_back(controls[i]);
    EXPECT_EQ(KCUtils::GetOutputControls(dev, KCUtils::kVolumeControlClass), expected) << c.what;
  }
  EXPECT_TRUE(log.contains("GetOutputControls: Volume/Mute syncing will not work"));
  EXPECT_TRUE(log.contains("GetChannelControl: The control does not support retrieving channel."));
  EXPECT_TRUE(KCUtils::GetOutputControls(KCUtils::kNoDevice, KCUtils::kVolumeControlClass).empty());
  const std::uint32_t ids[] = {1, 2};
  // A null array or a zero count gives 0 instead of an id.
  EXPECT_EQ(KCUtils::GetChannelControl(nullptr, 2, 0), 0u);
  EXPECT_EQ(KCUtils::GetChannelControl(ids, 0, 0), 0u);
}

// Physical reads take the largest volume and treat any muted control as muted. Virtual reads take
// the last control's value. With volumes 0.6 and 0.5, physical would read 0.6 and virtual reads
// 0.5. Every setter writes all controls in the list.
TEST_F(DeviceHelpers, ControlListsReadAndWriteEveryControl) {
  std::vector<ObjectID> vol, mute;
  const ObjectID dev = withControls(KCUtils::kVolumeControlClass, {1, 2}, &vol);
  mute.push_back(sim().addControl(dev, KCUtils::kMuteControlClass, hal::kScopeOutput, 1));
  mute.push_back(sim().addControl(dev, KCUtils::kMuteControlClass, hal::kScopeOutput, 2));
  const KCUtils::ControlList v(vol.begin(), vol.end()), m(mute.begin(), mute.end()), none;

  KCUtils::SetVolume(vol[0], 0.25f);
  KCUtils::SetVolume(vol[1], 0.75f);
  EXPECT_EQ(KCUtils::GetMaxVolumeOfPhysicalDevice(v), 0.75f);
  EXPECT_EQ(KCUtils::GetVolumeOfKeltoVirtualDevice(v), 0.75f);
  KCUtils::SetVolume(vol[1], 0.5f);
  KCUtils::SetVolume(vol[0], 0.6f);
  EXPECT_EQ(KCUtils::GetVolumeOfKeltoVirtualDevice(v), 0.5f);  // the last control, not the largest

  KCUtils::SetMute(mute[0], 0);
  KCUtils::SetMute(mute[1], 1);
  EXPECT_EQ(KCUtils::GetMuteOfPhysicalDevice(m), 1u);     // [0, 1]: any muted
  EXPECT_EQ(KCUtils::GetMuteOfKeltoVirtualDevice(m), 1u);
  KCUtils::SetMute(mute[0], 1);
  KCUtils::SetMute(mute[1], 0);
  EXPECT_EQ(KCUtils::GetMuteOfKeltoVirtualDevice(m), 0u);  // [1, 0]: the last
  EXPECT_EQ(KCUtils::GetMuteOfPhysicalDevice(m), 1u);

  EXPECT_EQ(KCUtils::SetVolumeOfPhysicalDevice(v, 0.3f), 0);
  EXPECT_EQ(KCUtils::GetVolume(vol[0]), 0.3f);
  EXPECT_EQ(KCUtils::GetVolume(vol[1]), 0.3f);
  EXPECT_EQ(KCUtils::SetVolumeOfKeltoVirtualDevice(v, 0.9f), 0);
  EXPECT_EQ(KCUtils::GetMaxVolumeOfPhysicalDevice(v), 0.9f);
  EXPECT_EQ(KCUtils::SetMuteOfPhysicalDevice(m, 1), 0);
  EXPECT_EQ(KCUtils::GetMute(mute[0]) + KCUtils::GetMute(mute[1]), 2u);
  EXPECT_EQ(KCUtils::SetMuteOfKeltoVirtualDevice(m, 0), 0);
  EXPECT_EQ(KCUtils::GetMuteOfPhysicalDevice(m), 0u);

  // Empty lists read as 0 for both the physical and the virtual rule.
  EXPECT_EQ(KCUtils::GetMaxVolumeOfPhysicalDevice(none), 0.0f);
  EXPECT_EQ(KCUtils::GetVolumeOfKeltoVirtualDevice(none), 0.0f);
  EXPECT_EQ(KCUtils::GetMuteOfPhysicalDevice(none), 0u);
  EXPECT_EQ(KCUtils::GetMuteOfKeltoVirtualDevice(none), 0u);

  // Failures read 0 and the setters still answer 0.
  EXPECT_EQ(KCUtils::GetVolume(4242), 0.0f);
  EXPECT_EQ(KCUtils::SetVolume(4242, 0.5f), 0);
  EXPECT_EQ(KCUtils::SetMute(4242, 1), 0);
  EXPECT_TRUE(log.contains("Couldn't set volume, error = "));
  EXPECT_TRUE(log.contains("Couldn't set Mute, error = "));
}

// The written layout has tag 0, bitmap 0, and eight descriptions labelled 1 to 6 and then 0 twice,
// each with zero flags and coordinates. The stored data size is checked as 172 bytes. A missing
// device gives a nonzero status.
TEST_F(DeviceHelpers, SpeakerLayoutIsWrittenAsSevenPointOne) {
  hal::SimAudioSystem::DeviceOptions o;
  o.outputChannels = 8;
  const ObjectID virt = sim().addOutputDevice("Jk Headphones", o);
  EXPECT_EQ(KCUtils::SetSpeakerLayout71Surround(virt), 0);
  const hal::PropertyAddress at{hal::kPropPreferredChannelLayout, hal::kScopeOutput, 0};
  hal::PropertyValue v;
  ASSERT_EQ(hal::getProperty(virt, at, &v), hal::Status::ok);
  const auto& layout = std::get<hal::ChannelLayout>(v);
  EXPECT_EQ(layout.tag, 0u);
  EXPECT_EQ(layout.bitmap, 0u);
  std::vector<std::uint32_t> labels;
  for (const auto& d : layout.descriptions) {
    labels.push_back(d.label);
    EXPECT_EQ(d.flags, 0u);
    EXPECT_EQ(d.coordinates[0] + d.coordinates[1] + d.coordinates[2], 0.0f);
  }
  EXPECT_EQ(labels, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 0, 0}));
  std::uint32_t size = 0;
  ASSERT_EQ(hal::getPropertyDataSize(virt, at, &size), hal::Status::ok);
  EXPECT_EQ(size, 172u);
  EXPECT_NE(KCUtils::SetSpeakerLayout71Surround(KCUtils::kNoDevice), 0);
}

// UTF-16 input is converted to UTF-8. UTF-8 input passes through unchanged. Any invalid sequence,
// such as an unpaired surrogate, a truncated byte sequence or an encoded surrogate, turns the
// whole result into the empty string.
TEST_F(DeviceHelpers, PlatformStringsBecomeUtf8OrNothing) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {{u"", ""},
               {u"Jk Headphones", "Jk Headphones"},
               {u"K\u00f6pfh\u00f6rer \u20ac", "K\xc3\xb6pfh\xc3\xb6rer \xe2\x82\xac"},
               {u"\U0001F3A7", "\xf0\x9f\x8e\xa7"},
               {std::u16string(1, char16_t(0xD83C)), ""},           // unpaired high surrogate
               {std::u16string(1, char16_t(0xDF00)) + u"x", ""}};  // unpaired low surrogate
  for (const Case& c : cases) EXPECT_EQ(KCUtils::StringFromCFString(std::u16string_view(c.in)), c.out);
  EXPECT_EQ(KCUtils::StringFromCFString(std::string_view("Caf\xc3\xa9")), "Caf\xc3\xa9");
  EXPECT_EQ(KCUtils::StringFromCFString(std::string_view("bad \xc3")), "");
  EXPECT_EQ(KCUtils::StringFromCFString(std::string_view("\xed\xa0\x80")), "");  // encoded surrogate
  // A device name that is not UTF-8 reads as the empty name.
  const ObjectID dev = output("ok");
  // The false argument is passed through to defineProperty unchanged; either way, GetDeviceName
  // must then read an empty name.
  sim().defineProperty(dev, {hal::kPropDeviceName, hal::kScopeGlobal, 0}, std::string("\xff\xfe"), false);
  EXPECT_EQ(KCUtils::GetDeviceName(dev), "");
  EXPECT_EQ(KCUtils::GetDeviceName(KCUtils::kNoDevice), "");
}

TEST_F(DeviceHelpers, ExecutableFolderAndLaunch) {
  // The executable's folder must exist and be a directory.
  const std::string folder = KCUtils::GetExecutablePath();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Success returns 0. A missing or empty path returns ENOENT.
  EXPECT_EQ(KCUtils::LaunchApplication("/bin/true", 1751412846u), 0);
  EXPECT_EQ(KCUtils::LaunchApplication(folder + "/no-such-program", 0), ENOENT);
  EXPECT_EQ(KCUtils::LaunchApplication("", 0), ENOENT);
}

// All four observers share the key &got, so one removeObserver call detaches them. runMainUntil
// pumps the main loop until four notifications arrive or 20 seconds pass. Each broadcast carries
// no object and exactly one userInfo entry.
TEST_F(DeviceHelpers, BroadcastsCarryTheirOneUserInfoEntry) {
  namespace notify = kelto::host::notify;
  namespace dispatch = kelto::host::dispatch;
  hal::SimAudioSystem::DeviceOptions o;
  const ObjectID speakers = sim().addOutputDevice("Built-in Output", o);
  const ObjectID dac = sim().addOutputDevice("DAC \xe2\x82\xac", o);
  std::vector<notify::Notification> got;
  auto& center = notify::DistributedCenter::defaultCenter();
  for (const char* name : {KCUtils::kPlugWatchNotification, KCUtils::kDefaultDeviceNotification,
                           KCUtils::kRenderDeviceNotification, KCUtils::kAudioStatusNotification})
    ASSERT_NE(center.addObserver(&got, std::string(name), std::nullopt,
                                 [&](const notify::Notification& n) { got.push_back(n); }),
              0u);
  KCUtils::SendPlugWatchNotification(KCUtils::kJackInternalSpeakers);
  KCUtils::SendDefaultDeviceChangedNotification(speakers);
  KCUtils::SendRenderDeviceChangedNotification(dac);
  KCUtils::SendPlaybackStatusNotification(true);
  dispatch::runMainUntil([&] { return got.size() >= 4; }, std::chrono::seconds(20));
  center.removeObserver(&got);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& n : got) {
    EXPECT_FALSE(n.object.has_value());
    EXPECT_EQ(n.userInfo.size(), 1u);
  }
  const notify::Value* jack = got[0].userInfo.find(KCUtils::kJackIdKey);
  ASSERT_NE(jack, nullptr);
  EXPECT_EQ(jack->kind(), notify::Value::Kind::int32);
  // The value matches the internal-speakers code that the jack test above logs. It is sent as an
  // int32, not as a string.
  EXPECT_EQ(jack->asInt32(), 1769173099);
  ASSERT_NE(got[1].userInfo.stringValue(KCUtils::kNewDefaultDeviceKey), nullptr);
  // Device names travel as strings, and the non-ASCII name arrives byte for byte.
  EXPECT_EQ(*got[1].userInfo.stringValue(KCUtils::kNewDefaultDeviceKey), "Built-in Output");
  ASSERT_NE(got[2].userInfo.stringValue(KCUtils::kNewRenderDeviceKey), nullptr);
  EXPECT_EQ(*got[2].userInfo.stringValue(KCUtils::kNewRenderDeviceKey), "DAC \xe2\x82\xac");
  const notify::Value* started = got[3].userInfo.find(KCUtils::kIsPlaybackStartedKey);
  ASSERT_NE(started, nullptr);
  // Playback status is a boolean entry, not an integer.
  EXPECT_EQ(started->kind(), notify::Value::Kind::boolean);
  EXPECT_EQ(started->asBool(), true);
  EXPECT_TRUE(log.contains("SendPlugWatchNotification, sent the plug watch notification: ispk"));
}
