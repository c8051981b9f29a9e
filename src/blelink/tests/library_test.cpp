// Tests of the built libblelink.so: what it exports, and a tracker found
// through it on the simulated radio that it shares with this program.
#include "BLECommon.h"
#include "dispatch.h"
#include "sim_radio.h"
#include "sim_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace bt = kelto::host::bluetooth;
namespace dispatch = kelto::host::dispatch;

// Lists the library's defined dynamic symbols with `nm` and requires exactly the BLE functions
// plus `fillHeader`.
TEST(BlelinkLibrary, ExportsExactlyTheBLEInterfaceAndTheImageHeaderReader) {
  const std::set<std::string> expected = {
      "BLEInitialize",         "BLEUninitialize",       "BLEScan",
      "BLEStopScan",           "BLEGetStatus",          "BLEGetNumOfDevices",
      "BLEGetDevicesList",     "BLEClearDevicesList",   "BLEConnectDevice",
      "BLEDisconnectDevice",   "BLEStartDevice",        "BLESetIdentify",
      "BLESetIMUName",         "BLESetAutoCalibration", "BLESaveCurrentCalibration",
      "BLESetStabilizerParams", "BLESetMagnetometer",   "BLEGetFirmwareVersion",
      "BLEGetBatteryLevel",    "BLEGetSDVersion",       "BLEUpdateFirmware",
      "BLEStopAllFirmwareUpdates", "fillHeader"};
  const std::string command = std::string("nm -D --defined-only '") + KELTO_BLELINK_LIBRARY + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Each `nm` line is address, type and name; shorter lines leave the name empty and are
    // skipped.
    fields >> address >> type >> name;
    if (!name.empty()) found.insert(name);
  }
  // A nonzero exit status from `nm` fails the test before the sets are compared.
  ASSERT_EQ(::pclose(pipe), 0) << "nm failed";
  EXPECT_EQ(found, expected);
  std::size_t ble = 0;
  // Counts names that start with BLE: 22 of the 23 expected, `fillHeader` being the other.
  for (const auto& name : found) ble += name.rfind("BLE", 0) == 0 ? 1u : 0u;
  EXPECT_EQ(ble, 22u);
}

struct Seen {
  std::vector<int> events;
  // Records only each notification's event code in the `Seen` passed as user data.
  static void onNotify(int event, void*, void* userData) { static_cast<Seen*>(userData)->events.push_back(event); }
};

TEST(BlelinkLibrary, FindsATrackerOnTheRadioItSharesWithTheProgram) {
  // Powers on the simulated radio before initialising, so the library's first report is a state
  // change.
  bt::SimRadio::setAdapterState(bt::CentralState::poweredOn);
  Seen seen;
  void* handle = BLEInitialize(&Seen::onNotify, nullptr, &seen);
  ASSERT_NE(handle, nullptr);
  // The wait's result is not checked; the assertion that follows fails if no event arrived within
  // 30 seconds.
  dispatch::runMainUntil([&] { return !seen.events.empty(); }, std::chrono::seconds(30));
  ASSERT_EQ(seen.events, std::vector<int>{eBLEStateChanged});
  ASSERT_EQ(BLEScan(handle, 0), 1);
  bt::SimTracker tracker;
  tracker.advertise();
  // Waits up to 30 seconds for the tracker advertised from this program to be counted by the
  // library.
  dispatch::runMainUntil([&] { return BLEGetNumOfDevices(handle) == 1; }, std::chrono::seconds(30));
  CBLEDevice_t record{};
  ASSERT_EQ(BLEGetDevicesList(handle, &record, 1), 1);
  EXPECT_STREQ(record.m_szBLEName, "Jk Head Tracker");
  EXPECT_EQ(BLEUninitialize(handle), 1);
}

}  // namespace
