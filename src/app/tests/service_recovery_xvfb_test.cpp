// The application built from its shipped parts, in this process, against the
// built KeltoLoop on the simulated devices, whose preferences leave the DSP
// out as the application's last quit left them. The service hangs while the
// application starts (it is stopped, then answers again or is restarted
// through the application's offer) or another program restarts it with its
// settings reset: once it answers, the headphones play what the window shows
// (the effect on: rendered), the offer to restart it is gone, and the
// settings panel shows the service's settings instead of placeholders. The
// application's patience is shortened so that a hang outlasts its launch in
// seconds. Runs on a virtual X display (Xvfb) under dbus-run-session.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "AppUserDefaults.h"
#include "DropDown.h"
#include "JKControler.h"
#include "KeltoLoopAPI.h"
#include "MainWindow.h"
#include "MenuView.h"
#include "ServiceLauncher.h"
#include "audio_rig.h"
#include "stop_process.h"
#include "xvfb_display.h"

// Fontconfig and the X/OpenGL client libraries keep caches for the life of
// the process; the leak checker of sanitizer builds would report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libGLX\nleak:libGL.so\nleak:swrast_dri.so\nleak:libgallium\nleak:libLLVM\n"
         "leak:libxcb\nleak:libX11.so\nleak:libdbus-1.so\n";
}

namespace {

using namespace startorder;

// The application's patience with the service, short for the test: one call
// waits kCallTimeout for its answer, a request is given up after kRetryGiveUp.
constexpr auto kCallTimeout = std::chrono::milliseconds(1000);
constexpr auto kRetryGiveUp = std::chrono::milliseconds(3000);

// Runs the application until done(), bounded for a loaded machine only.
bool pumpUntil(const std::function<bool()>& done) { return xvfbtest::pumpUntil(done, std::chrono::seconds(60)); }

// The panel's offer to restart a service that does not answer, while it shows.
QMessageBox* restartOffer() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("stuckService") && w->isVisible()) return qobject_cast<QMessageBox*>(w);
  return nullptr;
}

// The KeltoLoop processes of this test (its IPC namespace), whoever started them.
std::vector<pid_t> ownServices() {
  std::vector<pid_t> own;
  for (const pid_t pid : ProcessesOf(KELTO_SERVICE_PROGRAM))
    if (servicelauncher::processEnvironmentValue(pid, "KELTO_IPC_NAMESPACE") ==
        QString::fromStdString(kelto::host::ipcNamespace()))
      own.push_back(pid);
  return own;
}

enum class Outage {
  shortStall,         // stopped at launch, answering again while the launch still asks
  answersAgain,       // stopped at launch, answering again after the launch gave up
  restartedByOffer,   // stopped at launch, restarted through the application's offer
  restartedElsewhere  // restarted by another program after the launch, its settings reset
};

struct Row {
  const char* name;
  Outage outage;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ServiceRecovery : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(kelto::host::systemRoot(), "/") << "tests run under a root of their own";
    InstallSystemFiles();
  }

  void SetUp() override {
    if (!xvfbtest::app()) GTEST_SKIP() << "Xvfb is not installed";
    AppUserDefaults& defaults = AppUserDefaults::standard();
    defaults.setString(QStringLiteral("UpdateServiceURL"), QStringLiteral("http://127.0.0.1:1"));
    defaults.setString(QStringLiteral("KDontShowAgainKey4"), QStringLiteral("YES"));
    defaults.synchronize();
    rig_ = std::make_unique<SimRig>(/*bypassed=*/true);
    rig_->whileListening = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
    rig_->StartAudio();
  }

  void TearDown() override {
    if (delegate_) delegate_->applicationWillTerminate();
    delegate_.reset();
    // A service the application started again is not the rig's child.
    for (const pid_t pid : ownServices()) Started().push_back(pid);
    servicelauncher::stopService();
    rig_.reset();
  }

  // Listens until the headphones play `sound` or a loaded machine has had
  // ample time; the levels heard last.
  Levels listenFor(Sound sound, const char* what) {
    Levels heard{-200.0, -200.0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      heard = rig_->Listen();
      std::printf("%s, %s: left %.1f dBFS, right %.1f dBFS\n", GetParam().name, what, heard.left, heard.right);
    } while (!IsHeard(heard, sound) && std::chrono::steady_clock::now() < end);
    return heard;
  }

  std::unique_ptr<SimRig> rig_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_P(ServiceRecovery, TheHeadphonesPlayWhatTheWindowShowsOnceTheServiceAnswers) {
  const Outage outage = GetParam().outage;
  ASSERT_TRUE(IsHeard(listenFor(Sound::dry, "before the launch"), Sound::dry)) << "the DSP is left out";

  // The client exists before the service hangs, as after a start that found it well.
  KeltoLoopAPI& service = CJKControllerAndRCF::controller().keltoLoopAPI();
  service.setCallTimeout(kCallTimeout);
  service.setRetryGiveUp(kRetryGiveUp);
  const pid_t first = rig_->ServicePid();
  const bool stoppedAtLaunch = outage != Outage::restartedElsewhere;
  if (stoppedAtLaunch) {
    ASSERT_TRUE(kelto::test::stopProcess(first));
  }

  AppDelegateParts parts = ShippedAppParts();
  parts.launchAgent = [] {};  // the service runs already
  delegate_ = std::make_unique<AppDelegate>(std::move(parts));
  delegate_->applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return delegate_->isMainViewLoaded(); }));
  auto* view = dynamic_cast<MainView*>(delegate_->mainView());
  ASSERT_NE(view, nullptr);
  MenuView* panel = view->menuView();
  ASSERT_NE(panel, nullptr);
  // The panel restarts the service from where the build put it; the time it
  // waits before it offers a restart is the test's to advance.
  const std::string serviceFolder = std::filesystem::path(KELTO_SERVICE_PROGRAM).parent_path().string();
  panel->setServiceRestart([] {
    servicelauncher::LaunchResult r;  // someone else (the offer, the other program) starts it
    r.started = true;
    return r;
  });
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds
  MenuView::StuckService stuck;
  stuck.clock = [ahead] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead->load()); };
  stuck.restart = [serviceFolder] { return servicelauncher::restartService(QString::fromStdString(serviceFolder)); };
  panel->setStuckServiceHandling(stuck);
  PopUpButton* outputs = panel->outputDevicesPopUpButton();
  PopUpButton* sizes = panel->bufferSizePopUpButton();

  if (outage == Outage::shortStall) {
    // The launch's request to run the DSP is still being tried.
    ASSERT_FALSE(delegate_->isLaunchFinished());
    ASSERT_EQ(::kill(first, SIGCONT), 0);
  } else if (stoppedAtLaunch) {
    ASSERT_TRUE(pumpUntil([&] { return delegate_->isLaunchFinished(); })) << "the launch gave up on the service";
    ASSERT_TRUE(pumpUntil([&] { return !panel->isServiceReachable(); }));
    EXPECT_EQ(outputs->currentName(), QLatin1String(MenuView::kUnknown)) << "no device shown as the service's";
    EXPECT_EQ(sizes->currentName(), QLatin1String(MenuView::kUnknown)) << "no buffer size shown as the service's";
    *ahead += MenuView::kStuckAfter.count() + 1;
    ASSERT_TRUE(pumpUntil([] { return restartOffer() != nullptr; })) << "a restart is offered";
    if (outage == Outage::answersAgain) {
      ASSERT_EQ(::kill(first, SIGCONT), 0);
      EXPECT_TRUE(pumpUntil([] { return restartOffer() == nullptr; })) << "the offer goes once the service answers";
    } else {
      QAbstractButton* restart = nullptr;
      for (QAbstractButton* b : restartOffer()->buttons())
        if (b->text() == QStringLiteral("Restart KeltoLoop")) restart = b;
      ASSERT_NE(restart, nullptr);
      restart->click();
      ASSERT_TRUE(pumpUntil([&] {
        const std::vector<pid_t> now = ownServices();
        return now.size() == 1 && now.front() != first;
      })) << "the stuck service is ended and another one runs";
    }
  } else {
    ASSERT_TRUE(pumpUntil([&] { return delegate_->isLaunchFinished(); }));
    ASSERT_TRUE(IsHeard(listenFor(Sound::rendered, "after the launch"), Sound::rendered));
    rig_->RestartService(/*bypassed=*/true);
  }

  ASSERT_TRUE(pumpUntil([&] { return delegate_->isLaunchFinished(); }));
  ASSERT_TRUE(delegate_->jkState()) << "the window shows the effect on";
  const Levels after = listenFor(Sound::rendered, "once the service answers");
  EXPECT_TRUE(IsHeard(after, Sound::rendered)) << "the window shows the effect on, the headphones play it dry";
  EXPECT_TRUE(pumpUntil([&] {
    return panel->isServiceReachable() && outputs->currentName() == QStringLiteral("Built-in Output") &&
           sizes->currentName() == QStringLiteral("512");
  })) << outputs->currentName().toStdString() << ", " << sizes->currentName().toStdString();
  EXPECT_EQ(restartOffer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Outages, ServiceRecovery,
                         ::testing::Values(Row{"ShortStallAtLaunch", Outage::shortStall},
                                           Row{"AnswersAgainAfterTheLaunchGaveUp", Outage::answersAgain},
                                           Row{"RestartedThroughTheOffer", Outage::restartedByOffer},
                                           Row{"RestartedElsewhereWithItsSettingsReset", Outage::restartedElsewhere}),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
