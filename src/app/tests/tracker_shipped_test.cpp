// Head tracking in the shipped program: the application built from its own
// parts (no tracking port injected) scans for the simulated Bluetooth LE
// tracker, connects it and streams its orientation into the live head-pose
// block, and the renderer reading that block turns the sound with the head.
// Runs on a virtual X display (Xvfb) under dbus-run-session.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "AppDelegate.h"
#include "AppUserDefaults.h"
#include "JkSharedMemory.h"
#include "MainWindow.h"
#include "MenuView.h"
#include "QuorAmbisonicsV2.h"
#include "adapter_chain.h"
#include "algsys.h"
#include "sim_radio.h"
#include "sim_tracker.h"
#include "spine_fake_service.h"
#include "spine_shell_fixture.h"
#include "testsupport.h"
#include "xvfb_display.h"

// Fontconfig and the X/OpenGL client libraries keep caches for the life of
// the process; the leak checker of sanitizer builds would report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libGLX\nleak:libGL.so\nleak:swrast_dri.so\nleak:libgallium\nleak:libLLVM\n"
         "leak:libxcb\nleak:libX11.so\nleak:libdbus-1.so\n";
}

namespace {

namespace bt = kelto::host::bluetooth;
using kelto::test::renderer::AdapterChain;

constexpr int kFrames = 512;
constexpr int kChannels = 6;  // 5.1 with the source on the centre channel

void pumpOnce() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pumpOnce();
  }
  return true;
}

TEST(ShippedTracking, TrackerPoseReachesTheHeadPoseBlockAndTurnsTheSound) {
  if (!xvfbtest::app()) GTEST_SKIP() << "Xvfb is not installed";
  spinetest::removeShellObjects();
  ASSERT_TRUE(spinetest::installShellLibrary());
  {
    auto shell = CQuorAudioShellWapper::create();
    ASSERT_TRUE(shell);
    void* handle = shell->initialize("APORenderC", 0, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(shell->enlistPresetFile(handle, KELTO_JKPRESET_FILE, "", 0));
    shell->uninitialize(handle);
  }
  kelto::test::TempDir folder;
  spinetest::FakeService service(folder.path());
  service.setAnswers({{"devices", "Built-in Output"}, {"device", "Built-in Output"}, {"jack", "1"}});
  AppUserDefaults& defaults = AppUserDefaults::standard();
  defaults.setString(QStringLiteral("UpdateServiceURL"), QStringLiteral("http://127.0.0.1:1"));
  defaults.setString(QStringLiteral("KDontShowAgainKey4"), QStringLiteral("YES"));
  defaults.setBool(QStringLiteral("KeyIMUActiveKey"), true);  // the tracker is the source
  defaults.synchronize();

  // The renderer of the headphone path owns the head-pose block.
  CQuorAmbisnoicsV2 renderer;
  AdapterChain chain(renderer, 48000.0f, kChannels, 2, kFrames);
  ASSERT_TRUE(renderer.IsSharedMemoryOpen());
  JkSharedMemoryData_t* block = renderer.SharedData();
  block->live.data[1] = -7.0f;  // no pose yet

  bt::SimRadio::setAdapterState(bt::CentralState::poweredOn);
  bt::SimTracker tracker;
  {
    AppDelegateParts parts = ShippedAppParts();
    parts.launchAgent = [] {};
    AppDelegate delegate(std::move(parts));
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(pumpUntil([&] { return delegate.isMainViewLoaded() && delegate.isLaunchFinished(); }));
    ASSERT_TRUE(delegate.isIMUActive());
    ASSERT_TRUE(delegate.jkState());

    // The tracker advertises until the program's scan finds and connects it.
    const auto orientation = bt::tracker_gatt::orientation;
    auto advertised = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(pumpUntil([&] {
      if (std::chrono::steady_clock::now() - advertised > std::chrono::milliseconds(300)) {
        tracker.advertise();
        advertised = std::chrono::steady_clock::now();
      }
      return tracker.subscribed(orientation);
    }, std::chrono::seconds(30)))
        << "the shipped program scans, connects and starts the orientation stream";
    auto* view = dynamic_cast<MainView*>(delegate.mainView());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return view->imuImage()->image() == QStringLiteral("imu_icon_connected"); }));
    EXPECT_EQ(view->menuView()->trackerDeviceView()->statusLabel()->text(), QStringLiteral("Connected"));

    // Streams a yaw while running renderer blocks; the mean ear difference
    // (left minus right, dB) of the later blocks.
    std::uint32_t seed = 1;
    auto turnAndListen = [&](float yawDegrees) {
      const float half = 0.5f * yawDegrees * 0.017453292f;
      const auto w = static_cast<std::int16_t>(std::lround(16384.0f * std::cos(half)));
      const auto z = static_cast<std::int16_t>(std::lround(16384.0f * std::sin(half)));
      std::vector<float> in(kFrames * kChannels, 0.0f), out(kFrames * 2);
      double sum = 0.0;
      int counted = 0;
      for (int b = 0; b < 60; ++b) {
        tracker.sendOrientation(0, 0, z, w, 3);
        pumpOnce();
        const auto centre = kelto::test::whiteNoise(kFrames, seed++, 0.5);
        for (int n = 0; n < kFrames; ++n) in[static_cast<std::size_t>(n * kChannels + 2)] = centre[static_cast<std::size_t>(n)];
        chain.Block(in.data(), out.data());
        double l = 0.0, r = 0.0;
        for (int n = 0; n < kFrames; ++n) {
          const double el = out[static_cast<std::size_t>(2 * n)];
          const double er = out[static_cast<std::size_t>(2 * n + 1)];
          l += el * el;
          r += er * er;
        }
        if (b >= 40) {
          sum += 10.0 * std::log10(l / r);
          ++counted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      return sum / counted;
    };

    const double ahead = turnAndListen(0.0f);
    // The library maps the sensor's frame to the listener's (the quaternion
    // may come out negated, the same rotation); what counts is that the
    // pose arrives and the sound turns with it.
    EXPECT_NEAR(std::fabs(block->live.data[1]), 1.0f, 1e-3f) << "the tracker's pose is in the live record";
    EXPECT_EQ(block->live.data[5], 0.0f);
    EXPECT_LT(std::fabs(ahead), 1.0) << "facing the source: both ears alike";
    const double left = turnAndListen(90.0f);
    EXPECT_NEAR(std::fabs(block->live.data[4]), 0.7071f, 0.01f);
    EXPECT_GT(std::fabs(left), 6.0) << "a quarter turn puts the source on one side";
    const double right = turnAndListen(-90.0f);
    EXPECT_GT(std::fabs(right), 6.0);
    EXPECT_LT(left * right, 0.0) << "turning the other way puts it on the other side";
    std::printf("ears left-right: ahead %.2f dB, turned left %.2f dB, turned right %.2f dB\n", ahead, left, right);

    delegate.applicationWillTerminate();
  }
  kelto::algsys::removeSharedMemory("Global\\Meter_QuorAudioTypeC");
  kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
  spinetest::removeShellObjects();
  spinetest::removeShellLibrary();
}

}  // namespace
