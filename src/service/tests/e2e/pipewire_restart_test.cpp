// KeltoLoop across many restarts of the PipeWire daemons (the session and its
// helpers: pipewire_session.h). Each cycle stops WirePlumber and then
// PipeWire, by turns with SIGTERM and SIGKILL, starts both again and plays a
// tone through "Jk Headphones" that must reach the headphones.
#include "pipewire_session.h"

#include <gtest/gtest.h>

namespace {

using namespace kelto::test::pipewire;
using namespace std::chrono_literals;

constexpr int kCycles = 20;

bool outputLinked() { return output("pw-link -l").find("keltoloop_output:output_FL") != std::string::npos; }

// How often the service has begun its playback restart after PipeWire came back.
int reconnections(const fs::path& serviceLog) {
  std::ifstream log(serviceLog);
  int count = 0;
  for (std::string line; std::getline(log, line);)
    count += line.find("PipeWire is back; playback restarts") != std::string::npos;
  return count;
}

TEST_F(PipeWireService, EveryRestartOfTheDaemonsEndsWithSound) {
  startService({});
  // A mixer's volume on "Jk Headphones": the session manager keeps it and
  // gives it to every new sink of that name; the service still applies it
  // once, on the headphones (0.5 is 0.125 of full scale).
  ASSERT_EQ(run({"wpctl", "set-volume", nodeId("jk_headphones"), "0.5"}), 0);
  ASSERT_TRUE(eventually([&] {
    return output("wpctl get-volume " + nodeId("ci-headphones")).find("0.50") != std::string::npos;
  }));
  const std::string tone = file("tone.wav", tones(2.5, {{1000, 0.4}, {1500, 0.4}}), 2);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("restart " + std::to_string(cycle + 1));
    ::setenv("PW_SESSION_SIGNAL", cycle % 2 ? "KILL" : "TERM", 1);
    ASSERT_EQ(run({KELTO_SOURCE_DIR "/scripts/pw-session", "restart", dir_.string()}, kSessionLimit), 0);
    // Playback may start on the devices read anew before the service's own
    // restart after the reconnection; past that, the last stream links.
    ASSERT_TRUE(eventually([&] { return reconnections(dir_ / "service.log") > cycle; }, 60s))
        << "the service did not reconnect";
    waitForQueuedCommands();
    ASSERT_TRUE(eventually(outputLinked, 20s)) << "playback did not come back";
    // The restart of playback begins with 1.5 s of silence.
    std::this_thread::sleep_for(1700ms);
    const Recording r = record({"pw-play", "--target", "jk_headphones", tone});
    // Measured over 1.5 s from 0.6 s after it arrived.
    const double at = r.arrival();
    ASSERT_GE(at, 0.0) << "the tone was not heard";
    // Heard once attenuated: 0.05 with both sinks at 0.5, 0.4 when the
    // restarted headphones came back at full volume and the service put
    // "Jk Headphones" there too; never the 0.006 of applying it twice.
    const double left = r.level(0, 1000, at + 0.6, at + 2.1);
    ASSERT_GT(left, 0.04) << "the tone was not heard";
    ASSERT_NEAR(r.level(1, 1500, at + 0.6, at + 2.1), left, 0.1 * left) << "left and right differ";
    ASSERT_TRUE(serviceRuns());
  }
  std::ifstream log(dir_ / "service.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("no session manager"), std::string::npos)
      << "the time without WirePlumber and without links was not logged";
}

}  // namespace
