// A delegate that writes down everything a Central reports, for the tests of
// the Bluetooth layer.
#pragma once

#include "bluetooth.h"
#include "dispatch.h"
#include "main_queue_wait.h"
#include "sim_radio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelto::host::bluetooth::test {

// Appends every Central and Peripheral callback to a vector, in arrival order. Tests then wait on
// these vectors' sizes and compare their contents. discovered and adverts grow together, as do
// disconnected and disconnectErrors, so equal indices belong to one event. The signal strength
// passed to didDiscoverPeripheral is dropped.
struct Recorder : CentralDelegate, PeripheralDelegate {
  // One record type serves values, writes and notifyStates. Only values carries bytes; the other
  // two leave bytes empty and record just the characteristic and its error.
  struct Value {
    Uuid characteristic;
    std::vector<std::uint8_t> bytes;
    std::optional<Error> error;
  };

  void centralDidUpdateState(CentralState s) override { states.push_back(s); }
  void didDiscoverPeripheral(const std::shared_ptr<Peripheral>& p, const AdvertisementData& ad, int) override {
    discovered.push_back(p);
    adverts.push_back(ad);
  }
  void didConnectPeripheral(const std::shared_ptr<Peripheral>& p) override { connected.push_back(p); }
  void didDisconnectPeripheral(const std::shared_ptr<Peripheral>& p, const std::optional<Error>& e) override {
    disconnected.push_back(p);
    disconnectErrors.push_back(e);
  }
  void didDiscoverServices(const std::shared_ptr<Peripheral>&, const std::optional<Error>& e) override {
    serviceReports.push_back(e);
  }
  void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Service>& s,
                                  const std::optional<Error>& e) override {
    characteristicReports.push_back({s, e});
  }
  void didUpdateValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>& c,
                      const std::vector<std::uint8_t>& v, const std::optional<Error>& e) override {
    values.push_back({c->uuid(), v, e});
  }
  void didWriteValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>& c,
                     const std::optional<Error>& e) override {
    writes.push_back({c->uuid(), {}, e});
  }
  void didUpdateNotificationState(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>& c,
                                  const std::optional<Error>& e) override {
    notifyStates.push_back({c->uuid(), {}, e});
  }

  std::vector<CentralState> states;
  std::vector<std::shared_ptr<Peripheral>> discovered;
  std::vector<AdvertisementData> adverts;
  std::vector<std::shared_ptr<Peripheral>> connected;
  std::vector<std::shared_ptr<Peripheral>> disconnected;
  std::vector<std::optional<Error>> disconnectErrors;
  std::vector<std::optional<Error>> serviceReports;
  // Each service is paired with the error of its characteristic discovery, so a test can count one
  // report per service.
  std::vector<std::pair<std::shared_ptr<Service>, std::optional<Error>>> characteristicReports;
  std::vector<Value> values;
  std::vector<Value> writes;
  std::vector<Value> notifyStates;
};

using kelto::test::drainMain;
using kelto::test::runUntil;

}  // namespace kelto::host::bluetooth::test
