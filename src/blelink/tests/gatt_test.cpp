/*
 * Tests what passes over GATT once a simulated tracker is connected: the parameter writes that
 * start the stream and toggle identify, decoding orientation notifications into twelve-float
 * samples, and encoding commands and names. It also covers version, battery and SD answers with
 * their user data, malformed input, missing characteristics and records that were never connected.
 * Each test connects with the fixture's `connectReady` or lists with `list`, calls the C
 * interface, then pumps the main queue with `runUntil` or `drainMain`. The tracker's recorded
 * writes are compared byte for byte with what the interface should send.
 */
#include "blelink_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace blelink::test {
namespace {

using bt::SimTracker;
namespace g = bt::tracker_gatt;
using Bytes = std::vector<std::uint8_t>;

TEST_F(BleTest, StartingTheStreamDeliversOrientationSamplesAsHeadPoseRecords) {
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  ASSERT_EQ(BLEStartDevice(handle, &ready, 50, 0, 0), 1);
  // Starting with rate 50 writes one five-byte parameter block, with the rate in the first byte
  // and 1 in the last.
  EXPECT_EQ(tracker.writesTo(g::params), (std::vector<Bytes>{{50, 0, 0, 0, 1}}));

  tracker.sendOrientation(0, 0, 16384, 16384, 0x07);
  tracker.sendOrientation(0, 0, 0, 16384, 0x00);
  ASSERT_TRUE(runUntil([&] { return host.samples.size() == 2; }));
  const Sample& s = host.samples[0];
  // Each sample is 48 bytes, twelve floats of four bytes each.
  EXPECT_EQ(s.size, 48);
  ASSERT_EQ(s.floats.size(), 12u);
  EXPECT_EQ(s.userData, &host);
  EXPECT_EQ(s.record.m_bleDevicePointer, ready.m_bleDevicePointer);
  EXPECT_EQ(s.record.m_bIsCurrentlyConnected, 0);  // the stored record
  // The first float is positive and does not decrease from one sample to the next.
  EXPECT_GT(s.floats[0], 0.0f);
  EXPECT_LE(s.floats[0], host.samples[1].floats[0]);
  EXPECT_EQ(s.floats[1], -1.0f);
  EXPECT_EQ(s.floats[4], 1.0f);
  // Sent with flags 0x07, the first sample has 2 in float 8; the second, sent with flags 0, has 1
  // there.
  EXPECT_EQ(s.floats[8], 2.0f);
  EXPECT_NEAR(s.floats[9], 116.56505f, 1e-3);
  EXPECT_EQ(host.samples[1].floats[8], 1.0f);
}

TEST_F(BleTest, ParameterBytesPersistAndIdentifyResendsThem) {
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  // Only the low byte of each value is written: 0x132 becomes 0x32 and 0x105 becomes 0x05. The
  // third argument lands in the fourth byte.
  ASSERT_EQ(BLEStartDevice(handle, &ready, 0x132, 0x105, 1), 1);
  ASSERT_EQ(BLESetIdentify(handle, &ready, false), 1);
  ASSERT_EQ(BLESetIdentify(handle, &ready, true), 1);
  // Identify rewrites only the fourth byte, to 0 and back to 1, and resends the other bytes as
  // they were stored.
  EXPECT_EQ(tracker.writesTo(g::params),
            (std::vector<Bytes>{{0x32, 0x05, 0, 1, 1}, {0x32, 0x05, 0, 0, 1}, {0x32, 0x05, 0, 1, 1}}));
}

TEST_F(BleTest, MalformedNotificationsAreDroppedWithoutHarm) {
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  ASSERT_EQ(BLEStartDevice(handle, &ready, 50, 0, 0), 1);
  // Short, empty, non-rotation and oversized notifications on three characteristics precede one
  // good sample, and only that one may arrive.
  tracker.notifyRaw(g::orientation, Bytes(8, 0x11));
  tracker.notifyRaw(g::orientation, Bytes{});
  tracker.sendOrientation(32767, 0, -32767, 0, 0);  // not a rotation: no finite pitch
  tracker.notifyRaw(g::updateControlPoint, Bytes{0x09});
  tracker.notifyRaw(g::commandNotify, Bytes(300, 0xFF));
  tracker.sendOrientation(0, 0, 0, 16384, 0);
  ASSERT_TRUE(runUntil([&] { return !host.samples.empty(); }));
  drainMain();
  ASSERT_EQ(host.samples.size(), 1u);
  // Every value in the one sample delivered is finite.
  for (float f : host.samples[0].floats) EXPECT_TRUE(std::isfinite(f));
}

TEST_F(BleTest, WithoutANotificationCallbackNoSampleIsDelivered) {
  BLEUninitialize(handle);
  // Reopens the fixture with no notification callback.
  open(nullptr);
  host.events.clear();
  SimTracker tracker;
  const auto records = list(tracker);
  ASSERT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
  ASSERT_TRUE(runUntil([&] { return tracker.subscribed(g::orientation); }));
  drainMain();
  ASSERT_EQ(BLEStartDevice(handle, &records[0], 50, 0, 0), 1);
  tracker.sendOrientation(0, 0, 0, 16384, 0);
  drainMain();
  // Starting still writes the parameter block once, but neither samples nor events such as
  // readiness reach the host.
  EXPECT_EQ(tracker.writesTo(g::params).size(), 1u);
  EXPECT_TRUE(host.samples.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(BleTest, CommandsAndTheNameAreWrittenAsTheTrackerExpects) {
  SimTracker tracker;
  const CBLEDevice_t ready = connectReady(tracker);
  const float stabiliser[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  Bytes stabiliserBytes = {0x82, 0x2D, 0x3E, 0x00, 0x00, 0x00, 0x40};
  // Seven leading bytes, zero-padded to a 19-byte command.
  stabiliserBytes.resize(19, 0);
  EXPECT_EQ(BLESetAutoCalibration(handle, &ready, false), 1);
  EXPECT_EQ(BLESetAutoCalibration(handle, &ready, true), 1);
  EXPECT_EQ(BLESaveCurrentCalibration(handle, &ready), 1);
  EXPECT_EQ(BLESetStabilizerParams(handle, &ready, stabiliser), 1);
  EXPECT_EQ(BLESetStabilizerParams(handle, &ready, nullptr), 0);
  EXPECT_EQ(tracker.writesTo(g::command),
            (std::vector<Bytes>{{0x07, 0x01}, {0x07, 0x07}, {0x06, 0x00}, stabiliserBytes}));
  EXPECT_EQ(BLESetIMUName(handle, &ready, "Desk"), 1);
  EXPECT_EQ(BLESetIMUName(handle, &ready, nullptr), 0);
  EXPECT_EQ(tracker.writesTo(g::name), (std::vector<Bytes>{{'D', 'e', 's', 'k'}}));
  // The name goes out as its raw characters without a terminator, and the tracker then reports it.
  EXPECT_EQ(tracker.name(), "Desk");
}

TEST_F(BleTest, VersionBatteryAndSdVersionAnswersCarryTheirUserData) {
  SimTracker::Config config;
  config.batteryLevel = 0x64;
  SimTracker tracker(config);
  const CBLEDevice_t ready = connectReady(tracker);
  // A second host separate from the notification user data, so the answers must carry this pointer
  // and not the fixture's.
  Host answers;  // not the notification user data
  ASSERT_EQ(BLEGetFirmwareVersion(handle, &ready, &Host::onVersion, &answers), 1);
  ASSERT_EQ(BLEGetBatteryLevel(handle, &ready, &Host::onBattery, &answers), 1);
  ASSERT_EQ(BLEGetSDVersion(handle, &ready, &Host::onSDVersion, &answers), 1);
  ASSERT_TRUE(runUntil([&] {
    return !answers.versions.empty() && !answers.batteries.empty() && !answers.sdVersions.empty();
  }));
  EXPECT_EQ(answers.versions[0].value, 0x04030201u);
  // The battery byte 0x64 is reported unchanged as 100.
  EXPECT_EQ(answers.batteries[0].value, 100u);
  EXPECT_EQ(answers.sdVersions[0].text, "S132 2.0");
  for (const auto* answered : {&answers.versions, &answers.batteries, &answers.sdVersions}) {
    // The answer records show the connection, unlike the stored record in the sample test.
    EXPECT_EQ((*answered)[0].record.m_bIsCurrentlyConnected, 1);
    EXPECT_EQ((*answered)[0].record.m_bleDevicePointer, ready.m_bleDevicePointer);
    EXPECT_EQ((*answered)[0].userData, &answers);
  }
}

TEST_F(BleTest, AVersionTextThatDoesNotSplitGivesNoAnswer) {
  // A revision text that does not split gives no version answer, and the request itself still
  // returns 1.
  for (const char* text : {"Av1.2", "Av1.2 Bv3", ""}) {
    SimTracker::Config config;
    config.softwareRevision = text;
    SimTracker tracker(config);
    const CBLEDevice_t ready = connectReady(tracker);
    ASSERT_EQ(BLEGetFirmwareVersion(handle, &ready, &Host::onVersion, &host), 1);
    drainMain();
    EXPECT_TRUE(host.versions.empty()) << text;
    BLEClearDevicesList(handle);
  }
}

TEST_F(BleTest, MissingCharacteristicsAnswerNothingOrFail) {
  SimTracker::Config config;
  config.omittedCharacteristics = {g::batteryLevel};
  SimTracker noBattery(config);
  const CBLEDevice_t ready = connectReady(noBattery);
  // With no battery characteristic the request is accepted but never answered.
  EXPECT_EQ(BLEGetBatteryLevel(handle, &ready, &Host::onBattery, &host), 1);
  drainMain();
  EXPECT_TRUE(host.batteries.empty());
  BLEClearDevicesList(handle);

  struct Case {
    bt::Uuid omitted;
    std::function<int(const CBLEDevice_t&)> call;
  } cases[] = {
      {g::command, [&](const CBLEDevice_t& r) { return BLESaveCurrentCalibration(handle, &r); }},
      {g::params, [&](const CBLEDevice_t& r) { return BLEStartDevice(handle, &r, 50, 0, 0); }},
      {g::name, [&](const CBLEDevice_t& r) { return BLESetIMUName(handle, &r, "x"); }},
  };
  // For each missing write target the command fails with 0 and nothing reaches that
  // characteristic.
  for (const Case& c : cases) {
    SimTracker::Config missing;
    missing.mac = {9, 9, 9, 9, 9, 9};
    missing.omittedCharacteristics = {c.omitted};
    SimTracker tracker(missing);
    const CBLEDevice_t record = connectReady(tracker);
    EXPECT_EQ(c.call(record), 0) << c.omitted.str();
    EXPECT_TRUE(tracker.writesTo(c.omitted).empty());
    BLEClearDevicesList(handle);
  }
}

TEST_F(BleTest, WithoutAConnectionObjectCommandsFailAndRequestsAreIgnored) {
  SimTracker tracker;
  const auto records = list(tracker);  // listed, never connected
  const CBLEDevice_t& r = records[0];
  // With no connection, starting and identify still return 1, while the name and calibration calls
  // return 0.
  EXPECT_EQ(BLEStartDevice(handle, &r, 50, 0, 0), 1);
  EXPECT_EQ(BLESetIdentify(handle, &r, true), 1);
  EXPECT_EQ(BLESetIMUName(handle, &r, "x"), 0);
  EXPECT_EQ(BLESetAutoCalibration(handle, &r, true), 0);
  EXPECT_EQ(BLEGetFirmwareVersion(handle, &r, &Host::onVersion, &host), 1);
  drainMain();
  // None of those calls wrote anything to the tracker, and the version request got no answer.
  EXPECT_TRUE(tracker.writes().empty());
  EXPECT_TRUE(host.versions.empty());
}

}  // namespace
}  // namespace blelink::test
