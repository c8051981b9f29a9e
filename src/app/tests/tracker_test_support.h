// Shared by the tracker controller and firmware tests: one controller on the
// simulated radio with a recording delegate and 3D view, the head-pose block
// attached (and removed at the end), short delays, and firmware images in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BLEHandles.h"
#include "BLETrackerController.h"
#include "GenericPopUp.h"
#include "MeterIPCWrapper.h"
#include "algsys.h"
#include "controls_qapp.h"
#include "dispatch.h"
#include "main_queue_wait.h"
#include "sim_radio.h"
#include "sim_tracker.h"
#include "testsupport.h"

namespace trackertest {

namespace bt = kelto::host::bluetooth;
namespace dispatch = kelto::host::dispatch;
using Bytes = std::vector<std::uint8_t>;

struct RecordingDelegate : IMUControllerDelegate {
  void IMUScanningInProgress() override { ++scans; }
  void IMUCConnectedDeviceWithName(const QString& name) override { names.push_back(name); }
  void IMUShowPressButtonToast() override { ++toasts; }
  int scans = 0;
  int toasts = 0;
  std::vector<QString> names;
};

struct RecordingView : IMUSceneKitView {
  void setNoTrackingMode() override { ++noTracking; }
  void setDataHT(const HeadTrackingData_t& pose, bool success) override {
    poses.push_back(pose);
    successes.push_back(success);
  }
  int noTracking = 0;
  std::vector<HeadTrackingData_t> poses;
  std::vector<bool> successes;
};

// A tracker image: app/boot-loader/SD sizes, version major.minor, then the payload.
inline Bytes image(std::uint8_t major, std::uint8_t minor, std::uint32_t appSize = 41, std::uint32_t blSize = 0) {
  Bytes b(23, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, appSize);
  put32(8, blSize);
  b[16] = minor;
  b[17] = major;
  b[20] = 0x34;
  b[21] = 0x12;
  for (std::uint32_t i = 0; i < appSize + blSize; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return b;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using kelto::test::drainMain;
using kelto::test::runUntil;

class TrackerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testqt::app();
    bt::SimRadio::setAdapterState(bt::CentralState::poweredOn);
    ASSERT_TRUE(OpenSharedmemory(&shmHandle, &shm));
    firmwareDir = temp.path() + "/Firmware";
    desktopDir = temp.path() + "/Desktop";
    std::filesystem::create_directories(firmwareDir);
    std::filesystem::create_directories(desktopDir);
  }

  void TearDown() override {
    controller.reset();
    drainMain();
    if (shmHandle) CloseSharedmemory(shmHandle);
    kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
  }

  // Longer than any wait of a passing test, so a loaded machine never makes
  // the watchdog fail an update; the test of the watchdog itself shortens it.
  std::chrono::milliseconds otauWatchdog{std::chrono::seconds(120)};

  IMUControllerEnvironment environment() {
    IMUControllerEnvironment env;
    env.setTrackingSource = [this](bool tracker) { sources.push_back(tracker); };
    env.firmwareFolder = firmwareDir;
    env.desktopFolder = desktopDir;
    env.timings.connectPoll = std::chrono::milliseconds(2);
    env.timings.bluetoothPopupDelay = std::chrono::milliseconds(5);
    env.timings.heldUpdateCheck = std::chrono::milliseconds(20);
    env.timings.otauWatchdog = otauWatchdog;
    env.timings.popup.startDelay = std::chrono::milliseconds(1);
    env.timings.popup.restartWait = std::chrono::milliseconds(30);
    return env;
  }

  void makeController() {
    controller = std::make_unique<CIMUController>(&delegate, shm, environment());
    controller->setSceneKitView(&view);
  }

  // Activates the controller and waits for its first scan; the library's
  // update sleeps are skipped.
  void activate() {
    if (!controller) makeController();
    controller->setActive(true);
    ASSERT_NE(controller->BleHandle(), nullptr);
    blelink::controllerForHandle(controller->BleHandle())->setSleepFunction([](std::chrono::milliseconds) {
      return true;
    });
    ASSERT_TRUE(runUntil([&] { return controller->isScanning(); }));
  }

  // The tracker advertises and the controller's poll connects it.
  void connect(bt::SimTracker& tracker) {
    tracker.advertise();
    ASSERT_TRUE(runUntil([&] { return controller->isConnected(); }));
    drainMain();
  }

  kelto::test::TempDir temp;
  std::string firmwareDir, desktopDir;
  ALGSYS_SHAREDMEM_HANDLE shmHandle = nullptr;
  JkSharedMemoryData_t* shm = nullptr;
  RecordingDelegate delegate;
  RecordingView view;
  std::vector<bool> sources;
  std::unique_ptr<CIMUController> controller;
};

}  // namespace trackertest
