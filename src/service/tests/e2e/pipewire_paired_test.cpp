// The path through "Jk Headphones" against a direct stream in the same graph
// (paired_probe.h). What a loaded machine cannot move is checked here: no
// sound made up, what a late cycle costs, the delay. How often the Jk path
// breaks, and how long a stall of the machine makes a break, depend on how
// busy the machine is; the benchmark measures that (bench/pipewire/
// latency.cpp, BM_JkDropouts, beside PipeWire's own loopback).
#include "paired_probe.h"
#include "pipewire_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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
// cycle. The ring's fill control takes that for neither a backlog nor an
// overrun, the Jk path plays no sound it made up, and its delay stays one
// quantum.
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
  const probe::Losses direct = probe::lossesOf(capture, probe::kDirectPath);
  const probe::Losses jk = probe::lossesOf(capture, probe::kJkPath);
  const long long misses = after.misses - before.misses;
  std::printf("15 s paired: %zu holes on the direct path, %zu on the Jk path, %zu of them its own, %zu where its "
              "client was late; frames without the count %zu direct, %zu Jk (%zu of them made up); the service "
              "missed cycles %lld times; delay %lld / %lld / %lld frames (min / median / max)\n",
              holes.direct, holes.path, holes.own, holes.late, direct.lost, jk.lost, jk.madeUp, misses,
              static_cast<long long>(holes.delayMin), static_cast<long long>(holes.delayMedian),
              static_cast<long long>(holes.delayMax));
  ASSERT_GT(holes.delayedFrames, capture.frameCount() / 2) << "the count did not come through on both paths";
  EXPECT_EQ(after.drops - before.drops, 0) << "frames dropped while both sides ran every cycle";
  EXPECT_EQ(after.overtakes - before.overtakes, 0) << "silence put in while both sides ran every cycle";
  EXPECT_EQ(jk.madeUp, 0u) << "the Jk path played sound it made up";
  EXPECT_EQ(holes.delayMedian, 1024);
  EXPECT_TRUE(serviceRuns());
}

class PipeWireServiceAtQuantum : public PipeWireService, public ::testing::WithParamInterface<unsigned> {};

// At each cycle in which the probe made both clients late (every
// `stallEvery`-th of `quantum` frames) and the direct path lost sound: how
// many frames more the Jk path lost than the direct one around it.
std::vector<std::int64_t> ExtraLossAtTheStalls(const probe::Capture& c, unsigned quantum, std::uint32_t stallEvery) {
  const auto q = static_cast<std::int64_t>(quantum);
  const std::int64_t period = q * stallEvery;
  const auto n = static_cast<std::int64_t>(c.frameCount());
  auto lost = [&](std::int64_t from, std::int64_t to, int path) {
    const auto first = static_cast<std::size_t>(std::max<std::int64_t>(from, 0));
    return static_cast<std::int64_t>(probe::lossesOf(c, path, first, static_cast<std::size_t>(to)).lost);
  };
  std::vector<std::int64_t> out;
  for (std::int64_t stall = (c.firstGraphFrame / period + 1) * period; stall - c.firstGraphFrame + 8 * q < n;
       stall += period) {
    const std::int64_t at = stall - c.firstGraphFrame;
    const std::int64_t direct = lost(at - q, at + 8 * q, probe::kDirectPath);
    if (direct > 0) out.push_back(lost(at - q, at + 8 * q, probe::kJkPath) - direct);
  }
  return out;
}

// Both clients, the direct one and the one into "Jk Headphones", deliver a
// cycle and a half late now and then, in the same cycles of the graph: both
// paths miss those cycles. The Jk path plays the count or silence there,
// never sound it made up, and its delay stays one quantum. Where the direct
// path breaks the Jk path may lose one cycle more: the cycle in which its
// second stage, the service's output, waited for the late client (PipeWire's
// own virtual sink, pw-loopback, loses that same cycle): checked on the
// median of the stalls, which a busy machine that stretches some of them
// does not move. Breaks a busy machine makes on its own, and their length,
// are the benchmark's to measure. The service's own count of missed cycles
// excuses nothing here.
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
  const probe::Losses direct = probe::lossesOf(capture, probe::kDirectPath);
  const probe::Losses jk = probe::lossesOf(capture, probe::kJkPath);
  const std::size_t window = 4 * std::size_t{quantum};
  const probe::Holes holes = probe::compareRamps(capture, window);
  std::printf("quantum %u, both clients late now and then: frames without the count %zu direct, %zu Jk (%zu of "
              "them made up); breaks %zu direct, %zu Jk, %zu of them the Jk path's own, %zu where its client was "
              "late; delay %lld / %lld / %lld frames (min / median / max)\n",
              quantum, direct.lost, jk.lost, jk.madeUp, holes.direct, holes.path, holes.own, holes.late,
              static_cast<long long>(holes.delayMin), static_cast<long long>(holes.delayMedian),
              static_cast<long long>(holes.delayMax));
  ASSERT_GT(holes.delayedFrames, capture.frameCount() / 2) << "the count did not come through on both paths";
  EXPECT_GT(direct.lost, 0u) << "the late cycles did not reach the graph";
  std::vector<std::int64_t> extra = ExtraLossAtTheStalls(capture, quantum, options.stallEvery);
  std::sort(extra.begin(), extra.end());
  std::printf("at the %zu stalls the direct path lost sound at, the Jk path lost %lld / %lld / %lld frames more "
              "(min / median / max)\n",
              extra.size(), extra.empty() ? 0LL : static_cast<long long>(extra.front()),
              extra.empty() ? 0LL : static_cast<long long>(extra[extra.size() / 2]),
              extra.empty() ? 0LL : static_cast<long long>(extra.back()));
  ASSERT_FALSE(extra.empty()) << "no stall reached the graph";
  EXPECT_LE(extra[extra.size() / 2], static_cast<std::int64_t>(quantum))
      << "where the direct path broke, the Jk path lost more than one cycle more";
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
