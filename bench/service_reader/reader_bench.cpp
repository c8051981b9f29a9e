// The virtual-device reader's audio path: one buffer copied out of the
// driver's ring (with wrap-around), the ring cleared behind it, and the read
// reported to the driver, as the render callback does once per cycle.
#include "KCKeltoVirtualDevice.h"
#include "vdriver.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void ReaderRead(benchmark::State& state) {
  // Own IPC names so a running system is never touched.
  const std::string ns = "bench" + std::to_string(::getpid());
  ::setenv("KELTO_IPC_NAMESPACE", ns.c_str(), 1);
  std::string error;
  auto driver = kelto::host::vdriver::VirtualDriver::publish({}, &error);
  if (!driver) {
    state.SkipWithError(error.c_str());
    return;
  }
  KCKeltoVirtualDevice reader;
  if (reader.Setup() != 0 || reader.NumChannels() == 0) {
    state.SkipWithError("reader could not connect");
    return;
  }
  const auto frames = static_cast<unsigned>(state.range(0));
  std::vector<float> buffer(std::size_t{frames} * reader.NumChannels());
  unsigned long long hostTime = 1;
  for (auto _ : state) {
    reader.Read(buffer.data(), frames, hostTime++);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  const double framesDone = static_cast<double>(state.iterations()) * frames;
  state.counters["frames/s"] = benchmark::Counter(framesDone, benchmark::Counter::kIsRate);
  // Seconds of 48 kHz audio per second of CPU.
  state.counters["x realtime @48k"] = benchmark::Counter(framesDone / 48000.0, benchmark::Counter::kIsRate);
  reader.Cleanup();
}

}  // namespace

BENCHMARK(ReaderRead)->Arg(32)->Arg(512)->Arg(1024);
