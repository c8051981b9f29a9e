// The installed application's automatic on/off rules with KeltoLoop on the
// simulated devices, whose jacks the service reads: the built-in output's
// jack says internal speakers, a second output's says headphones, a third
// output has no jack at all. Run under dbus-run-session (the service's
// broadcasts reach the application over the session bus).
#include "KeltoLoopRemoteClient.h"
#include "installed_app.h"

namespace {

using namespace installedapp;
using kelto::test::service::WaitFor;

constexpr const char* kDisabled = "Jack disconnected - Kelto Jk has been disabled.";
constexpr const char* kActivated = "Jack connected - Kelto Jk has been activated.";

TEST(JackRulesOnSimulatedDevices, AReadJackSwitchesTheEffectAndAnUnreadableOneLeavesIt) {
  ASSERT_NE(kelto::host::systemRoot(), "/") << "tests run under a root of their own";
  InstallTree();
  AnswerFirstRunQuestions();
  ASSERT_EQ(Engine({"switch", "on"}), 0) << "the user left the effect on";
  SimRig rig(/*bypassed=*/false, "ispk",
             "output \"Headphones\" jack=hdpn rate=48000 sink=null\n"
             "output \"USB DAC\" jack=none rate=48000 sink=null\n");
  rig.StartAudio();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  InstalledApp app;
  app.Start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(WaitFor([] { return Stored(2040) == 0.0; }))
      << "the start-up rule: internal speakers with AutoOff switch the effect off";

  // The user picks an output in the settings panel; the application applies
  // its rules to the jack of the new device.
  KeltoLoopRemoteClient service;
  const struct {
    const char* device;
    bool effectAfter;
    const char* told;      // the notice the rule gives, if any
    const char* logLine;   // what shows that the rule has run
  } steps[] = {
      {"Headphones", true, kActivated, kActivated},
      {"USB DAC", true, nullptr, "the output-device rule leaves the effect as it is"},
      {"Built-in Output", false, kDisabled, kDisabled},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.device);
    const std::size_t disabledBefore = app.Count(kDisabled);
    const std::size_t activatedBefore = app.Count(kActivated);
    const std::size_t ranBefore = app.Count(step.logLine);
    ASSERT_EQ(service.SetRenderDevice(step.device), 0);
    ASSERT_TRUE(WaitFor([&] { return app.Count(step.logLine) > ranBefore; })) << "the rule did not run";
    EXPECT_TRUE(WaitFor([&] { return Stored(2040) == (step.effectAfter ? 1.0 : 0.0); }));
    EXPECT_EQ(app.Count(kDisabled) - disabledBefore, step.told == kDisabled ? 1u : 0u);
    EXPECT_EQ(app.Count(kActivated) - activatedBefore, step.told == kActivated ? 1u : 0u);
  }
  EXPECT_EQ(app.Quit(), 0);
}

}  // namespace
