/*
 * Tests the tracker controller against a simulated Bluetooth LE radio and tracker, with
 * orientation samples landing in the live record of the shared head-pose block. The fixture
 * activates the controller, scans and connects a SimTracker, then each test checks the block, the
 * delegate's scan count and reported names, and the source switches in sources. markBlock seeds
 * sentinels first: -7 in every live float and 100+i in each calibration float. A sample that lands
 * must replace the live sentinels, while the calibration sentinels must survive. Other tests cover
 * rejected samples, a missing block, reconnection after a dropped link, two advertisers, a tracker
 * in boot-loader mode, and a powered-off adapter with and without sleep.
 */
#include "tracker_test_support.h"

#include <cmath>

namespace trackertest {
namespace {

namespace g = bt::tracker_gatt;

class TrackerControllerTest : public TrackerFixture {
 protected:
  // A live record in the block that a sample must overwrite, and a
  // calibration record that nothing in the application may touch.
  void markBlock() {
    // Twelve floats per record, the same count as a whole 48-byte sample, so every slot a sample
    // could reach holds a sentinel.
    for (int i = 0; i < 12; ++i) {
      shm->live.data[i] = -7.0f;
      shm->calibration.data[i] = 100.0f + static_cast<float>(i);
    }
  }
};

TEST_F(TrackerControllerTest, StreamsSamplesIntoTheLiveRecordThatAnotherProcessReads) {
  markBlock();
  bt::SimTracker tracker;
  activate();
  EXPECT_EQ(delegate.scans, 1);
  connect(tracker);

  // The library may report one connection ready twice: each report repeats
  // the source switch and the name.
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources, std::vector<bool>(sources.size(), true));
  EXPECT_EQ(delegate.names, std::vector<QString>(sources.size(), QStringLiteral("Jk Head Tracker")));
  EXPECT_TRUE(tracker.subscribed(g::orientation));
  EXPECT_FALSE(controller->isScanning());

  // Components are divided by 16384. The tests here show the layout: w lands in data[1], x in
  // data[2], y in data[3] and z in data[4].
  tracker.sendOrientation(8192, 0, -4096, 0, 3);  // x 0.5, z -0.25
  // data[1] holds w, which is 0 in this sample, so any write replaces the -7 sentinel and the wait
  // ends.
  ASSERT_TRUE(runUntil([&] { return shm->live.data[1] != -7.0f; }));
  ASSERT_EQ(view.poses.size(), 1u);
  EXPECT_TRUE(view.successes[0]);

  // Another process attaches the block by name and finds the pose.
  const int status = kelto::test::runInChild([] {
    void* address = nullptr;
    bool existed = false;
    ALGSYS_SHAREDMEM_HANDLE h = nullptr;
    // The block is opened by its name and size, just as an unrelated process would; failing to
    // attach returns 1.
    if (!ALGSYS_SharedMemoryGet(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, 0, &address, &existed, &h)) return 1;
    const auto* block = static_cast<const JkSharedMemoryData_t*>(address);
    // existed must be true because the parent still holds the block; 2 means the child made a
    // fresh, empty block instead.
    int rc = existed ? 0 : 2;
    if (std::fabs(block->live.data[2] - 0.5f) > 1e-4f || std::fabs(block->live.data[4] + 0.25f) > 1e-4f) rc = 3;
    // Floats 5 to 7 are position and must stay zero; here the sample sent w = 0, so no float
    // should be 3.
    if (block->live.data[5] != 0.0f || block->live.data[6] != 0.0f || block->live.data[7] != 0.0f) rc = 4;
    for (int i = 0; i < 12; ++i) {
      // Calibration must still hold 100+i, so a sample that spilled past the live record gives
      // code 5.
      if (block->calibration.data[i] != 100.0f + static_cast<float>(i)) rc = 5;
    }
    // The handle is freed before returning, so the child's mapping is released and only the code
    // reaches the parent.
    ALGSYS_SharedMemoryFree(h);
    return rc;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(TrackerControllerTest, SampleRecordsAreCheckedAndTheirPositionIsAlwaysZero) {
  makeController();
  struct Case {
    const char* what;
    bool active;
    // 48 bytes is 12 floats of 4 bytes; 20 bytes covers only 5 floats and must be rejected whole,
    // not written in part.
    int sizeBytes;
    bool stored;
  } cases[] = {
      {"whole sample while active", true, 48, true},
      {"short sample", true, 20, false},
      {"sample while inactive", false, 48, false},
  };
  for (const Case& c : cases) {
    markBlock();
    if (c.active) controller->setActive(true);
    else controller->setActive(false);
    float sample[12] = {5.0f, 0.9f, 0.1f, 0.2f, 0.3f, 1.5f, -2.0f, 3.0f, 7.0f, 10.0f, 20.0f, 30.0f};
    // The static callback gets the controller through its last argument, as a library callback
    // would; no device is passed.
    CIMUController::BLEDataRecieved(nullptr, sample, c.sizeBytes, controller.get());
    if (c.stored) {
      for (int i = 0; i < 12; ++i) {
        // Position floats 5 to 7 are zeroed whatever was sent, so 1.5, -2.0 and 3.0 arrive as 0
        // while the others are copied through.
        const float want = (i >= 5 && i <= 7) ? 0.0f : sample[i];
        EXPECT_EQ(shm->live.data[i], want) << c.what << " float " << i;
      }
    } else {
      // A rejected sample leaves every live sentinel in place, so no part of it was written.
      for (int i = 0; i < 12; ++i) EXPECT_EQ(shm->live.data[i], -7.0f) << c.what << " float " << i;
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(shm->calibration.data[i], 100.0f + static_cast<float>(i)) << c.what;
  }
}

TEST_F(TrackerControllerTest, WithoutAHeadPoseBlockSamplesAreSkipped) {
  // The second argument is null, so the controller has no head-pose block to write.
  controller = std::make_unique<CIMUController>(&delegate, nullptr, environment());
  controller->setSceneKitView(&view);
  controller->setActive(true);
  float sample[12] = {};
  CIMUController::BLEDataRecieved(nullptr, sample, 48, controller.get());
  EXPECT_EQ(view.poses.size(), 1u);  // the 3D head still follows the renderer
}

TEST_F(TrackerControllerTest, ADisconnectionScansAgainAndSwitchingToTheCameraStopsEverything) {
  bt::SimTracker tracker;
  activate();
  connect(tracker);

  // Losing the link must start a second scan with no user action, which moves delegate.scans from
  // 1 to 2.
  tracker.dropLink();
  ASSERT_TRUE(runUntil([&] { return delegate.scans == 2; }));
  EXPECT_TRUE(controller->isScanning());
  EXPECT_FALSE(controller->isConnected());
  EXPECT_EQ(sources, std::vector<bool>(sources.size(), true));  // the tracker stays the source

  const std::size_t namesBefore = delegate.names.size();
  connect(tracker);
  // The reconnection reports the tracker name again, so the list grows past its earlier size.
  EXPECT_GT(delegate.names.size(), namesBefore);

  // Switching the source away must send false to sources, stop scanning, and drop the tracker's
  // link.
  controller->setActive(false);
  ASSERT_FALSE(sources.empty());
  EXPECT_FALSE(sources.back());
  EXPECT_FALSE(controller->isScanning());
  ASSERT_TRUE(runUntil([&] { return !tracker.isConnected(); }));
  drainMain();
  EXPECT_EQ(delegate.scans, 2);  // the cancelled connection starts no scan
}

TEST_F(TrackerControllerTest, TheFirstListedTrackerIsConnected) {
  bt::SimTracker::Config second;
  second.mac = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  second.name = std::string("Other Tracker");
  bt::SimTracker a;
  // The second tracker differs in both address and name, so the checks below can tell which one
  // was connected.
  bt::SimTracker b(second);
  activate();
  a.advertise();
  b.advertise();
  ASSERT_TRUE(runUntil([&] { return controller->isConnected(); }));
  drainMain();
  ASSERT_FALSE(delegate.names.empty());
  // Every reported name is the first tracker's; none comes from the second advertiser.
  EXPECT_EQ(delegate.names, std::vector<QString>(delegate.names.size(), QStringLiteral("Jk Head Tracker")));
  EXPECT_TRUE(a.isConnected());
  EXPECT_FALSE(b.isConnected());
}

TEST_F(TrackerControllerTest, ABootLoaderIsConnectedAndHeldButNotStreamed) {
  bt::SimTracker::Config config;
  config.initialMode = bt::SimTracker::Mode::bootLoader;
  bt::SimTracker tracker(config);
  activate();
  tracker.advertise();
  // Waits for the controller's device state to reach the boot loader; the checks below show it is
  // held without being streamed.
  ASSERT_TRUE(runUntil([&] { return controller->pConnectedDevice()->m_eDeviceState == eBootStateBootLoader; }));
  drainMain();
  EXPECT_FALSE(controller->isScanning());
  // A boot loader reports no name, gets no orientation subscription, and is sent no parameter
  // packet.
  EXPECT_TRUE(delegate.names.empty());
  EXPECT_FALSE(tracker.subscribed(g::orientation));
  EXPECT_TRUE(tracker.writesTo(g::params).empty());
}

TEST_F(TrackerControllerTest, AdapterOffDisconnectsAndAsksForBluetoothThenOnScansAgain) {
  bt::SimTracker tracker;
  activate();
  connect(tracker);

  bt::SimRadio::setAdapterState(bt::CentralState::poweredOff);
  ASSERT_TRUE(runUntil([&] { return controller->popupWindow() != nullptr; }));
  EXPECT_FALSE(controller->isConnected());
  // Power loss must clear both the connection and the adapter-ready flag before the popup checks.
  EXPECT_FALSE(controller->isBTDeviceReady());
  GenericPopUpWindow* window = controller->popupWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Jk Head Tracker"));
  QWidget* content = window->contentView();
  auto* popup = dynamic_cast<IMUPopUpView*>(content);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->text(), QStringLiteral("Please turn Bluetooth on and try to connect your Jk Head Tracker again"));

  bt::SimRadio::setAdapterState(bt::CentralState::poweredOn);
  // When power returns, scanning resumes by itself, and the same tracker can connect again.
  ASSERT_TRUE(runUntil([&] { return controller->isScanning(); }));
  connect(tracker);
}

TEST_F(TrackerControllerTest, NoBluetoothPopupWhileAsleep) {
  bt::SimTracker tracker;
  activate();
  controller->receiveSleepNote();
  bt::SimRadio::setAdapterState(bt::CentralState::poweredOff);
  ASSERT_TRUE(runUntil([&] { return !controller->isBTDeviceReady(); }));
  // Runs the loop a little longer so a popup that was wrongly queued would have time to appear.
  dispatch::runMainFor(std::chrono::milliseconds(30));
  EXPECT_EQ(controller->popupWindow(), nullptr);
  // Powers the shared simulated radio back on so the tests that follow do not start with the
  // adapter off.
  bt::SimRadio::setAdapterState(bt::CentralState::poweredOn);
}

}  // namespace
}  // namespace trackertest
