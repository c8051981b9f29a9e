/*
 * Tests the tracker-source chooser view: which source it starts on from the stored KeyIMUActiveKey
 * flag, what its labels and two buttons show, how clicks store the choice and reach the delegate,
 * and how its toast hides. Each test builds a 224×90 view through make(), which wires in the
 * recording delegate and shows the window. SetUp and TearDown clear the stored flag, so every test
 * starts with no setting.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "NoticePopup.h"
#include "TrackerChooser.h"
#include "controls_qapp.h"

namespace {

const QString kKey = QStringLiteral("KeyIMUActiveKey");

// Counts calls per source, so a test can check that a click on the source already chosen reports
// nothing.
class RecordingDelegate : public QObject, public TrackerDeviceViewDelegate {
 public:
  void enableIMU() override { ++imu; }
  void enableCamera() override { ++camera; }
  int imu = 0, camera = 0;
};

class ChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testqt::app();
    AppUserDefaults::standard().removeObject(kKey);
  }
  void TearDown() override { AppUserDefaults::standard().removeObject(kKey); }
  // The view reads the stored flag when it is built, so a test that presets the flag must do so
  // before calling make().
  std::unique_ptr<TrackerDeviceView> make() {
    auto view = std::make_unique<TrackerDeviceView>(QRect(0, 0, 224, 90));
    view->setDelegate(&delegate);
    testqt::showWindow(view.get());
    return view;
  }
  RecordingDelegate delegate;
};

TEST_F(ChooserTest, StartsOnCameraWithoutSetting) {
  auto view = make();
  EXPECT_FALSE(view->isImuActive());
  EXPECT_EQ(view->deviceLabel()->text(), QStringLiteral("Camera is Active"));
  EXPECT_EQ(view->cameraButton()->state(), 1);
  EXPECT_EQ(view->imuButton()->state(), 0);
  EXPECT_TRUE(view->statusLabel()->text().isEmpty());
  EXPECT_TRUE(view->toast()->isHidden());
  // The toast covers the view below its top 28 pixels: 90 - 28 = 62 high, the full 224 wide.
  EXPECT_EQ(view->toast()->geometry(), QRect(0, 28, 224, 62));
}

TEST_F(ChooserTest, SwitchingSourcesPersistsAndReportsOncePerChange) {
  auto view = make();
  view->setStatus(QStringLiteral("Scanning"));
  testqt::click(view->imuButton());
  // A second click on the source already chosen leaves the delegate count at 1.
  testqt::click(view->imuButton());  // already the source
  EXPECT_EQ(delegate.imu, 1);
  EXPECT_TRUE(AppUserDefaults::standard().boolForKey(kKey));
  EXPECT_EQ(view->deviceLabel()->text(), QStringLiteral("Jk Tracker"));
  // The status set before switching stays shown while the tracker is the source; switching to the
  // camera clears it.
  EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Scanning"));
  EXPECT_EQ(view->imuButton()->state(), 1);
  EXPECT_EQ(view->cameraButton()->state(), 0);

  testqt::click(view->cameraButton());
  testqt::click(view->cameraButton());
  EXPECT_EQ(delegate.camera, 1);
  EXPECT_FALSE(AppUserDefaults::standard().boolForKey(kKey));
  // Choosing the camera stores false rather than removing the key.
  EXPECT_TRUE(AppUserDefaults::standard().hasObject(kKey));
  EXPECT_TRUE(view->statusLabel()->text().isEmpty());
  EXPECT_EQ(view->deviceLabel()->text(), QStringLiteral("Camera is Active"));
  EXPECT_EQ(view->cameraButton()->state(), 1);
  EXPECT_EQ(view->imuButton()->state(), 0);
}

TEST_F(ChooserTest, StartsOnTrackerWhenStored) {
  AppUserDefaults::standard().setBool(kKey, true);
  auto view = make();
  EXPECT_TRUE(view->isImuActive());
  EXPECT_EQ(view->deviceLabel()->text(), QStringLiteral("Jk Tracker"));
  EXPECT_EQ(view->imuButton()->state(), 1);
}

TEST_F(ChooserTest, MissingNameAndStatus) {
  auto view = make();
  view->setStatus(QStringLiteral("Connected"));
  // A missing status leaves the last one shown, while a missing device name brings back the
  // default label.
  view->setStatus(std::nullopt);
  EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Connected"));
  view->setDeviceName(QStringLiteral("JK-42"));
  EXPECT_EQ(view->deviceLabel()->text(), QStringLiteral("JK-42"));
  view->setDeviceName(std::nullopt);
  EXPECT_EQ(view->deviceLabel()->text(), QStringLiteral("Jk Tracker"));
}

TEST_F(ChooserTest, ToastHidesAfterItsTime) {
  auto view = make();
  view->setToastDurationMs(200);
  view->showToast();
  EXPECT_FALSE(view->toast()->isHidden());
  // Showing the toast again while it is visible must still let it hide, within the 30-second wait.
  view->showToast();
  ASSERT_TRUE(testqt::waitFor([&] { return view->toast()->isHidden(); }, 30000));
}

}  // namespace
