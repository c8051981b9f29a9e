// A preset switch through the user-defaults store: 773 values written one by
// one into one key, and 773 single reads, each a full round to the database
// as the shell does it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "defaults.h"

namespace {

namespace df = kelto::host::defaults;

// Every iteration handles this many values, which is why each values/s counter multiplies the
// iteration count by it.
constexpr int kPresetValues = 773;
constexpr const char* kKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";

// The store lives under $HOME: give the benchmark a home of its own.
struct ScratchHome {
  // Stays empty if mkdtemp fails; HOME is then left unchanged and the destructor deletes nothing.
  std::string dir;
  ScratchHome() {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer must be writable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) {
      dir = tmpl;
      ::setenv("HOME", dir.c_str(), 1);
    }
  }
  ~ScratchHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
// As a namespace-scope object it is built before main runs the benchmarks, so every Suite below
// opens its store under the scratch HOME.
ScratchHome g_home;

// Gives Param0 through Param772.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < kPresetValues; ++i) out.push_back("Param" + std::to_string(i));
  return out;
}

void BM_PresetSwitchWrites773(benchmark::State& state) {
  df::Suite suite("bench.Kelto.Quor.Defaults");
  if (!suite.createKey(kKey)) {
    state.SkipWithError("store unavailable");
    return;
  }
  const auto params = names();
  // Grows by 0.5 on every write, so no write repeats an earlier value: Param0 gets 0.5, then
  // Param1 gets 1.0, and so on.
  double v = 0.0;
  for (auto _ : state) {
    for (const std::string& name : params)
      if (!suite.setValue(kKey, name, df::Value(v += 0.5))) state.SkipWithError("write failed");
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPresetValues,
                                                  benchmark::Counter::kIsRate);
}
// Timed by wall clock, so time spent waiting on the database counts too.
BENCHMARK(BM_PresetSwitchWrites773)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresetReads773(benchmark::State& state) {
  df::Suite suite("bench.Kelto.Quor.Defaults");
  const auto params = names();
  // Seeds every value before the timed loop, so the reads do not depend on the write benchmark
  // having run first.
  for (const std::string& name : params) suite.setValueCreatingKey(kKey, name, df::Value(1.0));
  for (auto _ : state) {
    for (const std::string& name : params) {
      auto value = suite.value(kKey, name);
      if (!value) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(value);
    }
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPresetValues,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PresetReads773)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
