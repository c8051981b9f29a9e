/*
 * Tests the Central and Peripheral API against SimPeripheral instances backed by FakeServer, with
 * every callback delivered on the main queue. SetUp powers the simulated adapter on, creates a
 * Central whose delegate is a Recorder, and waits for its first state report. Each test provokes
 * radio events, then uses runUntil or drainMain to let queued callbacks run, and checks what the
 * Recorder collected. TearDown destroys the Central and restores the adapter state, so one test's
 * power changes do not leak into the next.
 */
#include "bluetooth.h"
#include "bluetooth_test_support.h"
#include "sim_radio.h"

#include <gtest/gtest.h>

#include <map>

namespace kelto::host::bluetooth {
namespace {

using test::drainMain;
using test::Recorder;
using test::runUntil;

const Uuid kService{"0000FE00-0000-1000-8000-00805F9B34FB"};
const Uuid kReadable{"FE01"};
const Uuid kWritable{"FE02"};
const Uuid kNotifying{"FE03"};

// A GATT server with one readable, one writable and one notifying value.
struct FakeServer : SimGattHandler {
  // Only kReadable can be read; every other read is refused with readNotPermitted.
  std::uint8_t onRead(SimPeripheral&, const Uuid& c, std::vector<std::uint8_t>& value) override {
    if (c != kReadable) return att::readNotPermitted;
    value = readValue;
    return att::success;
  }
  std::uint8_t onWrite(SimPeripheral&, const Uuid& c, std::span<const std::uint8_t> v, bool) override {
    // The bytes are stored even when the write is refused. An empty `written` therefore means no
    // write reached the server at all.
    written[c].assign(v.begin(), v.end());
    return refuseWrites ? att::writeNotPermitted : att::success;
  }
  std::vector<std::uint8_t> readValue{1, 2, 3};
  std::map<Uuid, std::vector<std::uint8_t>> written;
  bool refuseWrites = false;
};

// Each characteristic carries a single property. RefusedOrUnsupportedRequestsReportErrors relies
// on this when it subscribes to kReadable and reads kWritable.
std::vector<SimServiceEntry> database() {
  return {{kService,
           {{kReadable, property::read}, {kWritable, property::write}, {kNotifying, property::notify}}}};
}

class CentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimRadio::setAdapterState(CentralState::poweredOn);
    recorder = std::make_shared<Recorder>();
    central = std::make_unique<Central>(recorder, dispatch::mainQueue());
    ASSERT_TRUE(runUntil([&] { return !recorder->states.empty(); }));
  }
  void TearDown() override {
    central.reset();
    SimRadio::setAdapterState(CentralState::poweredOn);
    drainMain();
  }

  // Scans, hears `sim` once and connects it; answers the central's object.
  std::shared_ptr<Peripheral> connectTo(SimPeripheral& sim) {
    // Scanning with duplicates allowed means a repeated advertisement is still reported, so the
    // newest discovery is always the entry at discovered.back().
    central->scanForPeripherals(std::nullopt, true);
    sim.advertise({});
    EXPECT_TRUE(runUntil([&] { return !recorder->discovered.empty(); }));
    auto p = recorder->discovered.back();
    // The delegate is set before connecting, so every later peripheral callback lands in the same
    // recorder.
    p->setDelegate(recorder);
    central->connect(p);
    EXPECT_TRUE(runUntil([&] { return !recorder->connected.empty(); }));
    return p;
  }

  // Connects and discovers every service and characteristic of `sim`.
  std::map<Uuid, std::shared_ptr<Characteristic>> discoverAll(SimPeripheral& sim, std::shared_ptr<Peripheral>& p) {
    p = connectTo(sim);
    p->discoverServices();
    EXPECT_TRUE(runUntil([&] { return !recorder->serviceReports.empty(); }));
    for (auto& s : p->services()) p->discoverCharacteristics(std::nullopt, s);
    // Waits for one characteristic report per service, whether or not that report carries an
    // error.
    EXPECT_TRUE(runUntil([&] { return recorder->characteristicReports.size() == p->services().size(); }));
    std::map<Uuid, std::shared_ptr<Characteristic>> out;
    for (auto& s : p->services()) {
      // The map is keyed by UUID, so a UUID that occurs in two services keeps only the last
      // characteristic found.
      for (auto& c : s->characteristics()) out[c->uuid()] = c;
    }
    return out;
  }

  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<Central> central;
};

TEST(BluetoothUuid, ParsesShortAndFullFormsAndRejectsOthers) {
  struct Case {
    const char* text;
    bool valid;
    const char* shortForm;
  } cases[] = {
      {"2A28", true, "2A28"},
      {"2a28", true, "2A28"},
      {"0000180A", true, "180A"},
      {"0000180A-0000-1000-8000-00805f9b34fb", true, "180A"},
      {"0000A010-4B65-6C74-6F41-7564696F4C74", true, "0000A010-4B65-6C74-6F41-7564696F4C74"},
      {"2A2", false, ""},
      {"2A2G", false, ""},
      {"0000A010+4B65-6C74-6F41-7564696F4C74", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_EQ(u.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(u->str(), c.shortForm) << c.text;
    }
  }
  // A short form equals its full form on the standard base UUID, and fullString always expands to
  // the uppercase full form.
  EXPECT_EQ(Uuid("2A28"), Uuid("00002A28-0000-1000-8000-00805F9B34FB"));
  EXPECT_EQ(Uuid("180A").fullString(), "0000180A-0000-1000-8000-00805F9B34FB");
}

TEST_F(CentralTest, ReportsTheAdapterStateAfterStartAndOnEveryChange) {
  // Exactly one state report is expected after start, before any change is made.
  EXPECT_EQ(recorder->states, std::vector<CentralState>{CentralState::poweredOn});
  EXPECT_EQ(central->state(), CentralState::poweredOn);
  SimRadio::setAdapterState(CentralState::unauthorized);
  ASSERT_TRUE(runUntil([&] { return recorder->states.size() == 2; }));
  EXPECT_EQ(recorder->states.back(), CentralState::unauthorized);
  EXPECT_EQ(central->state(), CentralState::unauthorized);
}

TEST_F(CentralTest, ReportsRepeatedAdvertisementsOnlyWhenDuplicatesAreAllowed) {
  FakeServer server;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000001"), "Dev", database(), &server);
  for (bool duplicates : {false, true}) {
    // Only discovered is cleared on each pass. After the loop it holds the two reports from the
    // pass that allowed duplicates.
    recorder->discovered.clear();
    central->scanForPeripherals(std::nullopt, duplicates);
    AdvertisementData ad;
    ad.manufacturerData = std::vector<std::uint8_t>{1, 2};
    sim.advertise(ad);
    sim.advertise(ad);
    drainMain();
    EXPECT_EQ(recorder->discovered.size(), duplicates ? 2u : 1u);
    EXPECT_EQ(recorder->discovered.front()->name(), "Dev");
    EXPECT_EQ(recorder->adverts.back().manufacturerData, ad.manufacturerData);
  }
  // The central keeps one object per remote device.
  EXPECT_EQ(recorder->discovered[0], recorder->discovered[1]);
}

TEST_F(CentralTest, HearsNothingWhileNotScanningOrPoweredOff) {
  FakeServer server;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000002"), std::nullopt, database(), &server);
  // This advertisement goes out before any scan and must go unheard. The scan that follows is
  // requested while powered off and must not start.
  sim.advertise({});
  drainMain();
  SimRadio::setAdapterState(CentralState::poweredOff);
  central->scanForPeripherals(std::nullopt, true);
  sim.advertise({});
  drainMain();
  EXPECT_TRUE(recorder->discovered.empty());
  EXPECT_FALSE(central->isScanning());
}

TEST_F(CentralTest, DiscoversReadsWritesAndReceivesNotificationsOnlyWhenSubscribed) {
  FakeServer server;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000003"), "Dev", database(), &server);
  std::shared_ptr<Peripheral> p;
  auto chars = discoverAll(sim, p);
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_TRUE(p->isConnected());

  p->readValue(chars[kReadable]);
  const std::vector<std::uint8_t> payload{9, 8};
  p->writeValue(payload, chars[kWritable], WriteType::withResponse);
  // The test expects exactly two values: the read, then notification 6.
  sim.notify(kNotifying, std::vector<std::uint8_t>{7});  // not subscribed yet: dropped
  p->setNotifyValue(true, chars[kNotifying]);
  sim.notify(kNotifying, std::vector<std::uint8_t>{6});
  ASSERT_TRUE(runUntil([&] { return recorder->values.size() == 2; }));
  // Draining after the wait shows that no third value arrives later.
  drainMain();

  ASSERT_EQ(recorder->values.size(), 2u);
  EXPECT_EQ(recorder->values[0].characteristic, kReadable);
  EXPECT_EQ(recorder->values[0].bytes, server.readValue);
  EXPECT_EQ(recorder->values[1].bytes, std::vector<std::uint8_t>{6});
  EXPECT_EQ(server.written[kWritable], payload);
  ASSERT_EQ(recorder->writes.size(), 1u);
  EXPECT_FALSE(recorder->writes[0].error);
  EXPECT_TRUE(chars[kNotifying]->isNotifying());
}

TEST_F(CentralTest, RefusedOrUnsupportedRequestsReportErrors) {
  FakeServer server;
  server.refuseWrites = true;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000004"), "Dev", database(), &server);
  std::shared_ptr<Peripheral> p;
  auto chars = discoverAll(sim, p);
  const std::vector<std::uint8_t> one{1};
  p->writeValue(one, chars[kWritable], WriteType::withResponse);
  p->setNotifyValue(true, chars[kReadable]);
  p->readValue(chars[kWritable]);
  ASSERT_TRUE(runUntil([&] { return !recorder->writes.empty() && !recorder->notifyStates.empty() &&
                                    !recorder->values.empty(); }));
  EXPECT_EQ(recorder->writes[0].error->code, ErrorCode::attributeError);
  EXPECT_EQ(recorder->writes[0].error->attError, att::writeNotPermitted);
  EXPECT_EQ(recorder->notifyStates[0].error->code, ErrorCode::notSupported);
  EXPECT_EQ(recorder->values[0].error->code, ErrorCode::notSupported);
}

TEST_F(CentralTest, LinkLossPowerOffAndCancelEachDisconnect) {
  FakeServer server;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000005"), "Dev", database(), &server);
  struct Step {
    const char* what;
    std::function<void(const std::shared_ptr<Peripheral>&)> act;
    bool withError;
  } steps[] = {
      {"link loss", [&](const auto&) { sim.disconnect(); }, true},
      {"power off", [&](const auto&) { SimRadio::setAdapterState(CentralState::poweredOff); }, true},
      {"cancel", [&](const auto& p) { central->cancelPeripheralConnection(p); }, false},
  };
  // Each step powers the adapter back on, clears the records and reconnects the same simulated
  // device. Link loss and power-off must report an error; a cancel must not.
  for (const Step& step : steps) {
    SimRadio::setAdapterState(CentralState::poweredOn);
    recorder->connected.clear();
    recorder->disconnected.clear();
    recorder->disconnectErrors.clear();
    auto p = connectTo(sim);
    step.act(p);
    ASSERT_TRUE(runUntil([&] { return !recorder->disconnected.empty(); })) << step.what;
    EXPECT_EQ(recorder->disconnectErrors[0].has_value(), step.withError) << step.what;
    EXPECT_FALSE(p->isConnected()) << step.what;
    EXPECT_FALSE(sim.isConnected()) << step.what;
  }
}

TEST_F(CentralTest, RequestsOnADisconnectedPeripheralNeverReachTheServer) {
  FakeServer server;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000006"), "Dev", database(), &server);
  std::shared_ptr<Peripheral> p;
  auto chars = discoverAll(sim, p);
  sim.disconnect();
  ASSERT_TRUE(runUntil([&] { return !recorder->disconnected.empty(); }));
  const std::vector<std::uint8_t> one{1};
  // The write is expected to fail with notConnected. The empty `written` map then shows that the
  // request never reached the server.
  p->writeValue(one, chars[kWritable], WriteType::withResponse);
  ASSERT_TRUE(runUntil([&] { return !recorder->writes.empty(); }));
  EXPECT_EQ(recorder->writes[0].error->code, ErrorCode::notConnected);
  EXPECT_TRUE(server.written.empty());
}

TEST_F(CentralTest, ConnectWaitsForAnUnreachablePeripheral) {
  FakeServer server;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000007"), "Dev", database(), &server);
  central->scanForPeripherals(std::nullopt, true);
  sim.advertise({});
  ASSERT_TRUE(runUntil([&] { return !recorder->discovered.empty(); }));
  // An unreachable device leaves the connect pending in the connecting state until it becomes
  // reachable again, and then it completes.
  sim.setReachable(false);
  central->connect(recorder->discovered[0]);
  drainMain();
  EXPECT_TRUE(recorder->connected.empty());
  EXPECT_EQ(recorder->discovered[0]->state(), Peripheral::State::connecting);
  sim.setReachable(true);
  ASSERT_TRUE(runUntil([&] { return !recorder->connected.empty(); }));
}

TEST_F(CentralTest, ADestroyedCentralDropsItsLinksAndDeliversNothingMore) {
  FakeServer server;
  SimPeripheral sim(Uuid("11111111-0000-4000-8000-000000000008"), "Dev", database(), &server);
  auto p = connectTo(sim);
  p->discoverServices();  // its answer is queued, not yet delivered
  // Destroying the Central must both drop the discovery answer already queued and disconnect the
  // link.
  central.reset();
  drainMain();
  EXPECT_TRUE(recorder->serviceReports.empty());
  EXPECT_FALSE(sim.isConnected());
  p->discoverServices();  // inert now
  drainMain();
  EXPECT_TRUE(recorder->serviceReports.empty());
}

}  // namespace
}  // namespace kelto::host::bluetooth
