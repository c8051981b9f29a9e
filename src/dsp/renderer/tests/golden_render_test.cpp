// The renderer's output for every room preset at 44.1, 48, 96 and 192 kHz,
// with 2 and 8 inputs and a turning head, against the committed table of
// window levels, on every kernel path this machine runs. A change that alters
// the sound fails here until the table is written again
// (dsp_renderer_golden_writer) with the reason in the commit.
#include "golden_render.h"

#include "AmbisonicsV2Kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace golden = kelto::golden;

// The vector paths keep the scalar path's order of operations within a few
// units in the last place, which moves a window's level by far less than this;
// a changed coefficient moves it by more.
constexpr double kToleranceDb = 0.002;

const std::map<std::string, golden::Levels>& Table() {
  static const auto table = golden::Read(KELTO_GOLDEN_LEVELS_FILE);
  return table;
}

std::vector<RenderKernelPath> Paths() {
  RenderKernelPath paths[16];
  const int n = AvailableRenderKernelPaths(paths, 16);
  return std::vector<RenderKernelPath>(paths, paths + std::min(n, 16));
}

struct PathGuard {
  RenderKernelPath saved = ActiveRenderKernelPath();
  ~PathGuard() { SetRenderKernelPath(saved); }
};

class GoldenRender : public ::testing::TestWithParam<golden::Case> {};

TEST_P(GoldenRender, EveryKernelPathMatchesTheCommittedLevels) {
  const golden::Case c = GetParam();
  const auto entry = Table().find(golden::Name(c));
  ASSERT_NE(entry, Table().end()) << golden::Name(c) << " is not in " << KELTO_GOLDEN_LEVELS_FILE;
  const golden::Levels& expected = entry->second;
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(2 * golden::kWindows));

  PathGuard guard;
  const std::vector<RenderKernelPath> paths = Paths();
  ASSERT_FALSE(paths.empty());
  for (RenderKernelPath path : paths) {
    ASSERT_TRUE(SetRenderKernelPath(path));
    const golden::Levels got = golden::Render(c);
    ASSERT_EQ(got.size(), expected.size()) << RenderKernelPathName(path);
    double worst = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double d = std::fabs(got[i] - expected[i]);
      if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, kToleranceDb) << RenderKernelPathName(path) << ": "
                                   << (at < golden::kWindows ? "left" : "right") << " ear, window "
                                   << at % golden::kWindows << ": " << got[at] << " dB, the table says "
                                   << expected[at] << " dB\n  now: " << golden::Format(c, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GoldenRender, ::testing::ValuesIn(golden::AllCases()),
                         [](const ::testing::TestParamInfo<golden::Case>& c) { return golden::Name(c.param); });

}  // namespace
