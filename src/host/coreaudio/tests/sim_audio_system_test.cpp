#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_hal.h"

using namespace kelto::host::hal;

namespace {
struct Heard {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> lastSelector{0};
  std::atomic<std::uint32_t> lastElement{0};
  std::thread::id thread;
};

void listener(ObjectID, std::uint32_t n, const PropertyAddress* a, void* client) {
  auto* h = static_cast<Heard*>(client);
  h->thread = std::this_thread::get_id();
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
  EXPECT_EQ(setProperty(dev, vol, std::string("x")), Status::badValue);
  EXPECT_FALSE(hasProperty(dev, {kPropMute, kScopeOutput, kElementMain}));
  EXPECT_EQ(setProperty(dev, {kPropMute, kScopeOutput, kElementMain}, 1u), Status::unknownProperty);
  EXPECT_EQ(setProperty(999, vol, 0.1f), Status::badObject);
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
  EXPECT_EQ(h.lastElement.load(), 1u);
  EXPECT_NE(h.thread, std::this_thread::get_id());
  ASSERT_EQ(removePropertyListener(dev, {kPropVolumeScalar, kScopeOutput, kElementWildcard}, listener, &h),
            Status::ok);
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
  EXPECT_EQ(def, kUnknownObject);
}
