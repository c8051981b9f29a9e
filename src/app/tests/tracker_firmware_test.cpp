/*
 * Tests reading firmware files and running over-the-air updates of the tracker. FirmwareReader
 * takes a version from image bytes, checks whether a file is well formed, and compares it with the
 * tracker's version. FirmwareUpdatePopup is driven through its states: offer, first step with
 * progress, a wait for the tracker to restart, second step, and then done or failed. The
 * controller gets a version answer, plans how many updates to run and whether they cover the boot
 * loader and application, then runs an update against a SimTracker that restarts into its boot
 * loader. Images in firmwareDir and marker files in desktopDir decide the plan.
 */
#include "tracker_test_support.h"

#include <cmath>

namespace trackertest {
namespace {

// A version packs the major number in the low byte and the minor in the high byte, so 0x0302 reads
// as 2.3.
TEST(FirmwareReaderTest, VersionBytesFollowTheImageLength) {
  struct Case {
    Bytes data;
    std::uint16_t version;
  } cases[] = {
      {Bytes(16, 9), 0},                // not longer than 16 bytes: 0.0
      {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 0x0700},  // 17 bytes: major 0, minor 7
      {image(2, 3), 0x0302},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirmwareReader::getFirmwareVersionFromData(c.data), c.version) << c.data.size();
  }
  // 0x0302 has low byte 2 (major) and high byte 3 (minor), giving "2.3".
  EXPECT_EQ(FirmwareReader::getVersionString(0x0302), QStringLiteral("2.3"));
  EXPECT_EQ(FirmwareReader::getVersionString(0x0700), QStringLiteral("0.7"));
}

// Majors are compared first, and minors only when the majors are equal, so 1.9 to 2.0 is newer and
// 2.0 to 1.9 is not.
TEST(FirmwareReaderTest, UpdateRuleComparesMajorThenMinor) {
  struct Case {
    unsigned trackerMajor, trackerMinor, imageMajor, imageMinor;
    bool newer;
  } cases[] = {
      {1, 2, 1, 3, true},  {2, 0, 1, 9, false}, {1, 3, 1, 3, false},
      {1, 9, 2, 0, true},  {0, 0, 0, 0, false},  // a missing image is never newer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firmwareImageIsNewer(c.trackerMajor, c.trackerMinor, c.imageMajor, c.imageMinor), c.newer)
        << c.trackerMajor << "." << c.trackerMinor << " vs " << c.imageMajor << "." << c.imageMinor;
  }
}

TEST(FirmwareReaderTest, OnlyWellFormedImagesAreOffered) {
  kelto::test::TempDir dir;
  Bytes truncated = image(9, 9, 100);
  truncated.resize(60);  // declares 100 payload bytes, holds 37
  Bytes extraPastEnd = image(9, 9, 0);
  extraPastEnd[22] = 200;
  struct Case {
    const char* what;
    std::optional<Bytes> file;
    bool offered;
  } cases[] = {
      {"whole image", image(9, 9), true},
      {"missing", std::nullopt, false},
      {"truncated payload", truncated, false},
      {"extra bytes past the end", extraPastEnd, false},
      {"header only", Bytes(20, 0xFF), false},
  };
  for (const Case& c : cases) {
    // The previous case's file is deleted first; otherwise the missing case would still find an
    // image.
    std::filesystem::remove(dir.path() + "/Imu_App_Firmware");
    if (c.file) writeFile(dir.path() + "/Imu_App_Firmware", *c.file);
    FirmwareReader reader(dir.path());
    // The tracker claims 1.0, so any usable 9.9 image is newer, and only whether the file is well
    // formed decides the result.
    EXPECT_EQ(reader.shouldUpdateApplication(1, 0), c.offered) << c.what;
    // The static check on the file's path must give the same answer as the offer decision.
    EXPECT_EQ(FirmwareReader::isUsableImage(reader.pathForApp()), c.offered) << c.what;
  }
}

TEST(FirmwareUpdatePopupTest, TwoStepTextsProgressAndRestartWait) {
  testqt::app();
  FirmwareUpdatePopup::Timings timings;
  // Short timings keep the start delay and the restart wait inside the test's run time.
  timings.startDelay = std::chrono::milliseconds(1);
  timings.restartWait = std::chrono::milliseconds(10);
  // The 2 sets two steps, which is why the progress text counts 1/2 and 2/2.
  FirmwareUpdatePopup popup(QRect(0, 0, 300, 185), 2, timings);
  EXPECT_EQ(popup.text(), QString::fromUtf8(FirmwareUpdatePopup::kOfferText));
  EXPECT_EQ(popup.visibleButtons(), (QStringList{"update", "noupdate"}));

  popup.doOtauPressed();
  EXPECT_EQ(popup.text(), QStringLiteral("Over the air update 1/2 in progress..."));
  EXPECT_EQ(popup.visibleButtons(), QStringList{"cancel"});
  EXPECT_TRUE(popup.progressShown());

  struct Pct {
    double in;
    QString shown;
    int width;
  } pcts[] = {{50.0, "50%", 123}, {150.0, "100%", 246}, {-3.0, "0%", 0}, {std::nan(""), "0%", 0}};
  for (const Pct& p : pcts) {
    popup.setPercentage(p.in);
    EXPECT_EQ(popup.percentText(), p.shown) << p.in;
    EXPECT_EQ(popup.progressWidth(), p.width) << p.in;
  }

  popup.updateComplete();
  EXPECT_EQ(popup.text(), QString::fromUtf8(FirmwareUpdatePopup::kBetweenStepsText));
  // After step one the popup waits for the tracker to restart; the progress bar is hidden during
  // this wait.
  EXPECT_TRUE(popup.isWaitingToResetIMU());
  EXPECT_FALSE(popup.progressShown());
  // Starting the second step ends the wait, so the 10 ms restart timer running out below must not
  // fail the update.
  popup.OTAUSecondStepStarted();
  EXPECT_EQ(popup.text(), QStringLiteral("Over the air update 2/2 in progress..."));
  EXPECT_FALSE(popup.isWaitingToResetIMU());
  dispatch::runMainFor(std::chrono::milliseconds(30));  // the restart wait passes harmlessly
  EXPECT_EQ(popup.state(), FirmwareUpdatePopup::State::secondStep);
  popup.updateComplete();
  EXPECT_EQ(popup.text(), QString::fromUtf8(FirmwareUpdatePopup::kDoneText));
  EXPECT_EQ(popup.visibleButtons(), QStringList{"done"});

  // A tracker that does not come back for the second step fails it.
  FirmwareUpdatePopup waiting(QRect(0, 0, 300, 185), 2, timings);
  waiting.doOtauPressed();
  // With no second-step start after the first step, the restart wait runs out and the popup moves
  // to failed.
  waiting.updateComplete();
  ASSERT_TRUE(runUntil([&] { return waiting.state() == FirmwareUpdatePopup::State::failed; }));
  EXPECT_EQ(waiting.text(), QString::fromUtf8(FirmwareUpdatePopup::kFailedText));
  EXPECT_EQ(waiting.visibleButtons(), (QStringList{"ok", "help"}));
  // Failed shows ok and help; the ok button's x position is checked as 15.
  EXPECT_EQ(waiting.okButtonX(), 15);
}

class TrackerFirmwareTest : public TrackerFixture {
 protected:
  // Null whenever the controller has no update popup, for example when nothing was planned.
  FirmwareUpdatePopup* popup() { return controller->otauView(); }
  bool popupVisible() {
    GenericPopUpWindow* window = controller->popupWindow();
    return window && window->isVisible();
  }
  bool popupIn(FirmwareUpdatePopup::State state) {
    FirmwareUpdatePopup* p = popup();
    return p && p->state() == state;
  }
  // Waits for the update offer, then lets a connection's repeated ready
  // reports and their version answers arrive.
  void settle() {
    ASSERT_TRUE(runUntil([&] { return popupIn(FirmwareUpdatePopup::State::offer); }));
    // One connection may report ready more than once, each time with a version answer; 50 ms lets
    // them all arrive before the test acts.
    dispatch::runMainFor(std::chrono::milliseconds(50));
  }
  // Version answer: application major/minor, boot loader major/minor.
  static std::uint32_t version(unsigned am, unsigned an, unsigned bm, unsigned bn) {
    // The application major sits in the lowest byte and the boot loader minor in the highest, so
    // version(1, 2, 3, 4) is 0x04030201.
    return am | an << 8 | bm << 16 | bn << 24;
  }
};

TEST_F(TrackerFirmwareTest, TheVersionAnswerDecidesThePlan) {
  struct Case {
    const char* what;
    const char* marker;  // on the desktop
    std::uint32_t tracker;
    int updates;
    bool bootLoader, application;
  } cases[] = {
      {"application older", nullptr, version(1, 2, 3, 4), 1, false, true},
      {"both older", nullptr, version(1, 2, 3, 3), 2, true, true},
      {"tracker newer", nullptr, version(2, 0, 3, 5), 0, false, false},
      {"equal, two steps forced", "ForceOTAU.2", version(1, 3, 3, 4), 2, true, true},
      {"equal, one step forced", "ForceOTAU.1", version(1, 3, 3, 4), 1, false, true},
  };
  // The application image is 1.3 and the boot loader image is 3.4. Each case's answer is judged
  // against these two files.
  writeFile(firmwareDir + "/Imu_App_Firmware", image(1, 3));
  // Versions 1.2/3.3 mean both are older, so 2 updates with the boot loader. 2.0/3.5 means 0.
  // Equal versions update only when a marker forces one or two steps.
  writeFile(firmwareDir + "/Imu_Boot_Firmware", image(3, 4, 0, 30));
  for (const Case& c : cases) {
    std::filesystem::remove(desktopDir + "/ForceOTAU.1");
    std::filesystem::remove(desktopDir + "/ForceOTAU.2");
    // At most one marker exists per case, because both are removed first.
    if (c.marker) writeFile(desktopDir + "/" + c.marker, {});
    controller.reset();
    // A fresh controller per case keeps counts, flags and the popup from carrying over from the
    // case before.
    makeController();
    // The static callback takes the controller as its context and the packed version as its value,
    // as a library callback would.
    CIMUController::BLEFirmwarePreferencesRecieved(nullptr, c.tracker, controller.get());
    EXPECT_EQ(controller->nNumOfUpdates, c.updates) << c.what;
    EXPECT_EQ(controller->bShouldUpdateBL, c.bootLoader) << c.what;
    EXPECT_EQ(controller->bShouldUpdateApp, c.application) << c.what;
    EXPECT_EQ(popup() != nullptr, c.updates > 0) << c.what;
    // A planned update both creates the popup and holds the controller waiting for the user.
    EXPECT_EQ(controller->bWaitingForUser, c.updates > 0) << c.what;
  }
  // The version string shows the last answer, 1.3 and 3.4 from the equal cases.
  EXPECT_EQ(controller->versionString(), QStringLiteral("A:1.3 B:3.4"));
}

TEST_F(TrackerFirmwareTest, AVersionAnswerWhileAnUpdateIsRequestedChangesNothing) {
  writeFile(firmwareDir + "/Imu_App_Firmware", image(1, 3));
  makeController();
  controller->userStartsOtau();  // nothing planned: requested, watchdog only
  ASSERT_TRUE(controller->otauRequested());
  // With an update already requested, an answer showing an older application plans nothing and
  // opens no popup.
  CIMUController::BLEFirmwarePreferencesRecieved(nullptr, version(1, 2, 3, 4), controller.get());
  EXPECT_EQ(controller->nNumOfUpdates, 0);
  EXPECT_EQ(popup(), nullptr);
}

TEST_F(TrackerFirmwareTest, OneStepUpdateRunsThroughTheBootLoaderAndSucceeds) {
  writeFile(firmwareDir + "/Imu_App_Firmware", image(1, 3));
  bt::SimTracker::Config config;
  // After its update the tracker reports 1.3, so the reconnection at the end finds nothing newer
  // to offer.
  config.softwareRevisionAfterUpdate = "Av1.3 Bv3.4";
  bt::SimTracker tracker(config);  // "Av1.2 Bv3.4"
  activate();
  connect(tracker);
  settle();
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(controller->popupWindow()->windowTitle(), QStringLiteral("Jk Head Tracker"));
  EXPECT_EQ(popup()->state(), FirmwareUpdatePopup::State::offer);

  popup()->doOtauPressed();
  EXPECT_EQ(popup()->text(), QStringLiteral("Over the air update in progress..."));
  // Pressing update restarts the tracker into its boot loader; the request stays set across the
  // dropped link.
  ASSERT_TRUE(runUntil([&] { return tracker.mode() == bt::SimTracker::Mode::bootLoader; }));
  EXPECT_TRUE(controller->otauRequested());
  // The restart drops the link; the controller scans and connects the boot loader.
  ASSERT_TRUE(runUntil([&] { return controller->isScanning(); }));
  // The restarted tracker advertises as a boot loader, which the controller connects to send the
  // image.
  tracker.advertise();
  ASSERT_TRUE(runUntil([&] { return popupIn(FirmwareUpdatePopup::State::done); }));
  EXPECT_EQ(popup()->text(), QStringLiteral("Update successful!"));
  EXPECT_TRUE(tracker.transfer().activated);
  EXPECT_EQ(tracker.transfer().appSize, 41u);
  // Success clears the request flag, but the controller keeps waiting until the user closes the
  // popup.
  EXPECT_FALSE(controller->otauRequested());
  EXPECT_TRUE(controller->bWaitingForUser);  // progress came: no scan until the user closes

  // Scan count before closing, so the next scan is shown to come only from pressing done.
  const int scansBefore = delegate.scans;
  popup()->doneButtonPressed();
  EXPECT_FALSE(popupVisible());
  EXPECT_EQ(controller->nNumOfUpdates, 0);
  EXPECT_FALSE(controller->bWaitingForUser);
  // Closing the popup resets the update count and the waiting flag, and only then does scanning
  // resume.
  ASSERT_TRUE(runUntil([&] { return delegate.scans > scansBefore; }));
  connect(tracker);  // back in application mode, with nothing more to offer
  drainMain();
  EXPECT_EQ(controller->versionString(), QStringLiteral("A:1.3 B:3.4"));
  EXPECT_EQ(popup(), nullptr);
}

TEST_F(TrackerFirmwareTest, FailuresShowTheFailedStateAndOkResets) {
  struct Case {
    const char* what;
    bool validationRefused;  // else the boot loader never shows up: the watchdog fails it
  } cases[] = {{"validation refused", true}, {"no progress", false}};
  for (const Case& c : cases) {
    controller.reset();
    // A long watchdog lets only the refused validation fail the first case. In the second case the
    // boot loader never advertises, so the 200 ms watchdog gives the failure.
    otauWatchdog = c.validationRefused ? std::chrono::seconds(120) : std::chrono::milliseconds(200);
    writeFile(firmwareDir + "/Imu_App_Firmware", image(1, 3));
    bt::SimTracker tracker;
    if (c.validationRefused) tracker.setReaction(bt::SimTracker::OtauStep::validate, bt::SimTracker::Reaction::fail);
    activate();
    connect(tracker);
    settle();
    ASSERT_NE(popup(), nullptr) << c.what;
    popup()->doOtauPressed();
    ASSERT_TRUE(runUntil([&] { return controller->otauRequested(); })) << c.what;
    if (c.validationRefused) {
      // After the restart the controller scans, and the boot loader is advertised so the
      // validation step is reached and refused.
      ASSERT_TRUE(runUntil([&] { return controller->isScanning(); })) << c.what;
      tracker.advertise();
    }
    ASSERT_TRUE(runUntil([&] { return popupIn(FirmwareUpdatePopup::State::failed); })) << c.what;
    EXPECT_EQ(popup()->text(), QStringLiteral("Update failed!\nPlease reconnect the Jk Head Tracker and try again."))
        << c.what;
    EXPECT_EQ(popup()->visibleButtons(), (QStringList{"ok", "help"})) << c.what;
    // Neither failure activates an image on the tracker.
    EXPECT_FALSE(tracker.transfer().activated) << c.what;
    EXPECT_TRUE(controller->otauResultDisplayed()) << c.what;

    // Closing the failed popup resets the update count and the request flag.
    popup()->closeWindow();
    EXPECT_FALSE(popupVisible()) << c.what;
    EXPECT_EQ(controller->nNumOfUpdates, 0) << c.what;
    EXPECT_FALSE(controller->otauRequested()) << c.what;
    // The controller is dropped and the loop drained so its pending callbacks cannot reach the
    // next case.
    controller.reset();
    drainMain();
  }
}

TEST_F(TrackerFirmwareTest, AnImageSpoiledAfterTheOfferIsNotSent) {
  writeFile(firmwareDir + "/Imu_App_Firmware", image(1, 3));
  bt::SimTracker tracker;
  activate();
  connect(tracker);
  settle();
  ASSERT_NE(popup(), nullptr);
  Bytes spoiled = image(1, 3);
  // Cutting the image to 40 bytes makes it unusable after the offer was made, so the check when
  // update is pressed must catch it.
  spoiled.resize(40);
  writeFile(firmwareDir + "/Imu_App_Firmware", spoiled);
  popup()->doOtauPressed();
  ASSERT_TRUE(runUntil([&] { return popupIn(FirmwareUpdatePopup::State::failed); }));
  // The unusable image fails the update before the tracker is ever told to restart.
  EXPECT_EQ(tracker.restartsIntoBootLoader(), 0);
  EXPECT_FALSE(controller->otauRequested());
}

TEST_F(TrackerFirmwareTest, DecliningClosesThePopupAndTheOfferReturnsAtTheNextConnection) {
  writeFile(firmwareDir + "/Imu_App_Firmware", image(1, 3));
  bt::SimTracker tracker;
  activate();
  connect(tracker);
  settle();
  ASSERT_NE(popup(), nullptr);
  // Declining shows a cancel message with only ok, and the popup stays open until closed.
  popup()->noOtauPressed();
  EXPECT_EQ(popup()->text(), QStringLiteral("Jk Head Tracker firmware update cancelled."));
  EXPECT_EQ(popup()->visibleButtons(), QStringList{"ok"});
  popup()->closeWindow();
  EXPECT_FALSE(popupVisible());
  EXPECT_FALSE(controller->bWaitingForUser);

  tracker.sendOrientation(8192, 0, 0, 0, 3);  // tracking goes on
  // Declining leaves the stream running: x = 8192 still arrives as 0.5 in data[2].
  ASSERT_TRUE(runUntil([&] { return std::fabs(shm->live.data[2] - 0.5f) < 1e-4f; }));

  tracker.dropLink();
  ASSERT_TRUE(runUntil([&] { return controller->isScanning(); }));
  // The refusal lasts only for that connection; connecting again shows the offer once more.
  connect(tracker);
  ASSERT_TRUE(runUntil([&] { return popupVisible() && popup() != nullptr; }));
  EXPECT_EQ(popup()->state(), FirmwareUpdatePopup::State::offer);
}

}  // namespace
}  // namespace trackertest
