// The 3D head's pose mapping and model, and the settings panel's camera
// choice when the camera list changed under an open list.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <numbers>

#include "AppUserDefaults.h"
#include "CameraController.h"
#include "KeltoLoopAPI.h"
#include "MenuView.h"
#include "SceneKitView.h"
#include "TrackingSource.h"
#include "camera.h"
#include "controls_qapp.h"
#include "dispatch.h"

namespace {

namespace cam = kelto::host::camera;

HeadTrackingData_t pose(float w, float x, float y, float z, float px = 0, float py = 0, float pz = 0) {
  HeadTrackingData_t p{};
  p.data[1] = w, p.data[2] = x, p.data[3] = y, p.data[4] = z;
  p.data[5] = px, p.data[6] = py, p.data[7] = pz;
  return p;
}

TEST(HeadPoseToScene, MapsTheTrackersAxesAndPosition) {
  const float s = std::sin(std::numbers::pi_v<float> / 4);  // half of a quarter turn
  struct Case {
    const char* what;
    HeadTrackingData_t pose;
    QVector3D axis;
    float angle;
    QVector3D position;
  };
  const Case cases[] = {
      {"identity: no rotation, no axis", pose(1, 0, 0, 0), {0, 0, 0}, 0.0f, {0, 0, 0}},
      {"w rounded above 1 counts as 1", pose(1.0000001f, 0, 0, 0), {0, 0, 0}, 0.0f, {0, 0, 0}},
      {"w rounded below -1 counts as -1", pose(-1.0000002f, 0, 0, 0), {0, 0, 0}, 2 * std::numbers::pi_v<float>, {}},
      {"a quarter turn about z spins about the line of sight", pose(s, 0, 0, s), {0, -1, 0}, std::numbers::pi_v<float> / 2, {}},
      {"the tracker's x stays x", pose(s, s, 0, 0), {1, 0, 0}, std::numbers::pi_v<float> / 2, {}},
      {"the tracker's y becomes -z", pose(s, 0, s, 0), {0, 0, -1}, std::numbers::pi_v<float> / 2, {}},
      {"position: 25 units per unit, axes swapped", pose(1, 0, 0, 0, 0.1f, 0.2f, 0.3f), {0, 0, 0}, 0.0f,
       {-2.5f, -7.5f, 5.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SceneHeadPose out = HeadPoseToScene(c.pose);
    EXPECT_NEAR(out.angle, c.angle, 1e-5f);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(out.axis[k], c.axis[k], 1e-5f);
      EXPECT_NEAR(out.position[k], c.position[k], 1e-5f);
    }
    EXPECT_TRUE(std::isfinite(out.angle));
  }
}

TEST(HeadModel, TheShippedModelHasBothNodesAndAMissingFileLoadsNothing) {
  const HeadModel model = LoadHeadModel(QLatin1String(SceneKitView::kModelPath));
  ASSERT_TRUE(model.loaded);
  ASSERT_TRUE(model.faceTextures.found);
  ASSERT_TRUE(model.dots.found);
  EXPECT_FALSE(model.faceTextures.triangles.empty());
  EXPECT_TRUE(model.dots.triangles.empty()) << "the dots are a point cloud";
  const std::size_t vertices = model.faceTextures.positions.size() / 3;
  for (unsigned i : model.faceTextures.triangles) ASSERT_LT(i, vertices);
  // Scaled by the view's 0.08 the head fits the camera's view 60 units away
  // (about 69 units high at that distance).
  float top = 0, bottom = 0;
  for (std::size_t i = 2; i < model.faceTextures.positions.size(); i += 3) {
    top = std::max(top, model.faceTextures.positions[i]);
    bottom = std::min(bottom, model.faceTextures.positions[i]);
  }
  EXPECT_GT((top - bottom) * SceneKitView::kNodeScale, 25.0f);
  EXPECT_LT((top - bottom) * SceneKitView::kNodeScale, 60.0f);

  EXPECT_FALSE(LoadHeadModel(QStringLiteral("/nonexistent/JKHead.dae")).loaded);
  QTemporaryDir dir;
  QFile broken(dir.filePath(QStringLiteral("broken.dae")));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("<COLLADA><library_geometries><geometry id=\"g\"><float_array>1 2");
  broken.close();
  EXPECT_FALSE(LoadHeadModel(broken.fileName()).loaded) << "a cut file is refused, not half read";
}

// A service that answers at once.
class QuietService final : public I_KeltoLoop {
 public:
  std::vector<std::string> GetListOfRenderDevices() override { return {"Built-in Output"}; }
  std::int32_t SetRenderDevice(std::string) override { return 0; }
  KeltoVirtualDriverSettings GetCurrentSettings() override { return {"Built-in Output", 512, false, false}; }
  std::int32_t SetBufferSize(std::uint16_t) override { return 0; }
  std::int32_t SetMute(bool) override { return 0; }
  std::int32_t SetRecordToFile(bool) override { return 0; }
  bool IsJackInserted() override { return true; }
  bool IsPlaybackStarted() override { return false; }
  std::int32_t SetBypassAPOProcessing(bool) override { return 0; }
  std::string GetDefaultDevice() override { return "Built-in Output"; }
  std::string SetKeltoDefaultDevice() override { return "Built-in Output"; }
  std::int32_t GetAudioCycleCPUUsage() override { return 0; }
};

class Delegate : public MenuViewDelegate {
 public:
  void menuViewShouldHide(bool) override {}
  void setCameraWithName(const QString& name) override { names << name; }
  void IMUChangedState(bool) override {}
  QStringList names;
};

// Qt's events and the main queue together (the panel returns to the main
// queue after a camera switch).
bool pumpUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    kelto::host::dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(5));
  }
  return done();
}

QString activeCameraID() {
  return CameraProperties::initWithDictionary(
             AppUserDefaults::standard().dictionaryForKey(QLatin1String(kCurrentActiveCameraKey)))
      .m_uniqueID;
}

// The camera list's row tags are positions in the camera array of the
// refresh that filled the list. A camera unplugged while the list is open
// shifts or shortens that array: the choice must reach the camera that was
// chosen, or nothing.
TEST(SettingsPanel, ACameraChoiceAfterTheListChangedReachesTheChosenCameraOrNothing) {
  testqt::app();
  CCameraController::setRetryPause(std::chrono::milliseconds(1));
  for (const auto& [name, id] : {std::pair{"Cam A", "id-a"}, {"Cam B", "id-b"}, {"Cam C", "id-c"}}) {
    cam::SyntheticCameraOptions camera;
    camera.localizedName = name;
    camera.uniqueID = id;
    cam::addSyntheticCamera(camera);
  }
  AppUserDefaults::standard().setDictionary(QLatin1String(kCurrentActiveCameraKey),
                                            CameraProperties("Cam A", "id-a").toDictionary());
  KeltoLoopAPI::Options options;
  options.makeClient = [] { return std::make_unique<QuietService>(); };
  options.launchAgent = [] {};
  KeltoLoopAPI service(options);
  CCameraController cameras;
  Delegate delegate;
  MenuView menu(QRect(-224, 0, 224, 446), nullptr, &service, &cameras);
  menu.setMenuDelegate(&delegate);
  ASSERT_EQ(menu.cameras().size(), 3u);

  // "Cam C" was row 2 when the list opened; "Cam B" is unplugged meanwhile.
  ASSERT_TRUE(cam::removeSyntheticCamera("id-b"));
  menu.autoReloadData();
  ASSERT_EQ(menu.cameras().size(), 2u);
  menu.setChoosenCameraDeviceByIndex(2, QStringLiteral("Cam C"));
  ASSERT_TRUE(pumpUntil([&] { return !delegate.names.isEmpty(); }, 30000));
  EXPECT_EQ(delegate.names.front(), QStringLiteral("Cam C"));
  EXPECT_EQ(activeCameraID(), QStringLiteral("id-c"));

  // A camera that is gone altogether: nothing is switched or stored.
  menu.setChoosenCameraDeviceByIndex(1, QStringLiteral("Cam B"));
  menu.setChoosenCameraDeviceByIndex(7, QString());
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(delegate.names.size(), 1);
  EXPECT_EQ(activeCameraID(), QStringLiteral("id-c"));

  // Choosing the camera in use does nothing.
  menu.setChoosenCameraDeviceByIndex(1, QStringLiteral("Cam C"));
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(delegate.names.size(), 1);

  cameras.tearDown();
  cam::removeSyntheticCamera("id-a");
  cam::removeSyntheticCamera("id-c");
}

}  // namespace
