// The tracker controller over BlueZ's D-Bus shape: a fake org.bluez on a
// private system bus serves the simulated tracker, and its orientation
// samples reach the head-pose block in the order they were sent.
#include "fake_bluez_bus.h"
#include "tracker_test_support.h"

#include <cmath>

namespace trackertest {
namespace {

class TrackerOverBluezTest : public TrackerFixture {
 protected:
  void SetUp() override {
    TrackerFixture::SetUp();
    if (!bus.running()) GTEST_SKIP() << "no dbus-daemon";
    ::setenv("KELTO_BLUETOOTH_BACKEND", "bluez", 1);
  }
  void TearDown() override {
    TrackerFixture::TearDown();
    ::setenv("KELTO_BLUETOOTH_BACKEND", "sim", 1);
  }
  blelink::test::FakeBluezBus bus;
};

TEST_F(TrackerOverBluezTest, SamplesReachTheLiveHeadRecordInOrder) {
  activate();
  // Discovery starts on BlueZ's side once its reply is in: advertise until heard.
  ASSERT_TRUE(runUntil([&] {
    if (!controller->isConnected()) {
      bus.call("Advertise");
      dispatch::runMainFor(std::chrono::milliseconds(5));
    }
    return controller->isConnected();
  }));
  // The stream starts with the parameter packet.
  ASSERT_TRUE(runUntil([&] { return !bus.ask<std::vector<Bytes>>("Writes", bt::tracker_gatt::params.fullString()).empty(); }));
  EXPECT_EQ(delegate.names.front(), QStringLiteral("Jk Head Tracker"));

  for (std::int16_t i = 1; i <= 20; ++i) {
    const auto x = static_cast<std::int16_t>(i * 400);
    bus.call("SendOrientation", x, std::int16_t{0}, std::int16_t{0}, std::int16_t{16000}, std::uint8_t{0});
    // Each sample overwrites the one before: the live record steps through them.
    ASSERT_TRUE(runUntil([&] { return shm->live.data[2] == static_cast<float>(x) / 16384.0f; })) << i;
    EXPECT_EQ(shm->live.data[5], 0.0f);
  }
  EXPECT_EQ(view.poses.size(), 20u);
}

}  // namespace
}  // namespace trackertest
