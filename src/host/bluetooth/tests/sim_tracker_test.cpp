/*
 * Tests the simulated head tracker through the same Central and Peripheral API a real client uses.
 * The fixture powers the simulated radio, scans with a Recorder as delegate, and connect() walks
 * one advertisement all the way to a full characteristic map. The tests check where each mode puts
 * the MAC in its advertisement, a restart into the boot loader followed by an image taken through
 * every update step, and a step set to fail.
 */
#include "bluetooth_test_support.h"
#include "sim_tracker.h"

#include <gtest/gtest.h>

#include <map>

namespace kelto::host::bluetooth {
namespace {

using test::drainMain;
using test::Recorder;
using test::runUntil;
namespace g = tracker_gatt;

class SimTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter state belongs to the whole simulated radio, so each test powers it on before the
    // Central is made.
    SimRadio::setAdapterState(CentralState::poweredOn);
    recorder = std::make_shared<Recorder>();
    central = std::make_unique<Central>(recorder, dispatch::mainQueue());
    central->scanForPeripherals(std::nullopt, true);
  }
  void TearDown() override {
    // The Central is destroyed first, then any work it left on the main queue is run, so nothing
    // reaches the next test.
    central.reset();
    drainMain();
  }

  // Hears one advertisement of the tracker's current mode, connects it and
  // discovers its whole database.
  std::shared_ptr<Peripheral> connect(SimTracker& tracker) {
    // The records are cleared first so the waits below see only this connection's events, and
    // chars is rebuilt for the tracker's current mode.
    recorder->discovered.clear();
    recorder->connected.clear();
    recorder->characteristicReports.clear();
    chars.clear();
    tracker.advertise();
    EXPECT_TRUE(runUntil([&] { return !recorder->discovered.empty(); }));
    auto p = recorder->discovered.back();
    p->setDelegate(recorder);
    central->connect(p);
    EXPECT_TRUE(runUntil([&] { return !recorder->connected.empty(); }));
    p->discoverServices();
    EXPECT_TRUE(runUntil([&] { return !p->services().empty(); }));
    for (auto& s : p->services()) p->discoverCharacteristics(std::nullopt, s);
    // Each discoverCharacteristics call produces one report, so the count equals the number of
    // services once discovery is complete.
    EXPECT_TRUE(runUntil([&] { return recorder->characteristicReports.size() == p->services().size(); }));
    for (auto& s : p->services()) {
      for (auto& c : s->characteristics()) chars[c->uuid()] = c;
    }
    return p;
  }

  void write(const std::shared_ptr<Peripheral>& p, const Uuid& c, std::vector<std::uint8_t> bytes) {
    // chars.at throws if the UUID was not found by the last connect().
    p->writeValue(bytes, chars.at(c), WriteType::withResponse);
  }

  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<Central> central;
  std::map<Uuid, std::shared_ptr<Characteristic>> chars;
};

// macAt is the offset of the configured MAC inside the manufacturer data; in the boot loader,
// bootLoaderAv0 moves it from 2 to 6 and grows the data from 8 to 12 bytes.
TEST_F(SimTrackerTest, AdvertisesTheMacWhereEachModePutsIt) {
  struct Case {
    SimTracker::Mode mode;
    bool av0;
    std::string name;
    std::size_t length;
    std::size_t macAt;
  } cases[] = {
      {SimTracker::Mode::application, false, "Jk Head Tracker", 19, 13},
      {SimTracker::Mode::bootLoader, false, "OtauTag", 8, 2},
      {SimTracker::Mode::bootLoader, true, "OtauTag", 12, 6},
  };
  for (const Case& c : cases) {
    SimTracker::Config config;
    config.initialMode = c.mode;
    config.bootLoaderAv0 = c.av0;
    SimTracker tracker(config);
    const AdvertisementData ad = tracker.advertisement();
    EXPECT_EQ(ad.localName, c.name);
    ASSERT_EQ(ad.manufacturerData->size(), c.length);
    EXPECT_TRUE(std::equal(config.mac.begin(), config.mac.end(), ad.manufacturerData->begin() + c.macAt));
  }
}

TEST_F(SimTrackerTest, RestartsIntoTheBootLoaderAndTakesAnImageThroughEveryStep) {
  SimTracker tracker;
  auto app = connect(tracker);
  write(app, g::updateControlPoint, {0x01, 0x00});
  // After this write the tracker drops the link and comes back in boot-loader mode.
  ASSERT_TRUE(runUntil([&] { return !recorder->disconnected.empty(); }));
  EXPECT_EQ(tracker.mode(), SimTracker::Mode::bootLoader);
  EXPECT_EQ(tracker.restartsIntoBootLoader(), 1);

  auto boot = connect(tracker);
  // The boot loader appears as a new Peripheral, not as the application's object reused.
  EXPECT_NE(boot, app);
  boot->setNotifyValue(true, chars.at(g::updateControlPoint));
  std::vector<std::uint8_t> image(25);
  // The image is 25 bytes, each i*7 truncated to a byte, so it arrives as a 20-byte chunk and a
  // 5-byte chunk.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  recorder->values.clear();
  write(boot, g::updateControlPoint, {0x01, 0x04});
  // Byte 8 carries the image size, 25, which matches the image length.
  write(boot, g::updatePacket, {0, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0, 0});
  write(boot, g::updateControlPoint, {0x02, 0x00});
  // The little-endian bytes 0x34 0x12 are what transfer() later reports as initValue 0x1234.
  write(boot, g::updatePacket, {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0});
  write(boot, g::updateControlPoint, {0x02, 0x01});
  write(boot, g::updateControlPoint, {0x03});
  write(boot, g::updatePacket, {image.begin(), image.begin() + 20});
  write(boot, g::updatePacket, {image.begin() + 20, image.end()});
  write(boot, g::updateControlPoint, {0x04});
  ASSERT_TRUE(runUntil([&] { return recorder->values.size() == 4; }));
  for (std::uint8_t step = 1; step <= 4; ++step) {
    // Each of steps 1 to 4 is answered with {0x09, step, 0x01}, in order.
    EXPECT_EQ(recorder->values[step - 1u].bytes, (std::vector<std::uint8_t>{0x09, step, 0x01}));
  }
  write(boot, g::updateControlPoint, {0x05});
  EXPECT_EQ(tracker.mode(), SimTracker::Mode::application);
  const auto t = tracker.transfer();
  EXPECT_EQ(t.imageType, 0x04);
  EXPECT_EQ(t.initValue, 0x1234);
  EXPECT_EQ(t.payload, image);
  EXPECT_TRUE(t.validated);
  EXPECT_TRUE(t.activated);
}

TEST_F(SimTrackerTest, AnswersAFailedStepWithFailure) {
  SimTracker::Config config;
  config.initialMode = SimTracker::Mode::bootLoader;
  SimTracker tracker(config);
  // Only the size step is set to fail, so the first answer carries 0x02 where success carries
  // 0x01.
  tracker.setReaction(SimTracker::OtauStep::size, SimTracker::Reaction::fail);
  auto boot = connect(tracker);
  boot->setNotifyValue(true, chars.at(g::updateControlPoint));
  write(boot, g::updateControlPoint, {0x01, 0x04});
  write(boot, g::updatePacket, {0, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0, 0});
  ASSERT_TRUE(runUntil([&] { return !recorder->values.empty(); }));
  EXPECT_EQ(recorder->values[0].bytes, (std::vector<std::uint8_t>{0x09, 0x01, 0x02}));
}

}  // namespace
}  // namespace kelto::host::bluetooth
