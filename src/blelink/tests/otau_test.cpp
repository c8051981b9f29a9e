/*
 * Runs over-the-air updates end to end against a simulated tracker. A test asks a connected
 * application-mode tracker to update, waits for it to disconnect and come back as a boot loader,
 * and connects that boot loader. It then checks the statuses the host callback collected, the
 * writes the tracker saw on its update characteristics and the pauses the controller asked for.
 * The fixture's helpers use the handle, host and controller of BleTest, and bootLoaderWrites reads
 * trackerWrites, so a test must copy tracker.writes() into it first. Other cases cover refusals,
 * link loss, stop, uninitialize and boot loaders met without a request, which ask the host for an
 * image path.
 */
#include "blelink_test_support.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace blelink::test {
namespace {

using bt::SimTracker;
namespace g = bt::tracker_gatt;
using Bytes = std::vector<std::uint8_t>;

// dir holds the image files a test writes, and trackerWrites holds the copy of the tracker's
// writes that bootLoaderWrites filters.
class OtauTest : public BleTest {
 protected:
  std::string writeImage(const Bytes& bytes, const std::string& name = "Imu_App_Firmware") {
    // The array of refused images is built before its loop runs, so each bad image is given its
    // own name to keep one from overwriting another.
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Asks a ready application-mode tracker to update and waits until it has
  // restarted into its boot loader.
  CBLEDevice_t requestUpdate(SimTracker& tracker, const std::string& path) {
    const CBLEDevice_t ready = connectReady(tracker);
    // Disconnections are counted before the request so that the wait below reacts only to a new
    // one, which the restart into the boot loader causes.
    const std::size_t before = host.count(eBLEDeviceDisconnected);
    // The callback and &host given here are the callback and user data that every later status of
    // this update carries.
    EXPECT_EQ(BLEUpdateFirmware(handle, &ready, path.c_str(), &Host::onStatus, &host), 1);
    EXPECT_TRUE(runUntil([&] { return host.count(eBLEDeviceDisconnected) > before; }));
    EXPECT_EQ(tracker.mode(), SimTracker::Mode::bootLoader);
    return ready;
  }

  // Hears the boot loader and connects it, as the host does with any tracker.
  CBLEDevice_t connectBootLoader(SimTracker& tracker) {
    const auto records = list(tracker);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
    // An empty record comes back when nothing was heard, so the caller does not read past the end
    // after the expectation above fails.
    return records.empty() ? CBLEDevice_t{} : records[0];
  }

  bool waitForFinalStatus() {
    // The wait ends once the newest status is anything but progress, meaning succeeded, failed or
    // stopped.
    return runUntil([&] { return !host.statuses.empty() && host.statuses.back().status.m_eState != eOTAUProgress; });
  }

  // The states come back as ints so that a whole sequence compares in one expectation.
  std::vector<int> states() const {
    std::vector<int> out;
    for (const auto& s : host.statuses) out.push_back(s.status.m_eState);
    return out;
  }

  // Only writes made while the tracker was in boot-loader mode count, so the request written in
  // application mode is left out.
  std::vector<Bytes> bootLoaderWrites(const bt::Uuid& c) const {
    std::vector<Bytes> out;
    for (const auto& w : trackerWrites) {
      if (w.mode == SimTracker::Mode::bootLoader && w.characteristic == c) out.push_back(w.bytes);
    }
    return out;
  }

  bool bootLoaderKnown() {
    // Any known device whose boot state is not the application state counts as a boot loader.
    // Tests poll this until it turns false, because the boot loader is forgotten only after the
    // last status.
    for (const auto& d : controller->knownDevices()) {
      if (d->eBootState != eBootStateApplication) return true;
    }
    return false;
  }

  kelto::test::TempDir dir;
  std::vector<SimTracker::Write> trackerWrites;
};

TEST_F(OtauTest, AFullUpdateStreamsTheImageThroughTheBootLoaderAndSucceeds) {
  SimTracker::Config config;
  config.softwareRevisionAfterUpdate = "Av1.3 Bv3.4";
  SimTracker tracker(config);
  // This image has a 41-byte application payload and 4 extra header bytes, so its payload starts
  // at byte 27.
  const Bytes image = imageBytes(0, 0, 41, 4);
  const CBLEDevice_t app = requestUpdate(tracker, writeImage(image));
  // The request reaches the tracker as a single control point write, made while it is still in
  // application mode.
  EXPECT_EQ(tracker.writesTo(g::updateControlPoint).front(), (Bytes{0x01, 0x00}));
  const std::size_t readyBefore = host.count(eBLEDeviceReady);

  // After the boot loader connects, the test only waits, so the transfer starts without any
  // further call.
  const CBLEDevice_t boot = connectBootLoader(tracker);
  EXPECT_EQ(boot.m_eDeviceState, eBootStateBootLoader);
  EXPECT_STREQ(boot.m_szMacAddress, app.m_szMacAddress);
  ASSERT_TRUE(waitForFinalStatus());

  // The 41 bytes go out in 20-byte chunks of 20, 20 and 1, so three progress statuses come before
  // the success.
  EXPECT_EQ(states(), (std::vector<int>{eOTAUProgress, eOTAUProgress, eOTAUProgress, eOTAUSucceeded}));
  EXPECT_EQ(host.statuses[0].status.m_fPercentage, 0.0f);
  // Progress is the share of the three chunks: 1 of 3 gives 100/3, which as a float is 33.333332.
  EXPECT_EQ(host.statuses[1].status.m_fPercentage, 33.333332f);
  EXPECT_EQ(host.statuses[2].status.m_fPercentage, 66.666664f);
  EXPECT_EQ(host.statuses[3].status.m_fPercentage, 100.0f);
  for (const auto& s : host.statuses) {
    EXPECT_EQ(s.userData, &host);
    EXPECT_EQ(s.record.m_bleDevicePointer, app.m_bleDevicePointer);  // the record taken at the request
  }

  const SimTracker::Transfer t = tracker.transfer();
  EXPECT_EQ(t.imageType, OTAU_IMAGE_APP);
  EXPECT_EQ(t.appSize, 41u);
  // Only the application size is set, so the other two sizes add up to zero.
  EXPECT_EQ(t.sdSize + t.bootLoaderSize, 0u);
  EXPECT_EQ(t.initValue, 0x1234);
  // The payload the boot loader receives leaves out the first 27 bytes of the file.
  EXPECT_EQ(t.payload, Bytes(image.begin() + 27, image.end()));
  EXPECT_TRUE(t.validated);
  EXPECT_TRUE(t.activated);
  trackerWrites = tracker.writes();
  // The last of these six boot-loader writes is the same single byte that the failure and stop
  // cases also end on.
  EXPECT_EQ(bootLoaderWrites(g::updateControlPoint),
            (std::vector<Bytes>{{0x01, 0x04}, {0x02, 0x00}, {0x02, 0x01}, {0x03}, {0x04}, {0x05}}));
  const auto packets = bootLoaderWrites(g::updatePacket);
  ASSERT_EQ(packets.size(), 5u);  // sizes, init, three chunks
  // The application size 41 appears as 0x29 in the third four-byte field, after two zero sizes.
  EXPECT_EQ(packets[0], (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x29, 0, 0, 0}));
  EXPECT_EQ(packets[2].size(), 20u);
  EXPECT_EQ(packets[3].size(), 20u);
  EXPECT_EQ(packets[4].size(), 1u);
  // There is one 80 ms pause per chunk, three here.
  EXPECT_EQ(recordedSleeps(), (std::vector<long>{5000, 1000, 1000, 1000, 1000, 1000, 80, 80, 80, 10000}));

  // The boot loader never reported ready, and it is forgotten right after the
  // success is posted.
  EXPECT_EQ(host.count(eBLEDeviceReady), readyBefore);
  // This is polled because the boot loader is dropped right after the success status is posted.
  EXPECT_TRUE(runUntil([&] { return !bootLoaderKnown(); }));
  // The tracker is back in application mode with its new firmware.
  EXPECT_EQ(tracker.mode(), SimTracker::Mode::application);
  const CBLEDevice_t again = connectReady(tracker);
  ASSERT_EQ(BLEGetFirmwareVersion(handle, &again, &Host::onVersion, &host), 1);
  ASSERT_TRUE(runUntil([&] { return !host.versions.empty(); }));
  // "Av1.3 Bv3.4" packs as 1, 3, 3, 4 from the lowest byte up, which gives 0x04030301.
  EXPECT_EQ(host.versions.back().value, 0x04030301u);
}

TEST_F(OtauTest, AnImageWithoutPayloadGoesStraightToValidation) {
  SimTracker tracker;
  requestUpdate(tracker, writeImage(imageBytes(0, 0, 0)));
  connectBootLoader(tracker);
  ASSERT_TRUE(waitForFinalStatus());
  // With all three sizes zero the image type is 0 and no chunk is sent, so the success is the only
  // status.
  EXPECT_EQ(states(), (std::vector<int>{eOTAUSucceeded}));
  EXPECT_EQ(tracker.transfer().imageType, 0);
  EXPECT_TRUE(tracker.transfer().activated);
}

TEST_F(OtauTest, AFailureAnswerAbandonsTheUpdate) {
  struct Case {
    const char* what;
    SimTracker::OtauStep step;
    SimTracker::Reaction reaction;
  } cases[] = {
      {"size refused", SimTracker::OtauStep::size, SimTracker::Reaction::fail},
      {"size answer truncated", SimTracker::OtauStep::size, SimTracker::Reaction::shortAnswer},
      {"init refused", SimTracker::OtauStep::init, SimTracker::Reaction::fail},
      {"validation refused", SimTracker::OtauStep::validate, SimTracker::Reaction::fail},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the previous case's statuses and recorded pauses are cleared
    // first. sleeps is cleared under sleepMutex, the mutex the sleep hook appends under.
    host.statuses.clear();
    {
      std::lock_guard lock(sleepMutex);
      sleeps.clear();
    }
    SimTracker tracker;
    tracker.setReaction(c.step, c.reaction);
    requestUpdate(tracker, writeImage(imageBytes(0, 0, 30)));
    connectBootLoader(tracker);
    ASSERT_TRUE(waitForFinalStatus()) << c.what;
    EXPECT_EQ(host.statuses.back().status.m_eState, eOTAUFailed) << c.what;
    // A failure is reported at 100 percent, whichever step refused.
    EXPECT_EQ(host.statuses.back().status.m_fPercentage, 100.0f) << c.what;
    trackerWrites = tracker.writes();
    // A failed update still ends with the final control point write and a 5000 ms pause.
    EXPECT_EQ(bootLoaderWrites(g::updateControlPoint).back(), Bytes{0x05}) << c.what;
    EXPECT_EQ(recordedSleeps().back(), 5000) << c.what;
    EXPECT_FALSE(tracker.transfer().activated) << c.what;
    EXPECT_TRUE(runUntil([&] { return !bootLoaderKnown(); })) << c.what;  // removed right after the post
    // The known devices are cleared so that the next case starts with none.
    BLEClearDevicesList(handle);
  }
}

TEST_F(OtauTest, LosingTheBootLoaderEndsTheUpdateAsFailed) {
  struct Case {
    const char* what;
    std::function<void(SimTracker&)> arrange;
    std::function<void(SimTracker&)> act;
  } cases[] = {
      {"during the image", [](SimTracker& t) { t.dropLinkAfterChunks(2); }, [](SimTracker&) {}},
      {"while the worker waits for an answer",
       [](SimTracker& t) { t.setReaction(SimTracker::OtauStep::size, SimTracker::Reaction::silent); },
       [](SimTracker& t) {
         // The test waits until the size packet has arrived, so the worker is waiting on the
         // silent answer when the link drops.
         ASSERT_TRUE(runUntil([&] { return t.transfer().sizesReceived; }));
         t.dropLink();
       }},
  };
  for (const Case& c : cases) {
    host.statuses.clear();
    SimTracker tracker;
    c.arrange(tracker);
    // 100 payload bytes make five chunks, so the first case drops the link partway through the
    // image.
    requestUpdate(tracker, writeImage(imageBytes(0, 0, 100)));
    connectBootLoader(tracker);
    c.act(tracker);
    ASSERT_TRUE(waitForFinalStatus()) << c.what;
    EXPECT_EQ(host.statuses.back().status.m_eState, eOTAUFailed) << c.what;
    EXPECT_FALSE(tracker.transfer().activated) << c.what;
    BLEClearDevicesList(handle);
  }
}

TEST_F(OtauTest, StopEndsTheTransferBeforeTheNextChunkAndALaterUpdateRunsAgain) {
  // This flag is set by the first 80 ms pause, so the stop fires only once and the second update
  // below runs through.
  std::atomic<bool> stopped{false};
  // The hook records each pause and returns true without waiting, and its pushes go under the same
  // mutex that recordedSleeps reads under.
  controller->setSleepFunction([&](std::chrono::milliseconds d) {
    // The host stops the update while the first chunk is on its way.
    if (d.count() == 80 && !stopped.exchange(true)) BLEStopAllFirmwareUpdates(handle);
    std::lock_guard lock(sleepMutex);
    sleeps.push_back(d.count());
    return true;
  });
  SimTracker tracker;
  const std::string path = writeImage(imageBytes(0, 0, 60));
  requestUpdate(tracker, path);
  connectBootLoader(tracker);
  ASSERT_TRUE(waitForFinalStatus());
  // The stop replaces any success or failure after the progress of the first chunk.
  EXPECT_EQ(states(), (std::vector<int>{eOTAUProgress, eOTAUStopped}));
  // The stop is posted first, then the boot loader is told to restart.
  ASSERT_TRUE(runUntil([&] { return recordedSleeps().back() == 5000; }));
  trackerWrites = tracker.writes();
  EXPECT_EQ(bootLoaderWrites(g::updateControlPoint).back(), Bytes{0x05});
  // Only the chunk in flight when the stop came was written.
  EXPECT_EQ(tracker.transfer().chunks, 1u);
  EXPECT_EQ(tracker.mode(), SimTracker::Mode::application);

  // A new request clears the stop.
  host.statuses.clear();
  requestUpdate(tracker, path);
  connectBootLoader(tracker);
  ASSERT_TRUE(waitForFinalStatus());
  EXPECT_EQ(host.statuses.back().status.m_eState, eOTAUSucceeded);
  // 60 bytes make three chunks, so three progress statuses come before the success.
  EXPECT_EQ(host.statuses.size(), 4u);
}

TEST_F(OtauTest, StopAlsoEndsAWorkerWaitingForASilentBootLoader) {
  SimTracker tracker;
  tracker.setReaction(SimTracker::OtauStep::size, SimTracker::Reaction::silent);
  requestUpdate(tracker, writeImage(imageBytes(0, 0, 20)));
  connectBootLoader(tracker);
  // Stop must also end a worker that is waiting on an answer that never comes; here the stop is
  // the only status.
  ASSERT_TRUE(runUntil([&] { return tracker.transfer().sizesReceived; }));
  BLEStopAllFirmwareUpdates(handle);
  ASSERT_TRUE(waitForFinalStatus());
  EXPECT_EQ(states(), (std::vector<int>{eOTAUStopped}));
}

TEST_F(OtauTest, ARefusedControlPointSubscriptionFailsTheTransferAtItsStart) {
  SimTracker::Config config;
  config.bootLoaderRefusesNotifications = true;
  SimTracker tracker(config);
  requestUpdate(tracker, writeImage(imageBytes(0, 0, 20)));
  connectBootLoader(tracker);
  ASSERT_TRUE(waitForFinalStatus());
  // The transfer fails before any progress is posted.
  EXPECT_EQ(states(), (std::vector<int>{eOTAUFailed}));
  EXPECT_FALSE(tracker.transfer().activated);
}

TEST_F(OtauTest, UnusableImagesAreRefusedBeforeTheTrackerRestarts) {
  // This image declares 41 payload bytes but holds only 40.
  Bytes shortPayload = imageBytes(0, 0, 41, 0, 0, 40);
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing file", dir.path() + "/none"},
      {"no header", writeImage(Bytes(10, 0), "cut")},
      {"payload short", writeImage(shortPayload, "short")},
      {"a folder", dir.path()},
  };
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  // Each refusal comes back as 0 from the call itself, before anything is written to the tracker.
  for (const Case& c : cases) {
    EXPECT_EQ(BLEUpdateFirmware(handle, &ready, c.path.c_str(), &Host::onStatus, &host), 0) << c.what;
  }
  // A null path is refused the same way.
  EXPECT_EQ(BLEUpdateFirmware(handle, &ready, nullptr, &Host::onStatus, &host), 0);
  drainMain();
  EXPECT_EQ(tracker.restartsIntoBootLoader(), 0);
  EXPECT_TRUE(tracker.writesTo(g::updateControlPoint).empty());
  EXPECT_TRUE(host.statuses.empty());
  EXPECT_TRUE(tracker.isConnected());
}

TEST_F(OtauTest, WithoutAConnectionTheRequestFailsButItsUserDataStays) {
  SimTracker tracker;
  const auto records = list(tracker);
  Host other;
  // The tracker is only listed, never connected, so the request returns 0.
  EXPECT_EQ(BLEUpdateFirmware(handle, &records[0], writeImage(imageBytes(0, 0, 5)).c_str(), &Host::onStatus, &other),
            0);
  // Notifications now carry the user data of the last update request.
  bt::SimRadio::setAdapterState(bt::CentralState::poweredOff);
  // Powering the adapter off raises a state-change event, which reaches other's callback with
  // other as user data even though the request that passed it failed.
  ASSERT_TRUE(runUntil([&] { return other.count(eBLEStateChanged) == 1; }));
  EXPECT_EQ(other.eventUserData[0], &other);
  EXPECT_EQ(tracker.restartsIntoBootLoader(), 0);
}

TEST_F(OtauTest, ABootLoaderAdvertisingAv0IsAskedForItsImageByItsVersions) {
  SimTracker::Config config;
  config.initialMode = SimTracker::Mode::bootLoader;
  config.bootLoaderAv0 = true;
  SimTracker tracker(config);
  // Sizes 2, 3 and 40 set all three image type bits, and with one extra header byte the payload
  // starts at byte 24.
  const Bytes image = imageBytes(2, 3, 40, 1);
  {
    std::lock_guard lock(host.mutex);
    // The path the host answers with when asked for an image is set under host.mutex.
    host.imagePathAnswer = writeImage(image, "Imu_Boot_Firmware");
  }
  const CBLEDevice_t boot = connectBootLoader(tracker);
  ASSERT_TRUE(waitForFinalStatus());
  const auto queries = host.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].sd, "S132 2.0");
  EXPECT_EQ(queries[0].bl, "BL 3.4");
  // The query passes no status out-parameter.
  EXPECT_TRUE(queries[0].statusOutWasNull);
  EXPECT_EQ(queries[0].userData, &host);
  EXPECT_EQ(host.statuses.back().status.m_eState, eOTAUSucceeded);
  EXPECT_EQ(host.statuses.back().record.m_eDeviceState, eBootStateBootLoaderAv0);
  // The statuses carry the boot loader's own record, because no application-mode request came
  // first.
  EXPECT_EQ(host.statuses.back().record.m_bleDevicePointer, boot.m_bleDevicePointer);
  EXPECT_EQ(tracker.transfer().imageType, OTAU_IMAGE_SD | OTAU_IMAGE_BL | OTAU_IMAGE_APP);
  EXPECT_EQ(tracker.transfer().payload, Bytes(image.begin() + 24, image.end()));
}

TEST_F(OtauTest, ABootLoaderFoundWithoutARequestAsksTheHostForAnImage) {
  struct Case {
    const char* what;
    bool answerPath;
    bool runs;
  } cases[] = {{"host gives an image", true, true}, {"host gives none", false, false}};
  for (const Case& c : cases) {
    host.statuses.clear();
    {
      std::lock_guard lock(host.mutex);
      host.imagePathQueries.clear();
      // An empty answer means the host offers no image.
      host.imagePathAnswer = c.answerPath ? writeImage(imageBytes(0, 0, 10)) : std::string();
    }
    SimTracker::Config config;
    config.initialMode = SimTracker::Mode::bootLoader;
    SimTracker tracker(config);
    connectBootLoader(tracker);
    ASSERT_TRUE(runUntil([&] { return !host.queries().empty(); })) << c.what;
    const auto q = host.queries()[0];
    EXPECT_FALSE(q.sd) << c.what;  // state 1 reads no versions
    EXPECT_FALSE(q.bl) << c.what;
    if (c.runs) {
      ASSERT_TRUE(waitForFinalStatus()) << c.what;
      EXPECT_EQ(host.statuses.back().status.m_eState, eOTAUSucceeded) << c.what;
    } else {
      // With no path no transfer starts, so neither a status nor an image type reaches the
      // tracker.
      drainMain();
      EXPECT_TRUE(host.statuses.empty()) << c.what;
      EXPECT_FALSE(tracker.transfer().imageType) << c.what;
    }
    BLEClearDevicesList(handle);
  }
}

TEST_F(OtauTest, UninitializeDuringAnUpdateEndsItQuietly) {
  SimTracker tracker;
  tracker.setReaction(SimTracker::OtauStep::size, SimTracker::Reaction::silent);
  requestUpdate(tracker, writeImage(imageBytes(0, 0, 20)));
  connectBootLoader(tracker);
  ASSERT_TRUE(runUntil([&] { return tracker.transfer().sizesReceived; }));
  ASSERT_EQ(BLEUninitialize(handle), 1);
  // The handle is not used again after the close.
  handle = nullptr;
  // Only a weak reference is kept, so its expiry shows that every other owner, the update worker
  // included, has let go.
  std::weak_ptr<IMUController> weak = controller;
  controller.reset();
  // The worker lets go of the controller once it has seen the close.
  ASSERT_TRUE(runUntil([&] { return weak.expired(); }));
  // Ending an update by uninitializing posts no status at all.
  EXPECT_TRUE(host.statuses.empty());
}

}  // namespace
}  // namespace blelink::test
