// A host program for the tracker library's tests: it records every callback
// the library makes, and a fixture that opens a handle on the simulated radio
// and walks a simulated tracker through discovery and connection.
#pragma once

#include "BLECommon.h"
#include "BLEHandles.h"
#include "dispatch.h"
#include "main_queue_wait.h"
#include "sim_radio.h"
#include "sim_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace blelink::test {

namespace bt = kelto::host::bluetooth;
namespace dispatch = kelto::host::dispatch;

struct Event {
  int code = -1;
  std::int32_t state = -1;   // event 0
  std::int32_t status = -1;  // events 3, 4, 5
  CBLEDevice_t record{};     // events 3, 4, 5
};

struct Sample {
  CBLEDevice_t record{};
  std::vector<float> floats;
  int size = 0;
  void* userData = nullptr;
};

struct Status {
  CBLEDevice_t record{};
  CBLEOTAUStatus_t status{};
  void* userData = nullptr;
};

struct Answer {
  CBLEDevice_t record{};
  std::uint32_t value = 0;
  std::string text;
  void* userData = nullptr;
};

struct ImagePathQuery {
  std::optional<std::string> sd;
  std::optional<std::string> bl;
  bool statusOutWasNull = false;
  void* userData = nullptr;
};

// Every callback of the library, written down. All but the image-path
// callback arrive on the main thread; that one comes from the update worker.
struct Host {
  static void onNotify(int event, void* data, void* userData) {
    auto* self = static_cast<Host*>(userData);
    Event e;
    e.code = event;
    if (event == eBLEStateChanged) e.state = *static_cast<std::int32_t*>(data);
    if (event == eBLEDeviceReady || event == eBLEDeviceDisconnected || event == eBLEConnectFailed) {
      auto* ev = static_cast<CBLEDeviceEvent_t*>(data);
      e.status = ev->m_nStatus;
      e.record = *ev->m_pDevice;
    }
    self->eventUserData.push_back(userData);
    self->events.push_back(e);
  }
  static const char* onImagePath(const char* sd, const char* bl, BLEOTAUStatusFunc_t* statusOut, void* userData) {
    auto* self = static_cast<Host*>(userData);
    std::lock_guard lock(self->mutex);
    ImagePathQuery q;
    if (sd) q.sd = sd;
    if (bl) q.bl = bl;
    q.statusOutWasNull = statusOut && *statusOut == nullptr;
    q.userData = userData;
    self->imagePathQueries.push_back(q);
    if (statusOut) *statusOut = &Host::onStatus;
    return self->imagePathAnswer.empty() ? nullptr : self->imagePathAnswer.c_str();
  }
  static void onSample(const CBLEDevice_t* device, float* sample, int size, void* userData) {
    auto* self = static_cast<Host*>(userData);
    self->samples.push_back(Sample{*device, std::vector<float>(sample, sample + size / 4), size, userData});
  }
  static void onStatus(const CBLEDevice_t* device, CBLEOTAUStatus_t status, void* userData) {
    auto* self = static_cast<Host*>(userData);
    self->statuses.push_back(Status{*device, status, userData});
  }
  static void onVersion(const CBLEDevice_t* device, std::uint32_t version, void* userData) {
    static_cast<Host*>(userData)->versions.push_back(Answer{*device, version, {}, userData});
  }
  static void onBattery(const CBLEDevice_t* device, std::uint8_t level, void* userData) {
    static_cast<Host*>(userData)->batteries.push_back(Answer{*device, level, {}, userData});
  }
  static void onSDVersion(void* userData, CBLESDVersion_t info) {
    static_cast<Host*>(userData)->sdVersions.push_back(Answer{*info.m_pDevice, 0, info.m_szVersion, userData});
  }

  std::vector<int> codes() const {
    std::vector<int> out;
    for (const Event& e : events) out.push_back(e.code);
    return out;
  }
  std::size_t count(int code) const {
    std::size_t n = 0;
    for (const Event& e : events) n += e.code == code ? 1u : 0u;
    return n;
  }
  // The latest event with this code (code -1 when there is none).
  Event last(int code) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->code == code) return *it;
    }
    return Event{};
  }
  std::vector<ImagePathQuery> queries() {
    std::lock_guard lock(mutex);
    return imagePathQueries;
  }

  std::vector<Event> events;
  std::vector<void*> eventUserData;
  std::vector<Sample> samples;
  std::vector<Status> statuses;
  std::vector<Answer> versions;
  std::vector<Answer> batteries;
  std::vector<Answer> sdVersions;
  std::mutex mutex;  // the image-path fields
  std::vector<ImagePathQuery> imagePathQueries;
  std::string imagePathAnswer;
};

// A firmware image: header with the three sizes, `extra` extra header bytes,
// then `payload` bytes (the declared sizes' sum unless given), each i*7+3.
inline std::vector<std::uint8_t> imageBytes(std::uint32_t sd, std::uint32_t bl, std::uint32_t app,
                                            std::uint8_t extra = 0, std::uint16_t initValue = 0x1234,
                                            std::optional<std::size_t> payload = std::nullopt) {
  std::vector<std::uint8_t> b(23, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, app);
  put32(8, bl);
  put32(12, sd);
  b[16] = 3;  // version 2.3
  b[17] = 2;
  b[20] = static_cast<std::uint8_t>(initValue & 0xFF);
  b[21] = static_cast<std::uint8_t>(initValue >> 8);
  b[22] = extra;
  b.resize(b.size() + extra, 0xEE);
  const std::size_t n = payload.value_or(std::size_t{sd} + bl + app);
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return b;
}

using kelto::test::drainMain;
using kelto::test::runUntil;

class BleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bt::SimRadio::setAdapterState(bt::CentralState::poweredOn);
    open(&Host::onNotify);
  }
  void TearDown() override {
    if (handle) BLEUninitialize(handle);
    handle = nullptr;
    drainMain();
  }

  void open(BLENotificationFunc_t notify) {
    handle = BLEInitialize(notify, &Host::onImagePath, &host);
    ASSERT_NE(handle, nullptr);
    controller = blelink::controllerForHandle(handle);
    // The update procedure's sleeps are written down instead of slept.
    controller->setSleepFunction([this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleepMutex);
      sleeps.push_back(d.count());
      return true;
    });
    if (notify) ASSERT_TRUE(runUntil([&] { return host.count(eBLEStateChanged) > 0; }));
    else drainMain();
  }

  // One advertisement of the tracker heard in a scan; the scanned list taken.
  std::vector<CBLEDevice_t> list(bt::SimTracker& tracker) {
    EXPECT_EQ(BLEScan(handle, 0), 1);
    tracker.advertise();
    EXPECT_TRUE(runUntil([&] { return BLEGetNumOfDevices(handle) > 0; }));
    std::vector<CBLEDevice_t> records(static_cast<std::size_t>(BLEGetNumOfDevices(handle)));
    EXPECT_EQ(BLEGetDevicesList(handle, records.data(), static_cast<int>(records.size())), 1);
    return records;
  }

  // Lists, connects and waits for the tracker to be ready; answers the record
  // of the ready event.
  CBLEDevice_t connectReady(bt::SimTracker& tracker) {
    const std::vector<CBLEDevice_t> records = list(tracker);
    EXPECT_EQ(records.size(), 1u);
    const std::size_t before = host.count(eBLEDeviceReady);
    EXPECT_EQ(BLEConnectDevice(handle, &records[0], nullptr, &Host::onSample, &host), 1);
    EXPECT_TRUE(runUntil([&] { return host.count(eBLEDeviceReady) > before; }));
    drainMain();  // the rest of discovery
    return host.last(eBLEDeviceReady).record;
  }

  std::vector<long> recordedSleeps() {
    std::lock_guard lock(sleepMutex);
    return sleeps;
  }

  Host host;
  void* handle = nullptr;
  std::shared_ptr<IMUController> controller;
  std::mutex sleepMutex;
  std::vector<long> sleeps;
};

}  // namespace blelink::test
