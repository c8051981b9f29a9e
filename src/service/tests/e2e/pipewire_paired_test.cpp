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
// delivers, every few cycles: the service then plays its cycle late in the
// cycle. As long as the client delivers within the cycle, the Jk path
// neither loses nor repeats a frame and its delay stays one quantum.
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
  const probe::Capture capture = [&] {
    probe::BusyProcessors busy;
    return probe::run(options);
  }();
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
  EXPECT_EQ(holes.jkOnly, 0u) << "the Jk path broke where the direct path and its own client did not";
  EXPECT_EQ(holes.delayMedian, 1024);
  EXPECT_TRUE(serviceRuns());
}

class PipeWireServiceAtQuantum : public PipeWireService, public ::testing::WithParamInterface<unsigned> {};

// Breaks of one channel more than `window` frames away from the cycles in
// which the probe made its clients late (every `stallEvery`-th cycle of
// `quantum` frames): the ones the machine made.
std::size_t BreaksAwayFromTheStalls(const probe::Capture& c, int channel, std::size_t window, unsigned quantum,
                                    std::uint32_t stallEvery) {
  const auto period = static_cast<std::int64_t>(quantum) * stallEvery;
  std::size_t count = 0;
  for (const std::size_t at : probe::breaks(c, channel, window)) {
    const std::int64_t phase = ((c.firstGraphFrame + static_cast<std::int64_t>(at)) % period + period) % period;
    if (std::min(phase, period - phase) > static_cast<std::int64_t>(window)) ++count;
  }
  return count;
}

// Sanitizers slow every stage of the Jk path (the service, the probe's client
// into it) several times over: how often it then breaks on its own says
// nothing of the service as shipped, so those builds leave that count out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

// Both clients, the direct one and the one into "Jk Headphones", deliver a
// cycle and a half late now and then, in the same cycles of the graph: both
// paths miss those cycles. The Jk path plays the count or silence there,
// never sound it made up, and its delay stays one quantum. Where the direct
// path breaks the Jk path may lose one cycle more: the cycle in which its
// second stage, the service's output, waited for the late client (PipeWire's
// own virtual sink, pw-loopback, loses that same cycle). A busy machine may
// also run the Jk path late on its own, as it runs the direct client late
// outside the stalls: no more often than that, give or take two, each time
// costing the Jk path no more than three cycles (the late one, the client's
// buffer it left waiting, the block let go to keep the delay). The service's
// own count of missed cycles excuses nothing here.
TEST_P(PipeWireServiceAtQuantum, JkPathLosesAtMostACycleMoreThanTheDirectPathAndMakesUpNothingWhenBothClientsAreLate) {
  const unsigned quantum = GetParam();
  ServiceOptions service;
  service.bufferFrames = quantum;
  startService(service);
  pw_init(nullptr, nullptr);
  probe::Options options;
  options.signal = probe::Signal::ramp;
  options.seconds = 12.0;
  options.stallEvery = 97;
  options.stallFraction = 1.5;
  options.bothStall = true;
  const probe::Capture capture = [&] {
    probe::BusyProcessors busy;
    return probe::run(options);
  }();
  ASSERT_TRUE(capture.linked) << "the probe's streams did not all start";
  const probe::Losses direct = probe::lossesOf(capture, 0);
  const probe::Losses jk = probe::lossesOf(capture, 1);
  const std::size_t window = 4 * std::size_t{quantum};
  const probe::Holes holes = probe::compareRamps(capture, window);
  const std::size_t directOutsideStalls = BreaksAwayFromTheStalls(capture, 0, window, quantum, options.stallEvery);
  std::printf("quantum %u, both clients late now and then: frames without the count %zu direct, %zu Jk (%zu of "
              "them made up); breaks %zu direct (%zu away from the stalls), %zu Jk, %zu of them the Jk path's own, "
              "%zu where its client was late; delay %lld / %lld / %lld frames (min / median / max)\n",
              quantum, direct.lost, jk.lost, jk.madeUp, holes.direct, directOutsideStalls, holes.jk, holes.jkOnly,
              holes.jkLate, static_cast<long long>(holes.delayMin), static_cast<long long>(holes.delayMedian),
              static_cast<long long>(holes.delayMax));
  ASSERT_GT(holes.delayedFrames, capture.frames.size() / 4) << "the count did not come through on both paths";
  EXPECT_GT(direct.lost, 0u) << "the late cycles did not reach the graph";
  if (!kInstrumented) {
    EXPECT_LE(holes.jkOnly, directOutsideStalls + 2)
        << "the Jk path broke on its own more often than the machine broke the direct path";
  }
  EXPECT_LE(jk.lost, direct.lost + (holes.direct + 3 * (holes.jkOnly + holes.jkLate)) * quantum)
      << "the Jk path lost more than a cycle more than the direct path where that broke";
  EXPECT_EQ(jk.madeUp, 0u) << "the Jk path played sound it made up";
  EXPECT_EQ(holes.delayMedian, static_cast<std::int64_t>(quantum));
  EXPECT_TRUE(serviceRuns());
}

INSTANTIATE_TEST_SUITE_P(SmallCycles, PipeWireServiceAtQuantum, ::testing::Values(128u, 256u),
                         [](const ::testing::TestParamInfo<unsigned>& param) {
                           return "Quantum" + std::to_string(param.param);
                         });

// The service stopped for a moment now and then (its streams then miss
// cycles, whatever the machine): a second after each stop the Jk path is back
// to one quantum.
TEST_F(PipeWireService, JkPathIsBackToOneQuantumWithinASecondOfMissedCycles) {
  startService({});
  pw_init(nullptr, nullptr);
  constexpr double kStopEvery = 3.0;
  const std::chrono::milliseconds stops[] = {40ms, 150ms, 400ms, 80ms};
  std::thread stopper;
  probe::Options options;
  options.signal = probe::Signal::ramp;
  options.seconds = kStopEvery * (std::size(stops) + 1);
  options.atCaptureStart = [&] {
    stopper = std::thread([&] {
      for (const auto pause : stops) {
        std::this_thread::sleep_for(std::chrono::duration<double>(kStopEvery) - pause);
        ::kill(service_, SIGSTOP);
        std::this_thread::sleep_for(pause);
        ::kill(service_, SIGCONT);
      }
    });
  };
  const probe::Capture capture = probe::run(options);
  if (stopper.joinable()) stopper.join();
  ASSERT_TRUE(capture.linked) << "the probe's streams did not all start";
  std::this_thread::sleep_for(1500ms);  // the service logs its counters once a second
  // From a second after each stop to the next one (the capture's clock is
  // the graph's, which the stops do not hold up).
  for (std::size_t k = 0; k <= std::size(stops); ++k) {
    const double from = kStopEvery * static_cast<double>(k) + (k > 0 ? 1.0 : 0.0);
    const double to = kStopEvery * static_cast<double>(k + 1) - 0.5;
    const probe::DelayShare d = probe::delaysBetween(capture, static_cast<std::size_t>(from * probe::kRate),
                                                     static_cast<std::size_t>(to * probe::kRate));
    SCOPED_TRACE("from " + std::to_string(from) + " s to " + std::to_string(to) + " s");
    ASSERT_GT(d.frames, static_cast<std::size_t>((to - from) * probe::kRate / 2)) << "the count did not come through";
    // A loaded machine may tear a cycle or two anywhere; a delay that stayed
    // off would hold most of the stretch.
    EXPECT_EQ(d.most, 1024);
    EXPECT_GE(static_cast<double>(d.atMost), 0.9 * static_cast<double>(d.frames));
  }
  EXPECT_TRUE(serviceRuns());
}

}  // namespace
