// The tracker library over BlueZ's D-Bus shape: the same scenarios as over the
// simulated radio, with the tracker served by a fake org.bluez on a private
// system bus.
#include "blelink_test_support.h"
#include "fake_bluez_bus.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

// Now and then LeakSanitizer reports one bus object that libsystemd allocated
// (sd_bus_new) with no frame of ours above it; that one is left to the library.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer reads each line of this text as one suppression rule, and "leak:libsystemd.so"
  // matches any leak with a frame in that library on its stack.
  return "leak:libsystemd.so\n";
}

namespace blelink::test {
namespace {

namespace g = bt::tracker_gatt;
using Bytes = std::vector<std::uint8_t>;
using Properties = std::map<std::string, sdbus::Variant>;

// Does the same job as BleTest, but its handle runs on the BlueZ backend against a FakeBluezBus
// instead of the simulated radio. The update procedure's sleeps are again written down, not slept.
class BluezTest : public ::testing::Test {
 protected:
  // The backend variable is set before BLEInitialize because the choice is read when the handle is
  // made (see BluetoothBackendChoice). Without a daemon for the private bus the whole test is
  // skipped, not failed.
  void SetUp() override {
    if (!bus.running()) GTEST_SKIP() << "no dbus-daemon";
    ::setenv("KELTO_BLUETOOTH_BACKEND", "bluez", 1);
    // The same Host is the user data of every callback, so its static functions cast it back and
    // record into it.
    handle = BLEInitialize(&Host::onNotify, &Host::onImagePath, &host);
    ASSERT_NE(handle, nullptr);
    controller = blelink::controllerForHandle(handle);
    controller->setSleepFunction([this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleepMutex);
      sleeps.push_back(d.count());
      return true;
    });
    // The handle's first event must be a state change reporting powered on, which the fake adapter
    // is at the start of each test.
    ASSERT_TRUE(runUntil([&] { return host.count(eBLEStateChanged) > 0; }));
    ASSERT_EQ(host.events[0].state, eBLEPoweredOn);
  }
  // The handle is closed and the main queue drained while host still exists, so late callbacks
  // still find it. The backend is then set back to "sim" for the tests that follow in this
  // process.
  void TearDown() override {
    if (handle) BLEUninitialize(handle);
    handle = nullptr;
    drainMain();
    ::setenv("KELTO_BLUETOOTH_BACKEND", "sim", 1);
  }

  // The predicate pumps the main queue for 2 ms each round, so the library's queued work can run
  // between questions to the fake. The single advertisement is sent only once the fake reports
  // discovery on.
  std::vector<CBLEDevice_t> list() {
    EXPECT_EQ(BLEScan(handle, 0), 1);
    // Discovery starts on BlueZ's side when its call is in: one advertisement then.
    EXPECT_TRUE(runUntil([&] {
      dispatch::runMainFor(std::chrono::milliseconds(2));
      return bus.ask<bool>("IsDiscovering");
    }));
    bus.call("Advertise");
    EXPECT_TRUE(runUntil([&] { return BLEGetNumOfDevices(handle) > 0; }));
    // The records are sized from the count. BLEGetDevicesList answers 1 when it filled them.
    std::vector<CBLEDevice_t> records(static_cast<std::size_t>(BLEGetNumOfDevices(handle)));
    EXPECT_EQ(BLEGetDevicesList(handle, records.data(), static_cast<int>(records.size())), 1);
    return records;
  }

  // Waits for two ready events, not one (see the note below).
  CBLEDevice_t connectReady() {
    const auto records = list();
    EXPECT_EQ(records.size(), 1u);
    // Returns an empty record rather than taking the address of the first element of an empty
    // vector.
    if (records.empty()) return {};
    const std::size_t before = host.count(eBLEDeviceReady);
    EXPECT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
    BLEStopScan(handle);
    // Ready comes with the ninth slot (device information) and again with the
    // battery service, whose report follows over the bus.
    EXPECT_TRUE(runUntil([&] { return host.count(eBLEDeviceReady) >= before + 2; }));
    return host.last(eBLEDeviceReady).record;
  }

  // A started stream with one sample through, so every subscription is in place.
  CBLEDevice_t streaming() {
    // BLEStartDevice with rate 50 makes the library write the five-byte params packet {50, 0, 0,
    // 0, 1} (checked in the next test). Waiting for that write and one sample means the
    // orientation subscription is live. The sample list is then emptied so callers count from
    // zero.
    const CBLEDevice_t ready = connectReady();
    EXPECT_EQ(BLEStartDevice(handle, &ready, 50, 0, 0), 1);
    EXPECT_TRUE(runUntil([&] { return writes(g::params).size() == 1; }));
    sendOrientation(0, 0, 0, 16384);
    EXPECT_TRUE(runUntil([&] { return host.samples.size() == 1; }));
    host.samples.clear();
    return ready;
  }

  // The fake tracker notifies these four 16-bit components and a status byte on the orientation
  // characteristic. A w of 16384 is the scale the tests divide by.
  void sendOrientation(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t w, std::uint8_t status = 0) {
    bus.call("SendOrientation", x, y, z, w, status);
  }

  // Every value the fake recorded as written to characteristic c, in order of arrival.
  std::vector<Bytes> writes(const bt::Uuid& c) { return bus.ask<std::vector<Bytes>>("Writes", c.fullString()); }

  // Lets the bus and the main queue settle: a marker round trip through the fake.
  void settle() {
    // Three rounds of a bus round trip, a full drain and 20 ms more of the main queue. A bus
    // signal that posts main-queue work which calls the bus again still lands before the test
    // looks.
    for (int i = 0; i < 3; ++i) {
      (void)bus.ask<std::string>("Mode");
      drainMain();
      dispatch::runMainFor(std::chrono::milliseconds(20));
    }
  }

  // Declared before host and handle, so it is built first and destroyed last.
  FakeBluezBus bus;
  Host host;
  void* handle = nullptr;
  std::shared_ptr<IMUController> controller;
  std::mutex sleepMutex;
  std::vector<long> sleeps;
};

// The system bus address points at a path in an empty temp dir, so no bus answers. Unset or "sim"
// falls back to the powered simulated radio. "bluez" is honoured and reports eBLEStateOther.
TEST(BluetoothBackendChoice, WithoutASystemBusTheSimulationServesUnlessBluezIsDemanded) {
  kelto::test::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no_bus").c_str(), 1);
  const struct {
    const char* choice;  // KELTO_BLUETOOTH_BACKEND, null: unset
    int state;
  } cases[] = {{nullptr, eBLEPoweredOn}, {"sim", eBLEPoweredOn}, {"bluez", eBLEStateOther}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice ? c.choice : "unset");
    if (c.choice) ::setenv("KELTO_BLUETOOTH_BACKEND", c.choice, 1);
    else ::unsetenv("KELTO_BLUETOOTH_BACKEND");
    // Each case gets a fresh Host and handle, closed and drained before the next, so no event
    // leaks between cases.
    Host host;
    void* handle = BLEInitialize(&Host::onNotify, &Host::onImagePath, &host);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(runUntil([&] { return host.count(eBLEStateChanged) > 0; }));
    EXPECT_EQ(host.events[0].state, c.state);
    // A scan is accepted (1) only when the state is powered on.
    EXPECT_EQ(BLEScan(handle, 0), c.state == eBLEPoweredOn ? 1 : 0);
    BLEUninitialize(handle);
    drainMain();
  }
  ::setenv("KELTO_BLUETOOTH_BACKEND", "sim", 1);
}

// With the variable unset and the fake serving the system bus, the adapter found there is used.
// host.events is cleared so the wait below sees the new handle's state event, not the old one's.
TEST_F(BluezTest, WithoutAChoiceTheAdapterOnTheSystemBusIsUsed) {
  BLEUninitialize(handle);
  drainMain();
  ::unsetenv("KELTO_BLUETOOTH_BACKEND");
  host.events.clear();
  handle = BLEInitialize(&Host::onNotify, &Host::onImagePath, &host);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(runUntil([&] { return host.count(eBLEStateChanged) > 0; }));
  // The simulated radio of this process has no tracker: one found is BlueZ's.
  const auto records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].m_szBLEName, "Jk Head Tracker");
}

TEST_F(BluezTest, DiscoversConnectsAndReadsTheTrackerThroughBluez) {
  const CBLEDevice_t ready = connectReady();
  EXPECT_STREQ(ready.m_szBLEName, "Jk Head Tracker");
  EXPECT_EQ(ready.m_eDeviceState, eBootStateApplication);
  EXPECT_EQ(ready.m_bIsUsingMACAddress, 1);
  // Each MAC byte is written low nibble first, so a byte 0x12 gives "21".
  EXPECT_STREQ(ready.m_szMacAddress, "21BA43DC65FE");  // the tracker's MAC bytes, low nibble first
  ASSERT_EQ(BLEGetFirmwareVersion(handle, &ready, &Host::onVersion, &host), 1);
  ASSERT_EQ(BLEGetBatteryLevel(handle, &ready, &Host::onBattery, &host), 1);
  ASSERT_TRUE(runUntil([&] { return !host.versions.empty() && !host.batteries.empty(); }));
  EXPECT_EQ(host.versions[0].value, 0x04030201u);
  EXPECT_EQ(host.batteries[0].value, 100u);
}

// Forty notifications with x = i*100 and w = 16000. Each sample's third float must equal x/16384,
// which proves both the order and that w is not used to rescale x.
TEST_F(BluezTest, OrientationSamplesArriveInTheOrderTheTrackerSentThem) {
  const CBLEDevice_t ready = streaming();
  EXPECT_EQ(writes(g::params), (std::vector<Bytes>{{50, 0, 0, 0, 1}}));
  constexpr int kSamples = 40;
  for (int i = 0; i < kSamples; ++i) sendOrientation(static_cast<std::int16_t>(i * 100), 0, 0, 16000);
  ASSERT_TRUE(runUntil([&] { return host.samples.size() == kSamples; }));
  for (int i = 0; i < kSamples; ++i) {
    EXPECT_EQ(host.samples[static_cast<std::size_t>(i)].floats[2], static_cast<float>(i * 100) / 16384.0f) << i;
    // Every sample carries the record of the one connected device.
    EXPECT_EQ(host.samples[static_cast<std::size_t>(i)].record.m_bleDevicePointer, ready.m_bleDevicePointer);
  }
}

// Both calls are asynchronous. The fake must record exactly two command writes, in call order: the
// stabiliser's 19-byte packet first, then the auto-calibration one.
TEST_F(BluezTest, StabiliserAndCalibrationCommandsReachTheTracker) {
  const CBLEDevice_t ready = streaming();
  const float params[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  ASSERT_EQ(BLESetStabilizerParams(handle, &ready, params), 1);
  ASSERT_EQ(BLESetAutoCalibration(handle, &ready, false), 1);
  ASSERT_TRUE(runUntil([&] { return writes(g::command).size() == 2; }));
  Bytes stabiliser{0x82, 0x2D, 0x3E, 0x00, 0x00, 0x00, 0x40};
  stabiliser.resize(19, 0x00);
  EXPECT_EQ(writes(g::command), (std::vector<Bytes>{stabiliser, {0x07, 0x01}}));
}

TEST_F(BluezTest, ARefusedWriteLeavesTheStreamRunning) {
  const CBLEDevice_t ready = streaming();
  // The fake refuses the next single write to the command characteristic with a BlueZ error name.
  // Later writes pass.
  bus.call("FailWrites", g::command.fullString(), std::string("org.bluez.Error.Failed"), std::uint32_t{1});
  const float params[4] = {0.5f, 1.0f, 1.0f, 1.0f};
  // The call still answers 1: the refusal comes back from the bus after the command was accepted.
  EXPECT_EQ(BLESetStabilizerParams(handle, &ready, params), 1);
  ASSERT_EQ(BLESaveCurrentCalibration(handle, &ready), 1);
  ASSERT_TRUE(runUntil([&] { return writes(g::command).size() == 1; }));
  EXPECT_EQ(writes(g::command), (std::vector<Bytes>{{0x06, 0x00}}));  // the refused one never arrived
  sendOrientation(0, 0, 0, 16384);
  ASSERT_TRUE(runUntil([&] { return host.samples.size() == 1; }));
  EXPECT_EQ(host.count(eBLEDeviceDisconnected), 0u);
}

// Five samples, then the link drops. The sixth notification has no link, so it is not delivered.
// After settle exactly the five arrive, in order, with one disconnection.
TEST_F(BluezTest, ALinkLostDuringNotificationsEndsTheStreamWithADisconnection) {
  const CBLEDevice_t ready = streaming();
  for (int i = 1; i <= 5; ++i) sendOrientation(static_cast<std::int16_t>(i), 0, 0, 16384);
  bus.call("DropLink");
  sendOrientation(999, 0, 0, 16384);  // no link: goes nowhere
  ASSERT_TRUE(runUntil([&] { return host.count(eBLEDeviceDisconnected) == 1; }));
  settle();
  ASSERT_EQ(host.samples.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(host.samples[i].floats[2], static_cast<float>(i + 1) / 16384.0f);
  const Event e = host.last(eBLEDeviceDisconnected);
  EXPECT_EQ(e.record.m_bleDevicePointer, ready.m_bleDevicePointer);
  EXPECT_EQ(e.record.m_bIsCurrentlyConnected, 0);
  // The tracker comes back and is found and connected again.
  host.samples.clear();
  const CBLEDevice_t again = connectReady();
  // Reconnecting the same tracker gives back the same device pointer in its record.
  EXPECT_EQ(again.m_bleDevicePointer, ready.m_bleDevicePointer);
}

// Powering the adapter off must produce both a disconnection and a second state change (powered
// off), and scans are refused until it is powered on again.
TEST_F(BluezTest, TheAdapterSwitchedOffDisconnectsAndReportsItsState) {
  streaming();
  bus.call("SetPowered", false);
  ASSERT_TRUE(runUntil([&] { return host.count(eBLEDeviceDisconnected) == 1 && host.count(eBLEStateChanged) == 2; }));
  EXPECT_EQ(host.last(eBLEStateChanged).state, eBLEPoweredOff);
  EXPECT_EQ(BLEScan(handle, 0), 0);
  bus.call("SetPowered", true);
  ASSERT_TRUE(runUntil([&] { return host.count(eBLEStateChanged) == 3; }));
  EXPECT_EQ(host.last(eBLEStateChanged).state, eBLEPoweredOn);
}

// Hostile input from the radio: malformed, short or oversized values and
// signals that are not BlueZ's never reach the host, and nothing is read past
// its end (the sanitizer builds check that).
TEST_F(BluezTest, MalformedOversizedOrForeignNotificationsAreDropped) {
  streaming();
  const std::string orientation = g::orientation.fullString();
  // The D-Bus object path of the orientation characteristic in the fake.
  const std::string path = bus.ask<std::string>("CharacteristicPath", orientation);
  ASSERT_FALSE(path.empty());
  // Nine bytes, the least decodeOrientation accepts, so in the impostor case only the sender can
  // cause the drop.
  Bytes valid{0, 0, 0, 0, 0, 0, 0, 0x40, 0};
  // A sender that is not org.bluez's owner, on the very path of the characteristic.
  auto impostor = sdbus::createObject(bus.connection(), path);
  impostor->finishRegistration();

  // Eight bytes is one short of the nine-byte minimum. Six hundred bytes exceeds the 512-byte
  // limit of an attribute value. The text, number and list cases put a Value of the wrong D-Bus
  // type.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"empty", [&] { bus.call("NotifyRaw", orientation, Bytes{}); }},
      {"eight bytes", [&] { bus.call("NotifyRaw", orientation, Bytes(8, 0x11)); }},
      {"longer than an attribute", [&] { bus.call("EmitValue", orientation, sdbus::Variant(Bytes(600, 0x00))); }},
      {"a text", [&] { bus.call("EmitValue", orientation, sdbus::Variant(std::string("\x00\x00"))); }},
      {"a number", [&] { bus.call("EmitValue", orientation, sdbus::Variant(std::uint32_t{0x4000})); }},
      {"texts", [&] { bus.call("EmitValue", orientation, sdbus::Variant(std::vector<std::string>{"a", "b"})); }},
      {"not a property change", [&] { bus.call("EmitBroken", orientation); }},
      {"from another sender",
       [&] {
         auto signal = impostor->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
         signal << std::string("org.bluez.GattCharacteristic1") << Properties{{"Value", sdbus::Variant(valid)}}
                << std::vector<std::string>{};
         impostor->emitSignal(signal);
       }},
  };
  // After each case the bus is settled and no sample may have come. The list is cleared so one
  // stray sample fails only its own case.
  for (const auto& [what, send] : cases) {
    send();
    settle();
    EXPECT_TRUE(host.samples.empty()) << what;
    host.samples.clear();
  }
  // The stream itself is unharmed.
  sendOrientation(0, 0, 0, 16384);
  ASSERT_TRUE(runUntil([&] { return host.samples.size() == 1; }));
  // The first well-formed notification after the hostile ones still decodes to finite floats.
  for (float f : host.samples[0].floats) EXPECT_TRUE(std::isfinite(f));
  EXPECT_EQ(host.count(eBLEDeviceDisconnected), 0u);
}

TEST_F(BluezTest, AdvertisementFieldsOfTheWrongShapeOrSizeAreDropped) {
  const Bytes mac{0x12, 0xAB, 0x34, 0xCD, 0x56, 0xEF};
  // "KeltoJK", four bytes, then the six MAC bytes: 17 bytes. The extra zeros pad it past an
  // advertisement's size.
  auto trackerData = [&](std::size_t extra = 0) {
    Bytes d{'K', 'e', 'l', 't', 'o', 'J', 'K', 0x01, 0x02, 0x03, 0x04};
    d.insert(d.end(), mac.begin(), mac.end());
    d.resize(d.size() + extra, 0x00);
    return d;
  };
  using Manufacturer = std::map<std::uint16_t, sdbus::Variant>;
  // Manufacturer data is keyed by a 16-bit company identifier.
  auto withData = [](sdbus::Variant data) { return sdbus::Variant(Manufacturer{{0xFFFF, std::move(data)}}); };
  struct Case {
    const char* what;
    Properties props;
    bool listed;
    const char* name;  // when listed
    bool mac;
  };
  // Longer than the 255 characters a record's name field holds; such a name falls back to "No
  // Name".
  const std::string longName(300, 'n');
  const Case cases[] = {
      {"well formed", {{"Name", sdbus::Variant(std::string("T"))}, {"ManufacturerData", withData(sdbus::Variant(trackerData()))}}, true, "T", true},
      {"manufacturer data as text", {{"ManufacturerData", sdbus::Variant(std::string("KeltoJK"))}}, false, "", false},
      {"manufacturer payload a number", {{"ManufacturerData", withData(sdbus::Variant(std::uint32_t{1}))}}, false, "", false},
      {"manufacturer data longer than an advertisement",
       {{"ManufacturerData", withData(sdbus::Variant(trackerData(260)))}}, false, "", false},
      {"manufacturer data too short for a MAC",
       {{"ManufacturerData", withData(sdbus::Variant(Bytes{'K', 'e', 'l', 't', 'o', 'J', 'K'}))}}, true, "No Name", false},
      {"name longer than a device name",
       {{"Name", sdbus::Variant(longName)}, {"ManufacturerData", withData(sdbus::Variant(trackerData()))}}, true, "No Name",
       true},
      {"name a number, RSSI a text, service list numbers",
       {{"Name", sdbus::Variant(std::int32_t{5})}, {"RSSI", sdbus::Variant(std::string("-40"))},
        {"UUIDs", sdbus::Variant(std::vector<std::int32_t>{1, 2})}, {"ManufacturerData", withData(sdbus::Variant(trackerData()))}},
       true, "No Name", true},
  };
  // Discovery is started and settled once, before any device appears.
  ASSERT_EQ(BLEScan(handle, 0), 1);
  settle();
  int n = 0;
  for (const Case& c : cases) {
    char address[18];
    // A new address per case makes each case a new device object: C0:00:00:00:00:01, then 02, and
    // so on.
    std::snprintf(address, sizeof address, "C0:00:00:00:00:%02X", ++n);
    bus.call("AdvertiseDevice", std::string(address), c.props);
    settle();
    // BLEGetDevicesList takes the listed records, so after a listed case the list is empty again.
    // The count shows only this case's device.
    const int count = BLEGetNumOfDevices(handle);
    ASSERT_EQ(count, c.listed ? 1 : 0) << c.what;
    if (!count) continue;
    CBLEDevice_t record{};
    ASSERT_EQ(BLEGetDevicesList(handle, &record, 1), 1);
    EXPECT_STREQ(record.m_szBLEName, c.name) << c.what;
    EXPECT_EQ(record.m_bIsUsingMACAddress, c.mac ? 1 : 0) << c.what;
  }
  // A device object without a usable address is not offered at all.
  bus.call("AdvertiseDevice", std::string("ZZ:00:00:00:00:01"),
           Properties{{"ManufacturerData", withData(sdbus::Variant(trackerData()))}});
  settle();
  // The malformed address "ZZ:..." must leave the list empty even though its manufacturer data is
  // a tracker's.
  EXPECT_EQ(BLEGetNumOfDevices(handle), 0);
}

// Adds writing an image file and driving an update from the streaming application to its boot
// loader.
class BluezOtauTest : public BluezTest {
 protected:
  std::string writeImage(const Bytes& bytes) {
    // Each test has its own TempDir, so the fixed file name cannot collide.
    const std::string path = dir.path() + "/Imu_App_Firmware";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Asks the ready tracker to update, then connects its boot loader.
  void startUpdate(const Bytes& image) {
    const CBLEDevice_t ready = streaming();
    const std::size_t before = host.count(eBLEDeviceDisconnected);
    // The update request makes the tracker drop the link, and the fake switches to its boot-loader
    // mode. That mode advertises with boot-loader state and the same MAC, and the library
    // continues the update once it is connected.
    ASSERT_EQ(BLEUpdateFirmware(handle, &ready, writeImage(image).c_str(), &Host::onStatus, &host), 1);
    ASSERT_TRUE(runUntil([&] { return host.count(eBLEDeviceDisconnected) > before; }));
    ASSERT_EQ(bus.ask<std::string>("Mode"), "bootLoader");
    const auto records = list();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_eDeviceState, eBootStateBootLoader);
    EXPECT_STREQ(records[0].m_szMacAddress, ready.m_szMacAddress);
    ASSERT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
    BLEStopScan(handle);
  }

  // Progress statuses can repeat, so it waits for the latest one to be anything else.
  bool waitForFinalStatus() {
    return runUntil([&] { return !host.statuses.empty() && host.statuses.back().status.m_eState != eOTAUProgress; });
  }

  std::vector<int> states() const {
    std::vector<int> out;
    for (const auto& s : host.statuses) out.push_back(s.status.m_eState);
    return out;
  }

  kelto::test::TempDir dir;
};

// Four extra header bytes put the payload at 23 + 4 = 27. The 41 payload bytes go in 20-byte
// chunks: 20, 20 and 1, so three chunks.
TEST_F(BluezOtauTest, AFirmwareUpdateRunsThroughTheBootLoaderAndSucceeds) {
  const Bytes image = imageBytes(0, 0, 41, 4);
  startUpdate(image);
  ASSERT_TRUE(waitForFinalStatus());
  EXPECT_EQ(states(), (std::vector<int>{eOTAUProgress, eOTAUProgress, eOTAUProgress, eOTAUSucceeded}));
  // The activation write may still be on its way when the success is posted.
  ASSERT_TRUE(runUntil([&] { return bus.ask<std::string>("Mode") == "application"; }));
  const auto t = bus.ask<sdbus::Struct<std::uint32_t, bool, bool, bool>>("Transfer");
  EXPECT_EQ(std::get<0>(t), 3u);  // chunks
  EXPECT_TRUE(std::get<2>(t));    // validated
  EXPECT_TRUE(std::get<3>(t));    // activated
  const auto packets = writes(g::updatePacket);
  ASSERT_EQ(packets.size(), 5u);  // sizes, init, three chunks
  // The size packet carries three little-endian 32-bit sizes in the order SD, BL, app. Only app is
  // non-zero: 41 = 0x29 in bytes 8..11.
  EXPECT_EQ(packets[0], (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x29, 0, 0, 0}));
  Bytes sent;
  // Packets from index 2 on are the chunks. Joined, they must equal the payload exactly.
  for (std::size_t i = 2; i < packets.size(); ++i) sent.insert(sent.end(), packets[i].begin(), packets[i].end());
  EXPECT_EQ(sent, Bytes(image.begin() + 27, image.end()));
}

struct OtauFailure {
  const char* what;
  std::function<void(FakeBluezBus&)> arrange;
  bool stopByHost;  // the host's watchdog stops a worker that would wait for ever
  int finalState;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const OtauFailure& c, std::ostream* os) { *os << c.what; }

class BluezOtauFailureTest : public BluezOtauTest, public ::testing::WithParamInterface<OtauFailure> {};

// The failure is arranged before the update starts. A host-stopped case must have no status at all
// before BLEStopAllFirmwareUpdates. In every case the fake must never have been activated.
TEST_P(BluezOtauFailureTest, EndsWithTheStatusOfWhereItStopped) {
  const OtauFailure& c = GetParam();
  c.arrange(bus);
  startUpdate(imageBytes(0, 0, 100));
  if (c.stopByHost) {
    settle();
    EXPECT_TRUE(host.statuses.empty());
    BLEStopAllFirmwareUpdates(handle);
  }
  ASSERT_TRUE(waitForFinalStatus());
  EXPECT_EQ(host.statuses.back().status.m_eState, c.finalState);
  EXPECT_FALSE(std::get<3>(bus.ask<sdbus::Struct<std::uint32_t, bool, bool, bool>>("Transfer")));
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, BluezOtauFailureTest,
    ::testing::Values(
        OtauFailure{"LinkLostDuringTheImage",
                    [](FakeBluezBus& b) { b.call("DropLinkAfterChunks", std::uint32_t{2}); }, false, eOTAUFailed},
        OtauFailure{"SizePacketRefusedByTheStack",
                    [](FakeBluezBus& b) {
                      // Only the first update-packet write, which is the size packet, is refused.
                      // The worker then posts no status until the host stops it, which gives
                      // eOTAUStopped.
                      b.call("FailWrites", g::updatePacket.fullString(), std::string("org.bluez.Error.Failed"),
                             std::uint32_t{1});
                    },
                    true, eOTAUStopped}),
    [](const ::testing::TestParamInfo<OtauFailure>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace blelink::test
