/*
 * Tests for system volume and power state, run against a simulated audio device layer and a
 * temporary power-supply directory. Each SystemVolume test gets a fresh simulator with a
 * "Headphones" output set as the default device. Volume is passed in decibels and checked as
 * linear gain on the device. The tests cover sync and async setting, listeners sharing one
 * platform listener, and the failures with no device. The power test reads supply type and online
 * files from the directory the environment variable points to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <filesystem>

#include "algsys.h"
#include "audio_hal.h"
#include "env_scope.h"
#include "testsupport.h"

namespace {

namespace hal = kelto::host::hal;

class SystemVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    hal::resetSim();
    device_ = hal::sim().addOutputDevice("Headphones", {});
    hal::sim().setDefaultOutputDevice(device_);
  }
  void TearDown() override { hal::resetSim(); }

  // Reads one output-scope main-element property, returning floats as they are, integers converted
  // to float, and NaN for any other value type.
  float scalar(std::uint32_t selector) {
    hal::PropertyValue v;
    hal::getProperty(device_, {selector, hal::kScopeOutput, hal::kElementMain}, &v);
    if (auto* f = std::get_if<float>(&v)) return *f;
    if (auto* u = std::get_if<std::uint32_t>(&v)) return static_cast<float>(*u);
    return NAN;
  }
  hal::ObjectID device_ = 0;
};

TEST_F(SystemVolume, ReadsAndWritesTheDefaultDeviceInDb) {
  double dB = 0.0;
  ASSERT_EQ(ALGSYS_GetSystemVolume(0, &dB), 1);
  // The new simulated device reads as gain 0.5, about -6.02 dB.
  EXPECT_NEAR(dB, GainToDb(0.5), 1e-5);
  // Only device index 0 and a non-null output pointer are accepted.
  EXPECT_EQ(ALGSYS_GetSystemVolume(1, &dB), 0);
  EXPECT_EQ(ALGSYS_GetSystemVolume(0, nullptr), 0);

  const double target = -12.0;
  // The true argument makes the call synchronous; -12 dB should land as gain 10^(-0.6), about
  // 0.251.
  ASSERT_EQ(ALGSYS_SetSystemVolume(0, &target, 0, true, nullptr, nullptr, nullptr), 1);
  EXPECT_NEAR(scalar(hal::kPropVirtualMasterVolume), DbToGain(-12.0), 1e-6);
  EXPECT_EQ(scalar(hal::kPropMute), 0.0f);

  // The request is muted, and the master volume keeps the -12 dB set before.
  const double silent = -60.0;  // below the mute threshold: muted, volume kept
  ASSERT_EQ(ALGSYS_SetSystemVolume(0, &silent, 0, true, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(scalar(hal::kPropMute), 1.0f);
  EXPECT_NEAR(scalar(hal::kPropVirtualMasterVolume), DbToGain(-12.0), 1e-6);
}

TEST_F(SystemVolume, FailsCleanlyWithoutADevice) {
  // Resetting the simulator removes the default device, so every call below has no device to act
  // on.
  hal::resetSim();
  double dB = 0.0;
  EXPECT_EQ(ALGSYS_GetSystemVolume(0, &dB), 0);
  const double v = -6.0;
  EXPECT_EQ(ALGSYS_SetSystemVolume(0, &v, 0, true, nullptr, nullptr, nullptr), 0);
  // The id starts non-null so the test can see a failed registration clear it to null.
  ALGSYS_HANDLEID id = reinterpret_cast<ALGSYS_HANDLEID>(1);
  EXPECT_EQ(ALGSYS_RegisterSystemVolumeEvents(0, &id, [](ALGSYS_HANDLEID h, const double*, int, void*) { std::free(h); },
                                              nullptr),
            0);
  EXPECT_EQ(id, nullptr);
}

TEST_F(SystemVolume, AsynchronousSetUsesTheValueAtCallTime) {
  static std::atomic<int> calls{0};
  double value = -6.0;
  ALGSYS_HANDLEID id = nullptr;
  // The false argument makes the set asynchronous; the completion callback counts only successful
  // runs.
  ASSERT_EQ(ALGSYS_SetSystemVolume(0, &value, 0, false, &id,
                                   [](ALGSYS_HANDLEID, void*, const bool* ok) { if (*ok) ++calls; }, nullptr),
            1);
  value = 0.0;  // the caller's variable changes at once; the request must not see it
  bool completed = false, succeeded = false;
  // Polls for up to about 2000 ms for the request to complete.
  for (int i = 0; i < 2000 && !completed; ++i) {
    ASSERT_EQ(ALGSYS_IsAsyncCompleted(id, &completed, &succeeded), 1);
    if (!completed) ALGSYS_Sleep(1);
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(succeeded);
  // The callback may run after the completion flag is set, so its count is awaited separately.
  for (int i = 0; i < 2000 && calls.load() == 0; ++i) ALGSYS_Sleep(1);
  EXPECT_EQ(calls.load(), 1);
  // The device holds gain for -6 dB, showing the request copied the value when called.
  EXPECT_NEAR(scalar(hal::kPropVirtualMasterVolume), DbToGain(-6.0), 1e-6);
  EXPECT_EQ(ALGSYS_CloseCallbackHandle(id), 1);
}

TEST_F(SystemVolume, ListenersHearChangesThroughOnePlatformListener) {
  struct Heard {
    std::atomic<int> count{0};
    std::atomic<double> lastDb{0.0};
  } a, b;
  // The callback records the decibels and count in its user data and frees the handle it receives.
  auto cb = [](ALGSYS_HANDLEID h, const double* dB, int, void* user) {
    auto* heard = static_cast<Heard*>(user);
    heard->lastDb = *dB;
    ++heard->count;
    std::free(h);
  };
  ALGSYS_HANDLEID ha = nullptr, hb = nullptr;
  ASSERT_EQ(ALGSYS_RegisterSystemVolumeEvents(0, &ha, cb, &a), 1);
  ASSERT_EQ(ALGSYS_RegisterSystemVolumeEvents(0, &hb, cb, &b), 1);
  const hal::PropertyAddress vol{hal::kPropVolumeScalar, hal::kScopeOutput, hal::kElementMain};
  // Two registrations share a single platform listener on the volume property.
  EXPECT_EQ(hal::sim().listenerCount(device_, vol), 1u);

  // A change to 0.25 reaches both listeners once flushed, as about -12.04 dB.
  hal::sim().changeProperty(device_, vol, 0.25f);
  hal::sim().flushNotifications();
  EXPECT_EQ(a.count.load(), 1);
  EXPECT_EQ(b.count.load(), 1);
  EXPECT_NEAR(a.lastDb.load(), GainToDb(0.25), 1e-5);

  // After a is unregistered, only b hears the next change, so b's count reaches 2 while a's stays
  // 1.
  EXPECT_EQ(ALGSYS_UnregisterSystemVolumeEvents(ha), 1);
  hal::sim().changeProperty(device_, vol, 0.75f);
  hal::sim().flushNotifications();
  EXPECT_EQ(a.count.load(), 1);
  EXPECT_EQ(b.count.load(), 2);
  EXPECT_EQ(ALGSYS_UnregisterSystemVolumeEvents(hb), 1);
}

TEST(PowerAdapter, FollowsTheMainsSupplyState) {
  kelto::test::TempDir dir;
  // Power-supply lookups read from the temporary directory for the length of this scope.
  kelto::test::EnvScope env("KELTO_POWER_SUPPLY_DIR", dir.path().c_str());
  auto write = [&](const std::string& supply, const char* type, const char* online) {
    std::filesystem::create_directories(dir.path() + "/" + supply);
    std::ofstream(dir.path() + "/" + supply + "/type") << type << "\n";
    std::ofstream(dir.path() + "/" + supply + "/online") << online << "\n";
  };
  bool on = true;
  // With no supply at all the call returns 0 and reports not connected.
  EXPECT_EQ(ALGSYS_IsDCConnected(&on), 0);  // no supply at all
  EXPECT_FALSE(on);
  write("BAT0", "Battery", "1");
  write("AC", "Mains", "0");
  // A battery online and mains offline still count as not connected.
  EXPECT_EQ(ALGSYS_IsDCConnected(&on), 0);
  write("AC", "Mains", "1");
  // Only an online supply of type Mains makes the call return 1 with on true.
  EXPECT_EQ(ALGSYS_IsDCConnected(&on), 1);
  EXPECT_TRUE(on);
}

}  // namespace
