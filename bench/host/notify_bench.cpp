// Posting the change notification of a preset switch: one notification with
// 773 {parameter, value} entries, until the session bus has taken it. Needs a
// session bus (run under dbus-run-session).
#include <benchmark/benchmark.h>

#include "notify.h"

namespace {

namespace n = kelto::host::notify;

void BM_PostParameterArray773(benchmark::State& state) {
  n::DistributedCenter center;
  n::UserInfoArray entries;
  for (std::uint32_t i = 0; i < 773; ++i)
    entries.push_back(n::UserInfo{{"parameter", n::Value(i)}, {"value", n::Value(i * 0.5)}});
  const n::Notification note{"bench.SetParametersArray", "KeltoIpc",
                             n::UserInfo{{"PID", n::Value(std::int32_t{1})},
                                         {"parameters", n::Value(std::move(entries))},
                                         {"count", n::Value(std::uint32_t{773})}}};
  for (auto _ : state)
    if (!center.post(note)) {
      state.SkipWithError("no session bus");
      break;
    }
}
BENCHMARK(BM_PostParameterArray773)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
