/*
 * Tests the simulated audio system's property store: typed get and set, wildcard addresses,
 * controls that mirror device values, default-device rules and listener behaviour. Each test
 * resets the simulation before and after, then adds devices through sim(). Changes go either
 * through setProperty, which applies the device's checks, or through sim().changeProperty, which
 * plays the part of an outside change. Listeners run on a separate notification thread, so tests
 * call flushNotifications before counting calls. Heard records how often a listener ran, the last
 * address it saw and its thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>
#include <thread>

#include "audio_hal.h"

using namespace kelto::host::hal;

namespace {
struct Heard {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> lastSelector{0};
  std::atomic<std::uint32_t> lastElement{0};
  // Written by the notification thread and read only after flushNotifications.
  std::thread::id thread;
};

void listener(ObjectID, std::uint32_t n, const PropertyAddress* a, void* client) {
  auto* h = static_cast<Heard*>(client);
  h->thread = std::this_thread::get_id();
  // For a batch of addresses, only the last one is kept.
  for (std::uint32_t i = 0; i < n; ++i) {
    h->lastSelector = a[i].selector;
    h->lastElement = a[i].element;
  }
  ++h->calls;
}
}  // namespace

class SimAudio : public ::testing::Test {
 protected:
  void SetUp() override { resetSim(); }
  void TearDown() override { resetSim(); }
};

TEST_F(SimAudio, SetKeepsKindAndRefusesWhatTheDeviceRefuses) {
  const ObjectID dev = sim().addOutputDevice("Phones", {.mute = false, .settable = true, .volume = 0.25f});
  const PropertyAddress vol{kPropVirtualMasterVolume, kScopeOutput, kElementMain};
  float v = 0;
  ASSERT_EQ(getFloat(dev, vol, &v), Status::ok);
  EXPECT_FLOAT_EQ(v, 0.25f);
  EXPECT_EQ(setProperty(dev, vol, 0.75), Status::ok);  // a double stored into a float property
  ASSERT_EQ(getFloat(dev, vol, &v), Status::ok);
  EXPECT_FLOAT_EQ(v, 0.75f);
  // A string cannot become a float, so the set is refused and the stored kind is kept.
  EXPECT_EQ(setProperty(dev, vol, std::string("x")), Status::badValue);
  // This device exposes no mute property, so a set reports unknownProperty rather than badValue.
  EXPECT_FALSE(hasProperty(dev, {kPropMute, kScopeOutput, kElementMain}));
  EXPECT_EQ(setProperty(dev, {kPropMute, kScopeOutput, kElementMain}, 1u), Status::unknownProperty);
  EXPECT_EQ(setProperty(999, vol, 0.1f), Status::badObject);
  // One forced failure: the next set fails and the one after it succeeds.
  sim().failNextSets(dev, vol, 1);
  EXPECT_EQ(setProperty(dev, vol, 0.1f), Status::badValue);
  EXPECT_EQ(setProperty(dev, vol, 0.1f), Status::ok);
}

TEST_F(SimAudio, ListenersRunOnTheNotificationThread) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  Heard h;
  ASSERT_EQ(addPropertyListener(dev, {kPropVolumeScalar, kScopeOutput, kElementWildcard}, listener, &h), Status::ok);
  sim().changeProperty(dev, {kPropVolumeScalar, kScopeOutput, 1}, 0.5f);
  sim().changeProperty(dev, {kPropMute, kScopeOutput, kElementMain}, 1u);  // not listened to
  sim().flushNotifications();
  EXPECT_EQ(h.calls.load(), 1);
  EXPECT_EQ(h.lastSelector.load(), kPropVolumeScalar);
  // The listener was added with the wildcard element but is told the concrete element 1.
  EXPECT_EQ(h.lastElement.load(), 1u);
  // The call ran off the test thread.
  EXPECT_NE(h.thread, std::this_thread::get_id());
  ASSERT_EQ(removePropertyListener(dev, {kPropVolumeScalar, kScopeOutput, kElementWildcard}, listener, &h),
            Status::ok);
  // After removal, a change no longer reaches the listener, so the count stays at 1.
  sim().changeProperty(dev, {kPropVolumeScalar, kScopeOutput, 1}, 0.1f);
  sim().flushNotifications();
  EXPECT_EQ(h.calls.load(), 1);
}

TEST_F(SimAudio, RemovingTheDefaultDeviceClearsIt) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  sim().setDefaultOutputDevice(dev);
  std::uint32_t def = 0;
  ASSERT_EQ(getUInt32(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, kElementMain}, &def), Status::ok);
  EXPECT_EQ(def, dev);
  sim().removeDevice(dev);
  ASSERT_EQ(getUInt32(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, kElementMain}, &def), Status::ok);
  // Removing the default leaves kUnknownObject rather than the dead device's id.
  EXPECT_EQ(def, kUnknownObject);
}

TEST_F(SimAudio, WildcardAddressesReachTheStoredPropertyAndNotifyItsConcreteAddress) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  std::string name;
  ASSERT_EQ(getString(dev, {kPropDeviceName, kScopeWildcard, kElementWildcard}, &name), Status::ok);
  EXPECT_EQ(name, "Phones");
  double rate = 0;
  // A device-wide property answers in the output scope too.
  ASSERT_EQ(getDouble(dev, {kPropNominalSampleRate, kScopeOutput, 0}, &rate), Status::ok);
  // 48000 is the rate a device gets from default options.
  EXPECT_EQ(rate, 48000.0);
  std::uint32_t size = 0;
  ASSERT_EQ(getPropertyDataSize(dev, {kPropNominalSampleRate, kScopeWildcard, kElementWildcard}, &size), Status::ok);
  // The rate is a double, 8 bytes.
  EXPECT_EQ(size, 8u);

  Heard h;
  ASSERT_EQ(addPropertyListener(dev, {kPropNominalSampleRate, kScopeGlobal, kElementMain}, listener, &h), Status::ok);
  ASSERT_EQ(setProperty(dev, {kPropNominalSampleRate, kScopeWildcard, kElementWildcard}, 44100.0), Status::ok);
  // 12345 is refused, so the only notice comes from the 44100 set. It reports kElementMain
  // although the set used wildcards.
  EXPECT_EQ(setProperty(dev, {kPropNominalSampleRate, kScopeGlobal, kElementMain}, 12345.0), Status::badValue);
  sim().flushNotifications();
  EXPECT_EQ(h.calls.load(), 1);
  EXPECT_EQ(h.lastElement.load(), kElementMain);
}

TEST_F(SimAudio, ControlsAreViewsOfTheDeviceVolumeAndMute) {
  const ObjectID dev = sim().addOutputDevice("Phones", {.channelVolumeScalars = true, .volume = 0.25f});
  std::vector<ObjectID> volumes, mutes, all;
  PropertyValue v;
  ASSERT_EQ(getProperty(dev, {kPropOwnedObjects, kScopeOutput, kElementWildcard}, {kClassVolumeControl}, &v),
            Status::ok);
  volumes = std::get<std::vector<std::uint32_t>>(v);
  ASSERT_EQ(getProperty(dev, {kPropOwnedObjects, kScopeOutput, kElementWildcard}, {kClassMuteControl}, &v),
            Status::ok);
  mutes = std::get<std::vector<std::uint32_t>>(v);
  ASSERT_EQ(volumes.size(), 3u);  // main, channel 1, channel 2
  ASSERT_EQ(mutes.size(), 1u);
  std::uint32_t element = 99;
  ASSERT_EQ(getUInt32(volumes[1], {kPropControlElement, kScopeGlobal, 0}, &element), Status::ok);
  EXPECT_EQ(element, 1u);

  Heard onDevice, onControl;
  addPropertyListener(dev, {kPropVolumeScalar, kScopeOutput, 1}, listener, &onDevice);
  addPropertyListener(volumes[1], {kPropLevelScalarValue, kScopeWildcard, kElementWildcard}, listener, &onControl);
  ASSERT_EQ(setProperty(volumes[1], {kPropLevelScalarValue, kScopeGlobal, 0}, 1.5f), Status::ok);  // clamped
  float f = 0;
  ASSERT_EQ(getFloat(dev, {kPropVolumeScalar, kScopeOutput, 1}, &f), Status::ok);
  // The 1.5 written through the control was clamped to 1.0 and is read back at the device.
  EXPECT_EQ(f, 1.0f);
  // NaN is refused, not clamped.
  EXPECT_EQ(setProperty(volumes[1], {kPropLevelScalarValue, kScopeGlobal, 0}, std::nanf("")), Status::badValue);
  sim().changeProperty(dev, {kPropVolumeScalar, kScopeOutput, 1}, 0.5f);  // the user turns the knob
  sim().flushNotifications();
  // Each listener heard two changes, the write through the control and the simulated knob turn, so
  // a change on either side notifies both.
  EXPECT_EQ(onDevice.calls.load(), 2);
  EXPECT_EQ(onControl.calls.load(), 2);
  ASSERT_EQ(getFloat(volumes[1], {kPropLevelScalarValue, kScopeGlobal, 0}, &f), Status::ok);
  EXPECT_EQ(f, 0.5f);
  // Setting the mute control sets the device's mute.
  ASSERT_EQ(setProperty(mutes[0], {kPropBooleanValue, kScopeGlobal, 0}, 1u), Status::ok);
  std::uint32_t m = 0;
  ASSERT_EQ(getUInt32(dev, {kPropMute, kScopeOutput, 0}, &m), Status::ok);
  EXPECT_EQ(m, 1u);
}

TEST_F(SimAudio, DeviceListStreamsAndDefaultsFollowTheObjects) {
  const ObjectID out = sim().addOutputDevice("Out", {.outputChannels = 6});
  // Adds a second, 2-channel stream to the 6-channel output, so the configuration lists two
  // buffers.
  sim().addStream(out, 0, 2);
  const ObjectID mic = sim().addInputDevice("Mic", 1);
  std::vector<ObjectID> devices;
  ASSERT_EQ(getObjectList(kSystemObject, {kPropDevices, kScopeWildcard, kElementWildcard}, &devices), Status::ok);
  EXPECT_EQ(devices, (std::vector<ObjectID>{out, mic}));
  PropertyValue v;
  ASSERT_EQ(getProperty(out, {kPropStreamConfiguration, kScopeOutput, kElementWildcard}, &v), Status::ok);
  EXPECT_EQ(std::get<StreamConfiguration>(v).channelsPerBuffer, (std::vector<std::uint32_t>{6, 2}));
  ASSERT_EQ(getProperty(mic, {kPropStreamConfiguration, kScopeOutput, kElementWildcard}, &v), Status::ok);
  // The input device has no channels in the output scope.
  EXPECT_EQ(std::get<StreamConfiguration>(v).totalChannels(), 0u);
  // Only a living output device can become a default.
  const PropertyAddress dOut{kPropDefaultOutputDevice, kScopeGlobal, kElementMain};
  // mic is an input device and 4242 names no object, so both are refused with badDevice.
  EXPECT_EQ(setProperty(kSystemObject, dOut, mic), Status::badDevice);
  EXPECT_EQ(setProperty(kSystemObject, dOut, 4242u), Status::badDevice);
  EXPECT_EQ(setProperty(kSystemObject, dOut, out), Status::ok);
  // The same listener registered twice is one listener.
  Heard h;
  addPropertyListener(kSystemObject, dOut, listener, &h);
  addPropertyListener(kSystemObject, dOut, listener, &h);
  // listenerCount shows that the second registration added nothing.
  EXPECT_EQ(sim().listenerCount(kSystemObject, dOut), 1u);
}

namespace {
struct DeathWatch {
  std::atomic<int> calls{0};
  // 99 marks that the listener never managed to read the property.
  std::atomic<std::uint32_t> aliveSeen{99};
};
void deathListener(ObjectID object, std::uint32_t, const PropertyAddress*, void* client) {
  auto* w = static_cast<DeathWatch*>(client);
  std::uint32_t alive = 99;
  // Runs during removal: the read still succeeds and reports 0.
  if (getUInt32(object, {kPropDeviceIsAlive, kScopeGlobal, kElementMain}, &alive) == Status::ok) w->aliveSeen = alive;
  ++w->calls;
}
}  // namespace

TEST_F(SimAudio, ARemovedDeviceTellsItsListenersItDiedWhileItCanStillBeRead) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  sim().setDefaultOutputDevice(dev);
  DeathWatch w;
  ASSERT_EQ(addPropertyListener(dev, {kPropDeviceIsAlive, kScopeWildcard, kElementWildcard}, deathListener, &w),
            Status::ok);
  sim().removeDevice(dev);
  sim().flushNotifications();
  EXPECT_EQ(w.calls.load(), 1);
  EXPECT_EQ(w.aliveSeen.load(), 0u);
  EXPECT_FALSE(sim().isAlive(dev));
  // Once the notice has run, the device is gone and reads fail with badObject.
  EXPECT_EQ(getProperty(dev, {kPropDeviceName, kScopeGlobal, 0}, nullptr), Status::badObject);
}

namespace {
struct Blocker {
  std::atomic<bool> entered{false}, release{false}, finished{false};
};
void blockingListener(ObjectID, std::uint32_t, const PropertyAddress*, void* client) {
  auto* b = static_cast<Blocker*>(client);
  b->entered = true;
  while (!b->release) std::this_thread::yield();
  b->finished = true;
}
}  // namespace

TEST_F(SimAudio, RemovingAListenerWaitsForItsRunningCall) {
  const ObjectID dev = sim().addOutputDevice("Phones", {});
  const PropertyAddress a{kPropMute, kScopeOutput, kElementMain};
  Blocker b;
  ASSERT_EQ(addPropertyListener(dev, a, blockingListener, &b), Status::ok);
  sim().changeProperty(dev, a, 1u);
  while (!b.entered) std::this_thread::yield();
  std::atomic<bool> calling{false}, finishedBeforeReturn{false};
  std::thread remover([&] {
    calling = true;
    EXPECT_EQ(removePropertyListener(dev, a, blockingListener, &b), Status::ok);
    finishedBeforeReturn = b.finished.load();
  });
  while (!calling) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the removal reach its wait
  b.release = true;
  remover.join();
  // removePropertyListener returned only after the running call had finished.
  EXPECT_TRUE(finishedBeforeReturn.load());
  sim().changeProperty(dev, a, 0u);
  sim().flushNotifications();
}
