/*
 * Tests how the BLE interface reports adapter state and finds, lists and connects trackers,
 * driving a simulated radio through the `BleTest` fixture. Each test builds simulated peripherals,
 * advertises them and pumps the main queue with `drainMain` or `runUntil` before checking the C
 * interface's return codes, records and host events. Listing works as a take-and-empty queue: a
 * successful `BLEGetDevicesList` removes what it returned. Connecting fills characteristic slots,
 * and readiness is reported once nine of the ten are filled. Many loops call `BLEClearDevicesList`
 * at the end so that each case starts from an empty list.
 */
#include "IMUController.h"
#include "blelink_test_support.h"

#include <gtest/gtest.h>

namespace blelink::test {
namespace {

using bt::SimTracker;

// Any advertiser with the given name and manufacturer data.
struct Advertiser {
  // A GATT handler that refuses every read and write with ATT errors, so these advertisers can be
  // listed but serve nothing.
  struct NoServer : bt::SimGattHandler {
    std::uint8_t onRead(bt::SimPeripheral&, const bt::Uuid&, std::vector<std::uint8_t>&) override {
      return bt::att::readNotPermitted;
    }
    std::uint8_t onWrite(bt::SimPeripheral&, const bt::Uuid&, std::span<const std::uint8_t>, bool) override {
      return bt::att::writeNotPermitted;
    }
  };
  // `server` is declared before `peripheral`, so it is already constructed when its address is
  // handed to the peripheral here. The advertisement fields are filled after construction and are
  // used only when `advertise()` is called.
  Advertiser(const char* id, std::optional<std::string> name, std::vector<std::uint8_t> data)
      : peripheral(bt::Uuid(id), std::nullopt, {}, &server) {
    ad.localName = std::move(name);
    ad.manufacturerData = std::move(data);
  }
  void advertise() { peripheral.advertise(ad); }
  NoServer server;
  bt::SimPeripheral peripheral;
  bt::AdvertisementData ad;
};

TEST_F(BleTest, ReportsTheAdapterStateAtStartAndOnEveryChange) {
  // Initialisation alone yields exactly one event, powered on, carrying the user data given at
  // open.
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].state, eBLEPoweredOn);
  EXPECT_EQ(host.eventUserData[0], &host);
  EXPECT_EQ(BLEGetStatus(handle), eBLEPoweredOn);
  struct Case {
    bt::CentralState platform;
    int mapped;
  } cases[] = {{bt::CentralState::poweredOff, eBLEPoweredOff},
               {bt::CentralState::unauthorized, eBLEStateOther},
               {bt::CentralState::resetting, eBLEStateOther},
               {bt::CentralState::poweredOn, eBLEPoweredOn}};
  for (const Case& c : cases) {
    bt::SimRadio::setAdapterState(c.platform);
    // Both the latest event and a direct status query must show the mapped value.
    ASSERT_TRUE(runUntil([&] { return host.events.back().state == c.mapped && BLEGetStatus(handle) == c.mapped; }));
  }
}

TEST_F(BleTest, ScanFailsWhileTheAdapterIsOff) {
  SimTracker tracker;
  bt::SimRadio::setAdapterState(bt::CentralState::poweredOff);
  ASSERT_TRUE(runUntil([&] { return BLEGetStatus(handle) == eBLEPoweredOff; }));
  // With the adapter off a scan is refused with 0, so a later advertisement is never recorded.
  EXPECT_EQ(BLEScan(handle, 0), 0);
  tracker.advertise();
  drainMain();
  EXPECT_EQ(BLEGetNumOfDevices(handle), 0);
}

TEST_F(BleTest, ATimedScanStopsAndReportsItsTimeout) {
  SimTracker tracker;
  // A one-second scan must end by itself with exactly one timeout event, after which advertising
  // adds nothing.
  ASSERT_EQ(BLEScan(handle, 1), 1);
  ASSERT_TRUE(runUntil([&] { return host.count(eBLEScanTimeout) == 1; }));
  tracker.advertise();
  drainMain();
  EXPECT_EQ(BLEGetNumOfDevices(handle), 0);
}

TEST_F(BleTest, ListsEachTrackerOnceWithItsRecord) {
  SimTracker tracker;
  ASSERT_EQ(BLEScan(handle, 0), 1);
  // Three advertisements from one tracker still make a single entry, both in the listed count and
  // in the controller's known devices.
  for (int i = 0; i < 3; ++i) tracker.advertise();
  drainMain();
  ASSERT_EQ(BLEGetNumOfDevices(handle), 1);
  EXPECT_EQ(controller->knownDevices().size(), 1u);
  CBLEDevice_t record{};
  ASSERT_EQ(BLEGetDevicesList(handle, &record, 1), 1);
  EXPECT_NE(record.m_bleDevicePointer, nullptr);
  EXPECT_STREQ(record.m_szBLEName, "Jk Head Tracker");
  EXPECT_STREQ(record.m_szMacAddress, "21BA43DC65FE");
  // The MAC field is filled because the tracker's manufacturer data is long enough to carry it;
  // see the short-data test below for the other case.
  EXPECT_EQ(record.m_bIsUsingMACAddress, 1);
  EXPECT_EQ(record.m_szUUID, tracker.applicationIdentifier().fullString());
  EXPECT_EQ(record.m_eDeviceState, eBootStateApplication);
  EXPECT_EQ(record.m_bIsCurrentlyConnected, 0);
}

TEST_F(BleTest, GetDevicesListTakesExactlyWhatWasAskedFor) {
  SimTracker a;
  SimTracker::Config config;
  config.mac = {1, 2, 3, 4, 5, 6};
  SimTracker b(config);
  ASSERT_EQ(BLEScan(handle, 0), 1);
  struct Case {
    const char* what;
    int count;
    bool nullOut;
    int result;
    int leftAfter;
  } cases[] = {
      {"more than listed", 3, false, 0, 2},
      {"negative", -1, false, 0, 2},
      {"no buffer", 2, true, 0, 2},
      {"all", 2, false, 1, 0},
      {"none", 0, false, 1, 0},
  };
  for (const Case& c : cases) {
    a.advertise();
    b.advertise();
    // After the previous case emptied the list, advertising again lists both trackers anew, so
    // each case starts at 2.
    drainMain();
    ASSERT_EQ(BLEGetNumOfDevices(handle), 2) << c.what;
    CBLEDevice_t out[3] = {};
    EXPECT_EQ(BLEGetDevicesList(handle, c.nullOut ? nullptr : out, c.count), c.result) << c.what;
    EXPECT_EQ(BLEGetNumOfDevices(handle), c.leftAfter) << c.what;
    if (c.count == 2 && c.result == 1) {
      EXPECT_STREQ(out[0].m_szMacAddress, "21BA43DC65FE");
      // Records come back in order of discovery, each with its own MAC, so a changed config
      // address gives a different string.
      EXPECT_STREQ(out[1].m_szMacAddress, "102030405060");
      // Taken, and nothing new heard since: the same count is now too many.
      EXPECT_EQ(BLEGetDevicesList(handle, out, 2), 0);
    }
    // Takes whatever is left (two after a refused call, none after a successful one) so the next
    // case starts empty; a count of zero is itself accepted.
    BLEGetDevicesList(handle, out, BLEGetNumOfDevices(handle));
  }
}

TEST_F(BleTest, NamelessOrShortAdvertisementsAreListedWithoutNameOrMac) {
  // A nameless advertiser whose manufacturer data has the expected prefix but only four bytes
  // after it.
  Advertiser shortData("22222222-0000-4000-8000-000000000001", std::nullopt,
                       {0xFF, 0xFF, 'K', 'e', 'l', 't', 'o', 'J', 'K', 1, 2, 3, 4});
  // A named advertiser with a different data prefix; it must not be listed at all.
  Advertiser stranger("22222222-0000-4000-8000-000000000002", "OTAUTAG", {0xAA, 0xBB, 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(BLEScan(handle, 0), 1);
  shortData.advertise();
  stranger.advertise();
  drainMain();
  // Only the short-data advertiser counts, so the prefix decides listing and a name is not
  // required.
  ASSERT_EQ(BLEGetNumOfDevices(handle), 1);
  CBLEDevice_t record{};
  ASSERT_EQ(BLEGetDevicesList(handle, &record, 1), 1);
  EXPECT_STREQ(record.m_szBLEName, "No Name");
  // Too short to hold an address, so the MAC string is empty and the MAC flag is 0.
  EXPECT_STREQ(record.m_szMacAddress, "");
  EXPECT_EQ(record.m_bIsUsingMACAddress, 0);
}

TEST_F(BleTest, LongNamesAreCutToTheRecordField) {
  // The same nine-byte prefix as the short case but followed by ten bytes: 9 + 4 + 6 = 19, so this
  // advertiser carries a six-byte address.
  Advertiser longName("22222222-0000-4000-8000-000000000003", std::string(400, 'n'),
                      {0xFF, 0xFF, 'K', 'e', 'l', 't', 'o', 'J', 'K', 1, 2, 3, 4, 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(BLEScan(handle, 0), 1);
  longName.advertise();
  drainMain();
  CBLEDevice_t record{};
  ASSERT_EQ(BLEGetDevicesList(handle, &record, 1), 1);
  // A 400-character name comes back as its first 255 characters.
  EXPECT_EQ(std::string(record.m_szBLEName), std::string(255, 'n'));
}

TEST_F(BleTest, ABootLoaderIsListedInItsStateAndReadyForAnUpdate) {
  // Runs once for each boot loader variant; both keep the tracker's MAC and are listed with the
  // boot loader's own name.
  for (bool av0 : {false, true}) {
    SimTracker::Config config;
    config.initialMode = SimTracker::Mode::bootLoader;
    config.bootLoaderAv0 = av0;
    SimTracker tracker(config);
    const auto records = list(tracker);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_eDeviceState, av0 ? eBootStateBootLoaderAv0 : eBootStateBootLoader);
    EXPECT_STREQ(records[0].m_szMacAddress, "21BA43DC65FE");
    EXPECT_STREQ(records[0].m_szBLEName, "OtauTag");
    const auto known = controller->knownDevices();
    ASSERT_EQ(known.size(), 1u);
    // The known device gets an update object, and its description shows a boot loader whatever the
    // variant.
    EXPECT_TRUE(known[0]->otauObject);
    EXPECT_EQ(known[0]->description().find("BootLoader:Any") != std::string::npos, true);
    // Emptied so that the second variant is discovered on its own.
    BLEClearDevicesList(handle);
  }
}

TEST_F(BleTest, ConnectingReportsReadyOncePerReportFromTheNinthSlot) {
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  // Nine slots are filled by the fourth service, the tenth by the fifth.
  EXPECT_EQ(host.count(eBLEDeviceReady), 2u);
  // The returned record shows the connection, while the ready event status is 0 for success.
  EXPECT_EQ(ready.m_bIsCurrentlyConnected, 1);
  EXPECT_EQ(host.last(eBLEDeviceReady).status, 0);
  EXPECT_STREQ(ready.m_szBLEName, "Jk Head Tracker");
  // Connecting subscribes to the orientation, update control point and command notify
  // characteristics.
  EXPECT_TRUE(tracker.subscribed(bt::tracker_gatt::orientation));
  EXPECT_TRUE(tracker.subscribed(bt::tracker_gatt::updateControlPoint));
  EXPECT_TRUE(tracker.subscribed(bt::tracker_gatt::commandNotify));
}

TEST_F(BleTest, ReadinessNeedsNineOfTheTenSlots) {
  struct Case {
    std::vector<bt::Uuid> omitted;
    std::size_t readyEvents;
  } cases[] = {
      {{bt::tracker_gatt::name}, 1},
      {{bt::tracker_gatt::name, bt::tracker_gatt::commandNotify}, 0},
  };
  for (const Case& c : cases) {
    SimTracker::Config config;
    config.omittedCharacteristics = c.omitted;
    SimTracker tracker(config);
    // Clears earlier events so that only this case's ready events are counted.
    host.events.clear();
    const auto records = list(tracker);
    ASSERT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
    // The orientation subscription happens during connecting, so waiting for it and then draining
    // the queue lets any ready event arrive before counting.
    ASSERT_TRUE(runUntil([&] { return tracker.subscribed(bt::tracker_gatt::orientation); }));
    drainMain();
    EXPECT_EQ(host.count(eBLEDeviceReady), c.readyEvents);
    BLEClearDevicesList(handle);
  }
}

TEST_F(BleTest, DisconnectionIsReportedAndLaterListsShowTheTrackerUnconnected) {
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  struct Case {
    const char* what;
    std::function<void()> drop;
  } cases[] = {
      {"host disconnects", [&] { EXPECT_EQ(BLEDisconnectDevice(handle, &ready), 1); }},
      {"link lost", [&] { tracker.dropLink(); }},
  };
  for (const Case& c : cases) {
    // The first case leaves the tracker unconnected, so the second reconnects it before dropping.
    if (!tracker.isConnected()) connectReady(tracker);
    const std::size_t before = host.count(eBLEDeviceDisconnected);
    c.drop();
    ASSERT_TRUE(runUntil([&] { return host.count(eBLEDeviceDisconnected) > before; })) << c.what;
    EXPECT_EQ(host.last(eBLEDeviceDisconnected).record.m_bIsCurrentlyConnected, 0) << c.what;
    // The disconnect event carries the same device pointer as the ready record, with its connected
    // flag cleared.
    EXPECT_EQ(host.last(eBLEDeviceDisconnected).record.m_bleDevicePointer, ready.m_bleDevicePointer) << c.what;
    EXPECT_EQ(BLEDisconnectDevice(handle, &ready), 0) << c.what;  // no longer connected
    const auto records = list(tracker);
    EXPECT_EQ(records[0].m_bIsCurrentlyConnected, 0) << c.what;
  }
}

TEST_F(BleTest, ConnectingAForgottenTrackerFailsWithStatus1) {
  SimTracker tracker;
  const auto records = list(tracker);
  // The record is kept but the list is emptied, so the device it names is no longer known.
  BLEClearDevicesList(handle);
  ASSERT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
  // The connect call itself returns 1, and the failure arrives only as events; the test waits for
  // exactly five of them.
  ASSERT_TRUE(runUntil([&] { return host.count(eBLEConnectFailed) == 5; }));
  EXPECT_EQ(host.last(eBLEConnectFailed).status, 1);
  EXPECT_EQ(host.last(eBLEConnectFailed).record.m_bIsCurrentlyConnected, 1);
  // The failure record has a null device pointer while its connected flag stays 1.
  EXPECT_EQ(host.last(eBLEConnectFailed).record.m_bleDevicePointer, nullptr);
  EXPECT_EQ(host.count(eBLEDeviceReady), 0u);
}

TEST_F(BleTest, ACharacteristicDiscoveryErrorFailsWithStatus2) {
  SimTracker tracker;
  // The simulated tracker fails characteristic discovery, which must give status 2, distinct from
  // the unknown-device status 1.
  tracker.setFailCharacteristicDiscovery(true);
  const auto records = list(tracker);
  ASSERT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
  ASSERT_TRUE(runUntil([&] { return host.count(eBLEConnectFailed) > 0; }));
  EXPECT_EQ(host.last(eBLEConnectFailed).status, 2);
  EXPECT_STREQ(host.last(eBLEConnectFailed).record.m_szBLEName, "Jk Head Tracker");
}

TEST_F(BleTest, ClearingTheListsCancelsConnections) {
  SimTracker tracker;
  connectReady(tracker);
  BLEClearDevicesList(handle);
  // Clearing drops the live connection as well as the listing and the known devices.
  ASSERT_TRUE(runUntil([&] { return !tracker.isConnected(); }));
  EXPECT_EQ(BLEGetNumOfDevices(handle), 0);
  EXPECT_TRUE(controller->knownDevices().empty());
}

TEST_F(BleTest, ForeignRecordsAndHandlesAreRefusedWithoutBeingDereferenced) {
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  // A copy of a real record whose device pointer is aimed at a plain int that is not a listed
  // peripheral.
  CBLEDevice_t foreign = ready;
  int notAPeripheral = 0;
  foreign.m_bleDevicePointer = &notAPeripheral;
  CBLEDevice_t empty{};
  int stale = 0;
  const float params[4] = {1, 0, 0, 0};
  // Null, zero-filled and foreign records must all get 0 from every per-device call.
  const CBLEDevice_t* records[] = {nullptr, &empty, &foreign};
  for (const CBLEDevice_t* record : records) {
    EXPECT_EQ(BLEConnectDevice(handle, record, nullptr, &Host::onSample, &host), 0);
    EXPECT_EQ(BLEDisconnectDevice(handle, record), 0);
    EXPECT_EQ(BLEStartDevice(handle, record, 50, 0, 0), 0);
    EXPECT_EQ(BLESetIdentify(handle, record, true), 0);
    EXPECT_EQ(BLESetIMUName(handle, record, "x"), 0);
    EXPECT_EQ(BLESetAutoCalibration(handle, record, true), 0);
    EXPECT_EQ(BLESaveCurrentCalibration(handle, record), 0);
    EXPECT_EQ(BLESetStabilizerParams(handle, record, params), 0);
    EXPECT_EQ(BLEGetFirmwareVersion(handle, record, &Host::onVersion, &host), 0);
    EXPECT_EQ(BLEGetBatteryLevel(handle, record, &Host::onBattery, &host), 0);
    EXPECT_EQ(BLEGetSDVersion(handle, record, &Host::onSDVersion, &host), 0);
    EXPECT_EQ(BLEUpdateFirmware(handle, record, "/nonexistent", &Host::onStatus, &host), 0);
  }
  // A null handle and a pointer to a local int are both refused: calls return 0 and the status
  // reads as `eBLEStateOther`.
  for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&stale)}) {
    EXPECT_EQ(BLEScan(h, 0), 0);
    EXPECT_EQ(BLEStopScan(h), 0);
    EXPECT_EQ(BLEGetStatus(h), eBLEStateOther);
    EXPECT_EQ(BLEGetNumOfDevices(h), 0);
    EXPECT_EQ(BLEConnectDevice(h, &ready, nullptr, &Host::onSample, &host), 0);
    EXPECT_EQ(BLEUninitialize(h), 0);
    BLEClearDevicesList(h);
    BLEStopAllFirmwareUpdates(h);
  }
  // Both the argument-less and the full form of the magnetometer call return 0, even for the ready
  // record.
  EXPECT_EQ(BLESetMagnetometer(), 0);
  EXPECT_EQ(BLESetMagnetometer(handle, &ready, 1.0), 0);
  // None of the refused calls disturbed the real connection.
  EXPECT_TRUE(tracker.isConnected());
}

TEST_F(BleTest, NothingReachesTheHostAfterUninitialize) {
  SimTracker tracker;
  connectReady(tracker);
  void* closed = handle;
  ASSERT_EQ(BLEUninitialize(handle), 1);
  // The fixture's handle is nulled, and the copy in `closed` is used only to show that the old
  // handle is now refused.
  handle = nullptr;
  host.events.clear();
  // A sample and an adapter change after closing must produce no events or samples, and closing
  // must also have dropped the link.
  tracker.sendOrientation(0, 0, 0, 16384, 0);
  bt::SimRadio::setAdapterState(bt::CentralState::poweredOff);
  drainMain();
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.samples.empty());
  EXPECT_FALSE(tracker.isConnected());
  EXPECT_EQ(BLEScan(closed, 0), 0);  // the handle is gone
}

}  // namespace
}  // namespace blelink::test
