// The 3D head's pose mapping and model, and the settings panel's camera
// choice when the camera list changed under an open list.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFontMetricsF>
#include <QLabel>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "AppUserDefaults.h"
#include "CameraController.h"
#include "DropDown.h"
#include "KeltoLoopAPI.h"
#include "KeltoLoopRemoteError.h"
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

// A service whose answer to every setter is set by the test, and which
// reports the buffer size it holds.
class AnsweringService final : public I_KeltoLoop {
 public:
  explicit AnsweringService(std::shared_ptr<std::atomic<std::int32_t>> answer) : m_answer(std::move(answer)) {}
  std::vector<std::string> GetListOfRenderDevices() override { return {"Built-in Output", "USB DAC"}; }
  std::int32_t SetRenderDevice(std::string) override { return *m_answer; }
  KeltoVirtualDriverSettings GetCurrentSettings() override { return {"Built-in Output", 512, false, false}; }
  std::int32_t SetBufferSize(std::uint16_t) override { return *m_answer; }
  std::int32_t SetMute(bool) override { return 0; }
  std::int32_t SetRecordToFile(bool) override { return 0; }
  bool IsJackInserted() override { return true; }
  bool IsPlaybackStarted() override { return false; }
  std::int32_t SetBypassAPOProcessing(bool) override { return 0; }
  std::string GetDefaultDevice() override { return "Built-in Output"; }
  std::string SetKeltoDefaultDevice() override { return "Built-in Output"; }
  std::int32_t GetAudioCycleCPUUsage() override { return 0; }

 private:
  std::shared_ptr<std::atomic<std::int32_t>> m_answer;
};

// A service client that always answers, every setter with 0, and never
// launches anything.
KeltoLoopAPI::Options AlwaysAnswering() {
  KeltoLoopAPI::Options options;
  options.makeClient = [] {
    return std::make_unique<AnsweringService>(std::make_shared<std::atomic<std::int32_t>>(0));
  };
  options.launchAgent = [] {};
  return options;
}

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
  static KeltoLoopAPI* service = nullptr;  // the panel's queued work may outlive the test
  service = new KeltoLoopAPI(AlwaysAnswering());
  CCameraController cameras;
  Delegate delegate;
  MenuView menu(QRect(-224, 0, 224, 446), nullptr, service, &cameras);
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

// Every text the buffer-size list can show, "Unknown" while the service has
// not answered among them, shows whole in the list's row; the list keeps its
// right edge in the panel and stays clear of its label.
TEST(SettingsPanel, TheBufferSizeListShowsEachOfItsTextsWhole) {
  testqt::app();
  static KeltoLoopAPI* service = nullptr;  // the panel's queued work may outlive the test
  service = new KeltoLoopAPI(AlwaysAnswering());
  CCameraController cameras;
  MenuView menu(QRect(0, 0, MenuView::kWidth, 446), nullptr, service, &cameras);
  PopUpButton* sizes = menu.bufferSizePopUpButton();
  ASSERT_EQ(sizes->currentName(), QLatin1String(MenuView::kUnknown)) << "before the service's first answer";
  for (const QString& name : QStringList{QLatin1String(MenuView::kUnknown)} + MenuView::bufferSizes()) {
    SCOPED_TRACE(name.toStdString());
    sizes->setCurrentContentByName(name);
    const TrackingButton* row = sizes->currentButton();
    ASSERT_EQ(row->getName(), name);
    EXPECT_LE(QFontMetricsF(row->titleFont()).horizontalAdvance(name), row->titleRect().width());
    EXPECT_LE(row->titleRect().right(), row->width());
  }
  EXPECT_EQ(sizes->geometry().right() + 1, MenuView::kWidth - 14);
  QLabel* label = nullptr;
  for (QLabel* l : menu.findChildren<QLabel*>())
    if (l->text() == QStringLiteral("Buffer Size")) label = l;
  ASSERT_NE(label, nullptr);
  EXPECT_GT(sizes->x(), label->geometry().right());
  EXPECT_EQ(sizes->y(), label->y() - 2);
}

// A choice the service cannot keep is told in the panel with its cause, and
// the list goes back to what the service holds; one it takes clears the notice.
TEST(SettingsPanel, AChoiceTheServiceCannotKeepIsToldAndTheListShowsWhatItHolds) {
  testqt::app();
  auto answer = std::make_shared<std::atomic<std::int32_t>>(0);
  KeltoLoopAPI::Options options;
  options.makeClient = [answer] { return std::make_unique<AnsweringService>(answer); };
  options.launchAgent = [] {};
  static KeltoLoopAPI* service = nullptr;  // the panel's queued work may outlive the test
  service = new KeltoLoopAPI(options);
  CCameraController cameras;
  MenuView menu(QRect(0, 0, 224, 446), nullptr, service, &cameras);
  PopUpButton* sizes = menu.bufferSizePopUpButton();
  ASSERT_TRUE(pumpUntil([&] { return sizes->currentName() == QStringLiteral("512"); }, 30000));

  struct Case {
    std::int32_t answer;
    PopUpButton* list;
    const char* choice;
    const char* told;  // nullptr: nothing
  };
  const Case cases[] = {
      {kKeltoLoopDiskFull, sizes, "1024", "the disk is full"},
      {kKeltoLoopNotKept, menu.outputDevicesPopUpButton(), "USB DAC", "preferences folder cannot be written"},
      {kKeltoLoopRefused, sizes, "64", "did not take the buffer size of 64 frames"},
      {0, sizes, "256", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    *answer = c.answer;
    c.list->setCurrentContentByName(QString::fromLatin1(c.choice));
    menu.popUpButton(c.list, 0, QString::fromLatin1(c.choice));
    if (c.told) {
      ASSERT_TRUE(pumpUntil([&] { return menu.settingNotice()->text().contains(QLatin1String(c.told)); }, 30000))
          << menu.settingNotice()->text().toStdString();
      EXPECT_FALSE(menu.settingNotice()->isHidden());
      EXPECT_TRUE(pumpUntil([&] { return sizes->currentName() == QStringLiteral("512"); }, 30000))
          << "the list shows the size the service holds";
    } else {
      EXPECT_TRUE(pumpUntil([&] { return menu.settingNotice()->isHidden(); }, 30000));
    }
  }
  cameras.tearDown();
}

// The setter calls a service answered, in order ("SetBufferSize 1024").
struct Taken {
  std::mutex lock;
  std::vector<std::string> calls;
  int count(const std::string& call) {
    std::lock_guard guard(lock);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

// A client whose calls fail (as they do against a service that takes them
// but never answers) while `down` is set.
class StuckClient final : public I_KeltoLoop {
 public:
  explicit StuckClient(std::shared_ptr<std::atomic<bool>> down, std::shared_ptr<Taken> taken = {})
      : m_down(std::move(down)), m_taken(std::move(taken)) {}
  std::vector<std::string> GetListOfRenderDevices() override {
    return check<std::vector<std::string>>({"USB DAC", "Built-in Output"});
  }
  std::int32_t SetRenderDevice(std::string name) override { return take("SetRenderDevice " + name); }
  KeltoVirtualDriverSettings GetCurrentSettings() override {
    return check(KeltoVirtualDriverSettings{"USB DAC", 512, false, false});
  }
  std::int32_t SetBufferSize(std::uint16_t frames) override { return take("SetBufferSize " + std::to_string(frames)); }
  std::int32_t SetMute(bool) override { return check(0); }
  std::int32_t SetRecordToFile(bool) override { return check(0); }
  bool IsJackInserted() override { return check(true); }
  bool IsPlaybackStarted() override { return check(false); }
  std::int32_t SetBypassAPOProcessing(bool) override { return check(0); }
  std::string GetDefaultDevice() override { return check(std::string("USB DAC")); }
  std::string SetKeltoDefaultDevice() override { return check(std::string("USB DAC")); }
  std::int32_t GetAudioCycleCPUUsage() override { return check(0); }

 private:
  template <typename T>
  T check(T answer) {
    if (*m_down) throw KeltoLoopRemoteError(KeltoLoopRemoteError::Kind::Transport, "no answer in time");
    return answer;
  }
  std::int32_t take(const std::string& call) {
    check(0);
    if (m_taken) {
      std::lock_guard guard(m_taken->lock);
      m_taken->calls.push_back(call);
    }
    return 0;
  }
  std::shared_ptr<std::atomic<bool>> m_down;
  std::shared_ptr<Taken> m_taken;
};

// A service whose process runs but does not answer: the panel says so (not
// "not running"), starting it again is not tried, and after a while the user
// is offered, once per outage, to end it and start it anew. Once the service
// answers, after the restart or by itself, the offer is taken back, and a
// late click on it leaves the service that is well alone. Meanwhile the
// output device and buffer size read as unknown, and both are read again
// once it answers.
TEST(SettingsPanel, AStuckServiceIsToldAsSuchAndARestartIsOfferedUntilItAnswers) {
  testqt::app();
  auto down = std::make_shared<std::atomic<bool>>(false);
  KeltoLoopAPI::Options options;
  options.makeClient = [down] { return std::make_unique<StuckClient>(down); };
  options.launchAgent = [] {};
  static KeltoLoopAPI* service = nullptr;  // the panel's queued work may outlive the test
  service = new KeltoLoopAPI(options);
  CCameraController cameras;
  MenuView menu(QRect(0, 0, 224, 446), nullptr, service, &cameras);
  // Counted on the panel's order queue, read here.
  std::atomic<int> launches{0}, restarts{0};
  QStringList offers;
  int withdrawn = 0;
  std::function<void()> offeredRestart;
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds
  menu.setServiceRestart([&] {
    ++launches;
    return servicelauncher::LaunchResult{};
  });
  MenuView::StuckService stuck;
  stuck.isRunning = [] { return true; };
  stuck.restart = [&] {
    ++restarts;
    servicelauncher::LaunchResult started;
    started.started = true;
    return started;
  };
  stuck.offer = [&](const QString& text, std::function<void()> restart) {
    offers << text;
    offeredRestart = std::move(restart);
  };
  stuck.withdraw = [&] { ++withdrawn; };
  stuck.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  menu.setStuckServiceHandling(stuck);
  ASSERT_TRUE(pumpUntil([&] { return menu.outputDevicesPopUpButton()->currentName() == "USB DAC"; }, 30000));

  const struct {
    const char* what;
    bool offerTaken;
    int restartsAfter;
  } outages[] = {{"the offer is taken", true, 1}, {"it answers by itself", false, 1}};
  for (int outage = 1; outage <= 2; ++outage) {
    const auto& c = outages[outage - 1];
    SCOPED_TRACE(c.what);
    *down = true;
    ASSERT_TRUE(pumpUntil([&] { return !menu.isServiceReachable(); }, 30000));
    EXPECT_EQ(menu.serviceStatusLabel()->text(), QStringLiteral("KeltoLoop does not answer"));
    EXPECT_FALSE(menu.serviceStatusLabel()->isHidden());
    EXPECT_EQ(menu.outputDevicesPopUpButton()->currentName(), QLatin1String(MenuView::kUnknown));
    EXPECT_EQ(menu.bufferSizePopUpButton()->currentName(), QLatin1String(MenuView::kUnknown));
    EXPECT_EQ(offers.size(), outage - 1) << "not before it has lasted a while";
    *now += 11;
    ASSERT_TRUE(pumpUntil([&] { return offers.size() == outage; }, 30000));
    EXPECT_TRUE(offers.back().contains(QLatin1String("Restarting it")));
    *now += 30;
    pumpUntil([] { return false; }, 1500);  // more refreshes find it stuck
    EXPECT_EQ(offers.size(), outage) << "offered once per outage";
    EXPECT_EQ(launches.load(), 0) << "starting a running service changes nothing";
    EXPECT_EQ(withdrawn, outage - 1);
    if (c.offerTaken) {
      offeredRestart();
      ASSERT_TRUE(pumpUntil([&] { return restarts == 1; }, 30000));
    }
    *down = false;
    ASSERT_TRUE(pumpUntil([&] { return menu.isServiceReachable(); }, 30000));
    EXPECT_TRUE(menu.serviceStatusLabel()->isHidden());
    EXPECT_EQ(withdrawn, outage) << "the offer is taken back once the service answers";
    EXPECT_TRUE(pumpUntil(
        [&] {
          return menu.outputDevicesPopUpButton()->currentName() == "USB DAC" &&
                 menu.bufferSizePopUpButton()->currentName() == "512";
        },
        30000))
        << "both settings are read again";
    offeredRestart();  // a click that comes too late
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(restarts.load(), c.restartsAfter) << "a service that answers is not restarted";
  }
  cameras.tearDown();
}

// A device or buffer size chosen while the service took no orders (the
// panel gave the choice up) is sent again once the service answers, so that
// it plays what the user chose.
TEST(SettingsPanel, AChoiceTheServiceNeverTookIsSentOnceItAnswersAgain) {
  testqt::app();
  auto down = std::make_shared<std::atomic<bool>>(false);
  auto taken = std::make_shared<Taken>();
  KeltoLoopAPI::Options options;
  options.makeClient = [down, taken] { return std::make_unique<StuckClient>(down, taken); };
  options.launchAgent = [] {};
  options.retryGiveUp = std::chrono::milliseconds(200);
  static KeltoLoopAPI* service = nullptr;  // the panel's queued work may outlive the test
  service = new KeltoLoopAPI(options);
  CCameraController cameras;
  MenuView menu(QRect(0, 0, 224, 446), nullptr, service, &cameras);
  MenuView::StuckService stuck;
  stuck.isRunning = [] { return true; };
  stuck.offer = [](const QString&, std::function<void()>) {};
  menu.setStuckServiceHandling(stuck);
  ASSERT_TRUE(pumpUntil([&] { return menu.outputDevicesPopUpButton()->currentName() == "USB DAC"; }, 30000));

  const struct {
    MenuView::Setting setting;
    PopUpButton* list;
    const char* choice;
    const char* sent;
  } cases[] = {
      {MenuView::kOutputDevice, menu.outputDevicesPopUpButton(), "Built-in Output", "SetRenderDevice Built-in Output"},
      {MenuView::kBufferSize, menu.bufferSizePopUpButton(), "1024", "SetBufferSize 1024"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    *down = true;
    menu.popUpButton(c.list, 1, QString::fromLatin1(c.choice));
    ASSERT_TRUE(pumpUntil([&] { return menu.unsentChoice(c.setting) == QString::fromLatin1(c.choice); }, 30000))
        << "given up";
    ASSERT_EQ(taken->count(c.sent), 0);
    *down = false;
    EXPECT_TRUE(pumpUntil([&] { return taken->count(c.sent) > 0; }, 30000)) << "sent once the service answers";
    EXPECT_EQ(menu.unsentChoice(c.setting), std::nullopt);
  }
  cameras.tearDown();
}

}  // namespace
