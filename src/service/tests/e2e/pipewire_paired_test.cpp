// The path through "Jk Headphones" against a direct stream in the same graph
// (paired_probe.h): what the Jk path loses on its own, counted against the
// direct path, so that a loaded machine that tears both decides nothing.
#include "paired_probe.h"
#include "pipewire_session.h"

#include <gtest/gtest.h>

namespace {

using namespace kelto::test::pipewire;
namespace probe = kelto::test::probe;

// The sink's fill-control counters, from the newest line the service logged.
struct FillCounters {
  long long drops = 0, overtakes = 0, misses = 0;
};

FillCounters LoggedCounters(const fs::path& log) {
  FillCounters c;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("live ring: drops ");
    if (at == std::string::npos) continue;
    std::sscanf(line.c_str() + at, "live ring: drops %lld (+%*d), overtakes %lld (+%*d), misses %lld", &c.drops,
                &c.overtakes, &c.misses);
  }
  return c;
}

// A client into "Jk Headphones" that takes over half of a cycle before it
// delivers, every few cycles: "Jk Headphones" then writes late in the cycle,
// long after the service has read. Whenever each side runs within the cycle,
// the Jk path neither loses nor repeats a frame and its delay stays one
// quantum. A cycle the machine does not run one of the service's streams in
// at all tears the Jk path alone; the service counts those (misses), and the
// Jk path may lose no more than that.
TEST_F(PipeWireService, JkPathLosesNothingTheDirectPathKeepsWhenItsClientIsLate) {
  startService({});
  pw_init(nullptr, nullptr);
  FillCounters before;
  probe::Options options;
  options.signal = probe::Signal::ramp;
  options.seconds = 15.0;
  options.stallEvery = 5;
  options.stallFraction = 0.55;
  options.atCaptureStart = [&] { before = LoggedCounters(dir_ / "service.log"); };
  const probe::Capture capture = probe::run(options);
  ASSERT_TRUE(capture.linked) << "the probe's streams did not all start";
  std::this_thread::sleep_for(1500ms);  // the service logs its counters once a second
  const FillCounters after = LoggedCounters(dir_ / "service.log");
  const probe::Holes holes = probe::compareRamps(capture, 4 * 1024);
  const long long misses = after.misses - before.misses;
  std::printf("15 s paired: %zu holes on the direct path, %zu on the Jk path, %zu of them its own, %zu where its "
              "client was late; the service missed cycles %lld times; delay %lld / %lld / %lld frames "
              "(min / median / max)\n",
              holes.direct, holes.jk, holes.jkOnly, holes.jkLate, misses, static_cast<long long>(holes.delayMin),
              static_cast<long long>(holes.delayMedian), static_cast<long long>(holes.delayMax));
  ASSERT_GT(holes.delayedFrames, capture.frames.size() / 4) << "the count did not come through on both paths";
  EXPECT_EQ(after.drops - before.drops, 0) << "frames dropped while both sides ran every cycle";
  EXPECT_EQ(after.overtakes - before.overtakes, 0) << "silence put in while both sides ran every cycle";
  EXPECT_LE(static_cast<long long>(holes.jkOnly), misses);
  EXPECT_EQ(holes.delayMedian, 1024);
  EXPECT_TRUE(serviceRuns());
}

}  // namespace
