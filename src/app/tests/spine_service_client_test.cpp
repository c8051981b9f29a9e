// The service client against a KeltoLoop stand-in in another process, and its
// retry rules against an in-process servant that fails on demand.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>

#include "KeltoLoopAPI.h"
#include "KeltoLoopRemoteClient.h"
#include "KeltoLoopRemoteError.h"
#include "spine_fake_service.h"
#include "stop_process.h"
#include "testsupport.h"

namespace {

using spinetest::FakeService;

class ServiceClient : public ::testing::Test {
 protected:
  // Holds the files that the fake service works from. Every FakeService the tests create,
  // including the restarted ones, is given this same path.
  kelto::test::TempDir dir;
  // Starts before the fixture's tests run, so any KeltoLoopAPI created in a test body finds a
  // running service unless the test stops it first.
  std::unique_ptr<FakeService> service = std::make_unique<FakeService>(dir.path());
};

// Construction fetches the settings once. Later getters answer from that cache, which is why
// changed answers stay invisible until getCurrentDriverParameters refreshes them. The multibyte
// device name the service sends must compare equal to the QString literal.
TEST_F(ServiceClient, ReadsTheSettingsAtCreationAndAnswersFromTheCache) {
  service->setAnswers({{"device", "USB DAC \xC3\xA9"}, {"buffer", "256"}});
  KeltoLoopAPI api;
  EXPECT_EQ(api.getCurrentOutputDevice().value_or(QString()), QStringLiteral("USB DAC \u00e9"));
  EXPECT_EQ(api.getCurrentBufferSize(), QStringLiteral("256"));
  service->setAnswers({{"device", "Speakers"}, {"buffer", "1024"}});
  EXPECT_EQ(api.getCurrentBufferSize(), QStringLiteral("256")) << "no remote call";
  api.getCurrentDriverParameters();
  EXPECT_EQ(api.getCurrentOutputDevice().value_or(QString()), QStringLiteral("Speakers"));
  EXPECT_EQ(api.getCurrentBufferSize(), QStringLiteral("1024"));
}

// Each order reaches the service as a name plus its argument. A buffer of 70000 arrives as 4464
// (70000 - 65536), the value in a 16-bit field. "  128 frames" arrives as 128 because only the
// leading number is kept. Bypass travels as 1 or 0.
TEST_F(ServiceClient, SendsEachOrderWithItsWireArgument) {
  service->setAnswers({{"jack", "1"}, {"playing", "0"}, {"default", "Built-in Output"}, {"replaced", "Headset"}});
  KeltoLoopAPI api;
  service->clearCalls();
  api.setRenderDevice(QStringLiteral("Casque \u00e9"));
  api.setBufferSize(QStringLiteral("512"));
  api.setBufferSize(QStringLiteral("70000"));
  api.setBufferSize(QStringLiteral("  128 frames"));
  api.setBypass(true);
  api.setBypass(false);
  EXPECT_TRUE(api.isJackInserted());
  EXPECT_FALSE(api.isSoundPlaying());
  EXPECT_EQ(api.getDefaultDevice(), QStringLiteral("Built-in Output"));
  EXPECT_EQ(api.setKeltoDefaultDevice(), QStringLiteral("Headset"));
  const std::vector<std::string> expected = {
      "SetRenderDevice Casque \xC3\xA9", "SetBufferSize 512", "SetBufferSize 4464", "SetBufferSize 128",
      "SetBypassAPOProcessing 1",        "SetBypassAPOProcessing 0", "IsJackInserted",     "IsPlaybackStarted",
      "GetDefaultDevice",                "SetKeltoDefaultDevice"};
  EXPECT_EQ(service->calls(), expected);
}

// With three empty answers queued, the client keeps asking until the list arrives. That takes four
// calls: three empty answers and one full one.
TEST_F(ServiceClient, AsksForTheDeviceListAgainWhileItIsEmpty) {
  service->setAnswers({{"devices", "Speakers|USB DAC"}, {"emptyLists", "3"}});
  KeltoLoopAPI api;
  service->clearCalls();
  EXPECT_EQ(api.getOutputDevicesList(), (QStringList{QStringLiteral("Speakers"), QStringLiteral("USB DAC")}));
  EXPECT_EQ(service->calls().size(), 4u);
}

// Here the service never stops answering empty. Within the 500 ms bound the client makes at most
// eight calls, then gives up and returns the empty list.
TEST_F(ServiceClient, AnEmptyDeviceListIsAskedAgainAtACalmPaceAndThenTaken) {
  service->setAnswers({{"devices", "Speakers"}, {"emptyLists", "1000000"}});
  KeltoLoopAPI::Options options;
  options.retryGiveUp = std::chrono::milliseconds(500);
  KeltoLoopAPI api(options);
  service->clearCalls();
  EXPECT_TRUE(api.getOutputDevicesList().isEmpty());
  // A pause between the tries keeps the count near the bound over the pause,
  // where a busy loop asks hundreds of times.
  EXPECT_LE(service->calls().size(), 8u);
}

// With no service, creation builds a client, launches the agent once and builds a second client.
// After that, every getter falls back: no device, buffer "0", false for both flags, and an empty
// default device and list once the 50 ms bound passes.
TEST_F(ServiceClient, WithoutTheServiceCreationTriesTwiceWithOneLaunchBetween) {
  service->stop();
  int launches = 0;
  int clients = 0;
  KeltoLoopAPI::Options options;
  options.launchAgent = [&] { ++launches; };
  options.makeClient = [&]() -> std::unique_ptr<I_KeltoLoop> {
    ++clients;
    return std::make_unique<KeltoLoopRemoteClient>();
  };
  // Bounds the retrying calls further down so the test ends quickly instead of waiting on a
  // service that never comes.
  options.retryGiveUp = std::chrono::milliseconds(50);
  KeltoLoopAPI api(options);
  EXPECT_EQ(clients, 2);
  EXPECT_EQ(launches, 1);
  EXPECT_FALSE(api.getCurrentOutputDevice().has_value());
  EXPECT_EQ(api.getCurrentBufferSize(), QStringLiteral("0"));
  EXPECT_FALSE(api.isSoundPlaying());
  EXPECT_FALSE(api.isJackInserted());
  // The retrying calls give up after their bound and change nothing.
  EXPECT_EQ(api.getDefaultDevice(), QString());
  EXPECT_TRUE(api.getOutputDevicesList().isEmpty());
  EXPECT_EQ(launches, 1) << "later calls never start the service";
}

// A bound of 0 removes the limit. setBypass blocks through the 300 ms outage and sends its order
// to the restarted service, so the last call that service records is the bypass.
TEST_F(ServiceClient, ASetterWaitsUntilTheServiceAnswersAgain) {
  KeltoLoopAPI::Options options;
  options.retryGiveUp = std::chrono::milliseconds(0);  // for ever
  KeltoLoopAPI api(options);
  service->stop();
  // The service comes back while the setter retries.
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    service = std::make_unique<FakeService>(dir.path());
  });
  api.setBypass(true);
  restart.join();
  EXPECT_EQ(service->calls().back(), "SetBypassAPOProcessing 1");
}

// The client tells its observers when the service comes back: a call
// answered after one that went unanswered (a stopped service that goes on, a
// service gone and started again), or one answered by a service started anew
// between two calls; answers in a row from the same service tell nothing.
TEST_F(ServiceClient, TellsWhenTheServiceComesBack) {
  // The 2000 ms timeout lets the askJack calls against a stopped or gone service return false
  // instead of hanging. Each step then checks that one recovery produces exactly one notice, and
  // that the second answered call adds none.
  KeltoLoopAPI api;
  api.setCallTimeout(std::chrono::milliseconds(2000));
  std::atomic<int> told{0};
  const int observer = api.addServiceBackObserver([&] { ++told; });
  const struct {
    const char* what;
    std::function<void()> meanwhile;
    int told;
  } steps[] = {
      {"answers in a row", [] {}, 0},
      {"stopped, then going on",
       [&] {
         ASSERT_TRUE(kelto::test::stopProcess(service->pid()));
         EXPECT_FALSE(api.askJack()) << "no answer";
         ::kill(service->pid(), SIGCONT);
       },
       1},
      {"gone, then started again",
       [&] {
         service->stop();
         EXPECT_FALSE(api.askJack()) << "no answer";
         service = std::make_unique<FakeService>(dir.path());
       },
       1},
      {"started anew between two calls",
       [&] {
         service->stop();
         service = std::make_unique<FakeService>(dir.path());
       },
       1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(api.askJack());
    // Cleared after the baseline answer, so only what the meanwhile step and the two answered
    // calls trigger is counted.
    told = 0;
    step.meanwhile();
    EXPECT_TRUE(api.askJack());
    EXPECT_TRUE(api.askJack());
    EXPECT_EQ(told.load(), step.told);
  }
  // After removal, even a service started anew brings no notice, which the final count of 0
  // checks.
  api.removeServiceBackObserver(observer);
  told = 0;
  service->stop();
  service = std::make_unique<FakeService>(dir.path());
  EXPECT_TRUE(api.askJack());
  EXPECT_EQ(told.load(), 0) << "an observer removed is told nothing";
}

// An in-process servant whose calls fail a given number of times.
class FlakyServant final : public I_KeltoLoop {
 public:
  // Counts down once per attempt. While it is above 0, each attempt throws instead of answering.
  int failures = 0;
  // Counts every attempt, failed or not, so a test can check how often the client tried.
  int calls = 0;
  std::vector<std::string> GetListOfRenderDevices() override { return attempt(std::vector<std::string>{"A"}); }
  std::int32_t SetRenderDevice(std::string) override { return attempt(0); }
  KeltoVirtualDriverSettings GetCurrentSettings() override { return attempt(KeltoVirtualDriverSettings{}); }
  std::int32_t SetBufferSize(std::uint16_t) override { return attempt(0); }
  std::int32_t SetMute(bool) override { return 0; }
  std::int32_t SetRecordToFile(bool) override { return 0; }
  bool IsJackInserted() override { return attempt(true); }
  bool IsPlaybackStarted() override { return attempt(true); }
  std::int32_t SetBypassAPOProcessing(bool) override { return attempt(0); }
  std::string GetDefaultDevice() override { return attempt(std::string("D")); }
  std::string SetKeltoDefaultDevice() override { return attempt(std::string("R")); }
  std::int32_t GetAudioCycleCPUUsage() override { return 0; }

 private:
  // Each overridden call passes its answer through here. SetMute, SetRecordToFile and
  // GetAudioCycleCPUUsage skip it and neither fail nor count.
  template <typename T>
  T attempt(T value) {
    ++calls;
    if (failures > 0) {
      --failures;
      throw std::runtime_error("refused");  // not the library's error: retried all the same
    }
    return value;
  }
};

// makeClient must hand ownership to the client, so this wrapper forwards each call to a servant
// the test keeps owning. The counters stay readable after the client is built.
class ForwardingClient final : public I_KeltoLoop {
 public:
  explicit ForwardingClient(FlakyServant& s) : s_(s) {}
  std::vector<std::string> GetListOfRenderDevices() override { return s_.GetListOfRenderDevices(); }
  std::int32_t SetRenderDevice(std::string n) override { return s_.SetRenderDevice(std::move(n)); }
  KeltoVirtualDriverSettings GetCurrentSettings() override { return s_.GetCurrentSettings(); }
  std::int32_t SetBufferSize(std::uint16_t f) override { return s_.SetBufferSize(f); }
  std::int32_t SetMute(bool m) override { return s_.SetMute(m); }
  std::int32_t SetRecordToFile(bool r) override { return s_.SetRecordToFile(r); }
  bool IsJackInserted() override { return s_.IsJackInserted(); }
  bool IsPlaybackStarted() override { return s_.IsPlaybackStarted(); }
  std::int32_t SetBypassAPOProcessing(bool b) override { return s_.SetBypassAPOProcessing(b); }
  std::string GetDefaultDevice() override { return s_.GetDefaultDevice(); }
  std::string SetKeltoDefaultDevice() override { return s_.SetKeltoDefaultDevice(); }
  std::int32_t GetAudioCycleCPUUsage() override { return 0; }

 private:
  FlakyServant& s_;
};

// With three failures queued, each retrying call makes 4 attempts: three throws, then the answer.
// The two queries try once, take the throw as false and leave the other failures queued until the
// next case resets them.
TEST(ServiceClientRetries, RetryingCallsRepeatAfterAnyFailureAndTheQueriesTryOnce) {
  FlakyServant servant;
  KeltoLoopAPI::Options options;
  options.makeClient = [&] { return std::make_unique<ForwardingClient>(servant); };
  KeltoLoopAPI api(options);
  struct Case {
    const char* what;
    std::function<void()> call;
    int expectedCalls;
  } cases[] = {
      {"setRenderDevice", [&] { api.setRenderDevice(QStringLiteral("X")); }, 4},
      {"setBufferSize", [&] { api.setBufferSize(QStringLiteral("512")); }, 4},
      {"setBypass", [&] { api.setBypass(false); }, 4},
      {"getDefaultDevice", [&] { EXPECT_EQ(api.getDefaultDevice(), QStringLiteral("D")); }, 4},
      {"setKeltoDefaultDevice", [&] { EXPECT_EQ(api.setKeltoDefaultDevice(), QStringLiteral("R")); }, 4},
      {"getCurrentDriverParameters", [&] { api.getCurrentDriverParameters(); }, 4},
      {"getOutputDevicesList", [&] { EXPECT_EQ(api.getOutputDevicesList().size(), 1); }, 4},
      {"isJackInserted", [&] { EXPECT_FALSE(api.isJackInserted()); }, 1},
      {"isSoundPlaying", [&] { EXPECT_FALSE(api.isSoundPlaying()); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    servant.calls = 0;
    servant.failures = 3;
    c.call();
    EXPECT_EQ(servant.calls, c.expectedCalls);
  }
}

// Leading spaces are skipped and a sign is accepted. Digits are read up to the first other
// character, so "12.9" gives 12 and "+7x" gives 7. Text with no leading digits gives 0, and values
// beyond the range clamp to LLONG_MAX or LLONG_MIN.
TEST(ServiceClientText, IntegerValueReadsLikeTheApplicationsTexts) {
  struct Case {
    const char* text;
    long long value;
  } cases[] = {{"512", 512},   {"  70000", 70000}, {"-3", -3}, {"+7x", 7}, {"abc", 0}, {"", 0},
               {"12.9", 12},   {"99999999999999999999", LLONG_MAX}, {"-99999999999999999999", LLONG_MIN}};
  for (const Case& c : cases) EXPECT_EQ(KeltoLoopAPI::integerValue(QString::fromLatin1(c.text)), c.value) << c.text;
}

}  // namespace
