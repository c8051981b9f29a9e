// The block-wise lane stage against its references: every vector path against
// the scalar kernel, and the whole renderer against the frame-at-a-time
// processing in double precision it replaced.
#include "AmbisonicsV2Kernels.h"
#include "reference_render.h"
#include "renderer_test_util.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace kelto::test::renderer;

// The vector paths this build has that the processor runs. The tables below
// are made from it, so a path the CPU lacks has no cases rather than skipped ones.
std::vector<RenderKernelPath> AvailableVectorPaths() {
#if defined(__x86_64__)
  // The vector paths compiled for x86-64, narrowest first; AvailablePaths keeps this order, so its
  // last element is the widest path the CPU runs.
  const std::vector<RenderKernelPath> built = {RenderKernelPath::kSse2, RenderKernelPath::kAvx2,
                                               RenderKernelPath::kAvx512};
#elif defined(__aarch64__)
  const std::vector<RenderKernelPath> built = {RenderKernelPath::kNeon};
#else
  // Other architectures have no vector path, so every table below holds only the scalar path or no
  // cases at all.
  const std::vector<RenderKernelPath> built;
#endif
  std::vector<RenderKernelPath> paths;
  for (RenderKernelPath p : built) {
    // The runtime check drops paths the processor lacks but keeps the built order.
    if (IsRenderKernelPathAvailable(p)) paths.push_back(p);
  }
  return paths;
}

// Scalar comes first, then the available vector paths in width order; the choice test relies on
// back() being the widest, or scalar when no vector path runs.
std::vector<RenderKernelPath> AvailablePaths() {
  std::vector<RenderKernelPath> paths = {RenderKernelPath::kScalar};
  for (RenderKernelPath p : AvailableVectorPaths()) paths.push_back(p);
  return paths;
}

// Restores the path chosen at start when a test ends.
struct PathGuard {
  // Taken when the guard is constructed at the top of a test; the destructor restores it even when
  // an ASSERT leaves the test early.
  RenderKernelPath saved = ActiveRenderKernelPath();
  ~PathGuard() { SetRenderKernelPath(saved); }
};

// A xorshift generator with a fixed seed: every instance yields the same sequence, so reference
// and candidate runs get identical inputs.
struct Rng {
  std::uint32_t s = 0x2468ace1u;
  float next() {  // [-1, 1)
    // The 13/17/5 shift triple of 32-bit xorshift; a nonzero state never becomes zero.
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    // Reading the state as signed and dividing by 2^31 maps it around zero, e.g. 0x80000000 gives
    // -1.0.
    return static_cast<float>(static_cast<std::int32_t>(s)) / 2147483648.0f;
  }
};

// Error energy over reference energy, in dB.
double ErrorDb(const std::vector<float>& ref, const std::vector<float>& got) {
  // Both sums are kept in double so float rounding of the squares does not mask small differences.
  double e = 0.0, r = 0.0;
  // Walks ref's length, so got must be at least as long.
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const double d = static_cast<double>(got[i]) - static_cast<double>(ref[i]);
    e += d * d;
    r += static_cast<double>(ref[i]) * static_cast<double>(ref[i]);
  }
  // Identical outputs would give log10(0); they report a fixed floor of -400 dB instead, below
  // every threshold used here. For scale, error energy 1e-12 against reference energy 1 gives -120
  // dB.
  if (e == 0.0) return -400.0;
  return 10.0 * std::log10(e / r);
}

// Blocks run the widest path the CPU has (on 64-bit ARM: NEON).
TEST(RenderKernelChoice, BestIsTheWidestAvailablePath) {
  // With no vector path available, back() is kScalar, so the best path must then be scalar.
  EXPECT_EQ(AvailablePaths().back(), BestRenderKernelPath()) << RenderKernelPathName(BestRenderKernelPath());
}

// Setting a path switches the table blocks run to that path's; a path this
// CPU or build lacks is refused, leaves the active table alone and maps to
// the scalar kernels.
TEST(RenderKernelChoice, TheActiveTableFollowsTheSetPath) {
  // The loop switches the active path, so the guard puts back the one in force before the test.
  PathGuard guard;
  // The scalar table's address is the baseline that refused paths must map to.
  const sRenderKernels* scalar = &KernelTableFor(RenderKernelPath::kScalar);
  EXPECT_EQ(scalar->lane, &LaneKernelScalar);
  EXPECT_EQ(scalar->input, &InputKernelScalar);
  const std::vector<RenderKernelPath> available = AvailablePaths();
  // Walks the enum from 0 until the name lookup returns "unknown", so this assumes the values are
  // contiguous from 0.
  for (int i = 0; std::string(RenderKernelPathName(static_cast<RenderKernelPath>(i))) != "unknown"; ++i) {
    const auto path = static_cast<RenderKernelPath>(i);
    const bool has = std::find(available.begin(), available.end(), path) != available.end();
    // Resetting to scalar first shows that a refused set leaves scalar active, not the previous
    // case's path.
    ASSERT_TRUE(SetRenderKernelPath(RenderKernelPath::kScalar));
    EXPECT_EQ(SetRenderKernelPath(path), has) << RenderKernelPathName(path);
    EXPECT_EQ(ActiveRenderKernelPath(), has ? path : RenderKernelPath::kScalar) << RenderKernelPathName(path);
    EXPECT_EQ(&ActiveKernelTable(), &KernelTableFor(has ? path : RenderKernelPath::kScalar))
        << RenderKernelPathName(path);
    if (!has) {
      EXPECT_EQ(&KernelTableFor(path), scalar) << RenderKernelPathName(path);
    }
  }
}

// ---- the kernel on its own -------------------------------------------------

// Stable, resonant sections and gliding delays: the kernel's whole state.
struct KernelFixture {
  std::vector<float> rows;
  alignas(32) float target[32], shadowB0[32], shadowB1[32], shadowA1[32], weight[4][32];
  alignas(32) float pinnaCoefs[3][5 * 32];

  struct State {
    alignas(32) float delay[32], x1[32], y1[32];
    alignas(32) float pinna[3][4 * 32];
    int slot[3] = {0, 1, 0};
  };

  explicit KernelFixture(int pinnaN) : rows(static_cast<std::size_t>(kKernelRowLength) * 4) {
    Rng rng;
    for (float& x : rows) x = 0.5f * rng.next();
    // Lane targets: k*37 % 900 plus a quarter-sample fraction from k % 4, except lanes 8..15. For
    // example, k = 3 gives 111.75, k = 9 gives 333.0, and k = 0 gives 0.0.
    for (int k = 0; k < 32; ++k) {
      // Lanes 8..15 settle on whole samples (read as one tap), the others
      // between samples.
      target[k] = static_cast<float>(k * 37 % 900) + (k / 8 == 1 ? 0.0f : 0.25f * static_cast<float>(k % 4));
      // Per-lane shadow section; |a1| stays between 0.19 and 0.5, so the one-pole part stays
      // stable.
      shadowB0[k] = 0.6f + 0.01f * static_cast<float>(k);
      shadowB1[k] = -0.2f;
      shadowA1[k] = -0.5f + 0.01f * static_cast<float>(k);
      // Each lane has a nonzero weight in exactly one of the four class rows (row k % 4), so every
      // class output sums eight lanes.
      for (int t = 0; t < 4; ++t) weight[t][k] = k % 4 == t ? 0.1f + 0.02f * static_cast<float>(k) : 0.0f;
    }
    // Coefficients are stored as five blocks of pinnaN floats, c[m * pinnaN + k]. The fixed 5 * 32
    // size allows pinnaN up to 32; with 8, only the first 40 are set.
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < pinnaN; ++k) {
        // b2 b1 b0 a2 a1: a resonance with poles at radius 0.95.
        const float th = 0.2f + 0.1f * static_cast<float>(j) + 0.01f * static_cast<float>(k);
        float* c = pinnaCoefs[j];
        c[k] = 0.2f;
        c[pinnaN + k] = -0.3f;
        c[2 * pinnaN + k] = 0.5f;
        // 0.9025 = 0.95^2 and a1 = -2 * 0.95 * cos(th). For j = 0, k = 0 this gives th = 0.2 and
        // a1 ≈ -1.862.
        c[3 * pinnaN + k] = 0.9025f;
        c[4 * pinnaN + k] = -1.9f * std::cos(th);
      }
    }
  }

  void initState(State& s) const {
    for (int k = 0; k < 32; ++k) {
      // Lanes with k % 3 == 0 start on target; the others start 80 below to 80 above it, so delays
      // glide in both directions. For example, k = 1 starts at 37.25 - 40 = -2.75.
      s.delay[k] = k % 3 == 0 ? target[k] : target[k] + 40.0f * static_cast<float>(k % 5) - 80.0f;
      s.x1[k] = s.y1[k] = 0.0f;
    }
    s.delay[5] = -3.0f;  // a lane that reads nothing until its delay glides up
    for (auto& p : s.pinna) std::fill(std::begin(p), std::end(p), 0.0f);
  }

  // Coefficients and rows belong to the fixture and are shared; delays, filter memories, pinna
  // state and slots come from the State passed in, so ref and got advance independently under
  // identical coefficients.
  sLaneKernelArgs args(State& s, int pinnaMode, int pinnaLanes, int frames, int writeIndex, float* out) {
    sLaneKernelArgs a{};
    a.frames = frames;
    a.writeIndex = writeIndex;
    a.maxStep = 0.37f;
    a.pinnaMode = pinnaMode;
    a.pinnaLanes = pinnaLanes;
    // Lane k reads row k % 4, so four lanes share each row.
    for (int k = 0; k < 32; ++k) a.rows[k] = rows.data() + static_cast<std::size_t>(k % 4) * kKernelRowLength;
    a.targetDelay = target;
    a.delay = s.delay;
    a.shadowB0 = shadowB0;
    a.shadowB1 = shadowB1;
    a.shadowA1 = shadowA1;
    a.shadowX1 = s.x1;
    a.shadowY1 = s.y1;
    for (int j = 0; j < 3; ++j) {
      a.pinnaCoefs[j] = pinnaCoefs[j];
      a.pinnaState[j] = s.pinna[j];
      a.pinnaSlot[j] = &s.slot[j];
    }
    // The [4][32] weights are passed flattened, class-major.
    a.classWeight = &weight[0][0];
    a.classOut = out;
    return a;
  }
};

using KernelCase = std::tuple<RenderKernelPath, int /*pinna mode*/, int /*pinna lanes*/>;

class LaneKernelPaths : public ::testing::TestWithParam<KernelCase> {};

TEST_P(LaneKernelPaths, EqualTheScalarKernelBitForBitOverManyRuns) {
  const auto [path, mode, pinnaLanes] = GetParam();
  // The coefficient layout's pinnaN is 32 for mode 2 and 8 otherwise; pinnaLanes is varied
  // separately.
  KernelFixture fx(mode == 2 ? 32 : 8);
  KernelFixture::State ref, got;
  fx.initState(ref);
  fx.initState(got);
  const LaneKernelFn kernel = KernelTableFor(path).lane;
  std::vector<float> outRef, outGot;
  // Starting 300 frames before the row end, the cumulative run lengths 1, 54, 107, 160 and 213
  // carry the write position across the end during the fifth run.
  int w = kKernelRowLength - 300;  // runs cross the end of the rows
  for (int run = 0; run < 40; ++run) {
    // Lengths run 1, 54, 107, 160, 213, 11, ..., always between 1 and 256; state carries from run
    // to run.
    const int frames = 1 + (run * 53) % 256;  // odd and even lengths flip the slots
    // Four class outputs per frame, matching the four weight rows.
    std::vector<float> a(4 * static_cast<std::size_t>(frames)), b(a.size());
    LaneKernelScalar(fx.args(ref, mode, pinnaLanes, frames, w, a.data()));
    kernel(fx.args(got, mode, pinnaLanes, frames, w, b.data()));
    outRef.insert(outRef.end(), a.begin(), a.end());
    outGot.insert(outGot.end(), b.begin(), b.end());
    // The mask wraps the write index only if kKernelRowLength is a power of two.
    w = (w + frames) & (kKernelRowLength - 1);
  }
  // memcmp compares bits, so a sign of zero or NaN payload difference fails too, unlike a float
  // compare.
  EXPECT_EQ(0, std::memcmp(outRef.data(), outGot.data(), outRef.size() * sizeof(float)));
  // Glides must end on exactly the same float after all 40 runs.
  for (int k = 0; k < 32; ++k) EXPECT_EQ(ref.delay[k], got.delay[k]) << "lane " << k;
  for (int j = 0; j < 3; ++j) EXPECT_EQ(ref.slot[j], got.slot[j]);
  // Lane by lane the filters do the same operations in the same order.
  EXPECT_EQ(0, std::memcmp(ref.x1, got.x1, sizeof ref.x1));
  EXPECT_EQ(0, std::memcmp(ref.y1, got.y1, sizeof ref.y1));
  EXPECT_EQ(0, std::memcmp(ref.pinna, got.pinna, sizeof ref.pinna));
}

// The scalar path is included, so its cases compare the scalar kernel with itself; every mode is
// paired with 2 and 8 pinna lanes.
INSTANTIATE_TEST_SUITE_P(
    Table, LaneKernelPaths,
    ::testing::Combine(::testing::ValuesIn(AvailablePaths()),
                       ::testing::Values(0, 1, 2), ::testing::Values(2, 8)),
    [](const ::testing::TestParamInfo<KernelCase>& c) {
      return std::string(RenderKernelPathName(std::get<0>(c.param))) + "_pinna" + std::to_string(std::get<1>(c.param)) + "_lanes" + std::to_string(std::get<2>(c.param));
    });

// ---- the compensation cascade -------------------------------------------------

class EqKernelPaths : public ::testing::TestWithParam<RenderKernelPath> {};

// Every path does each section's operations in the scalar order: same bits.
TEST_P(EqKernelPaths, EqualTheScalarKernelBitForBit) {
  const RenderKernelPath path = GetParam();
  constexpr int S = kKernelEqSections;
  double coefs[5][S];
  // 0.9801 = 0.99^2 and -1.98 cos(th) = -2 * 0.99 * cos(th): poles at radius 0.99, angles from
  // 0.01 in steps of 0.2.
  for (int k = 0; k < S; ++k) {  // resonances with poles at radius 0.99
    const double th = 0.01 + 0.2 * k;
    coefs[0][k] = 0.3 + 0.01 * k;
    coefs[1][k] = -0.2;
    coefs[2][k] = 0.1;
    coefs[3][k] = -1.98 * std::cos(th);
    coefs[4][k] = 0.9801;
  }
  Rng rng;
  // Two channels by four memory values per section, started non-zero so the first frames depend on
  // carried state.
  double ref[2][4][S], got[2][4][S];
  for (auto& v : ref) {
    for (auto& w : v) {
      for (double& x : w) x = 0.1 * static_cast<double>(rng.next());
    }
  }
  // The candidate starts from a byte copy of the reference state.
  std::memcpy(got, ref, sizeof ref);
  const EqKernelFn kernel = KernelTableFor(path).eq;
  // The short lengths cover tails shorter than a vector; state is not reset between lengths, so
  // any divergence carries forward.
  for (int frames : {1, 2, 7, 64, 256}) {
    std::vector<double> in(2 * static_cast<std::size_t>(frames)), outRef(in.size()), outGot(in.size());
    for (double& x : in) x = static_cast<double>(rng.next());
    // Two interleaved values per frame in and out, with the state advanced in place.
    EqKernelScalar({frames, &coefs[0][0], &ref[0][0][0], in.data(), outRef.data()});
    kernel({frames, &coefs[0][0], &got[0][0][0], in.data(), outGot.data()});
    // Vector equality on doubles is exact value equality.
    EXPECT_EQ(outRef, outGot) << frames << " frames";
    EXPECT_EQ(0, std::memcmp(ref, got, sizeof ref)) << frames << " frames";
  }
}

// Only vector paths are instantiated; scalar against itself adds nothing.
INSTANTIATE_TEST_SUITE_P(Table, EqKernelPaths,
                         ::testing::ValuesIn(AvailableVectorPaths()),
                         [](const ::testing::TestParamInfo<RenderKernelPath>& c) {
                           return std::string(RenderKernelPathName(c.param));
                         });

class EarKernelPaths : public ::testing::TestWithParam<RenderKernelPath> {};

// The gain ramp, the three sections and the cascade: the vector paths run them
// in one frame loop with the scalar operations, so the same bits come out.
TEST_P(EarKernelPaths, EqualTheScalarKernelBitForBit) {
  const RenderKernelPath path = GetParam();
  constexpr int S = kKernelEqSections;
  double eqCoefs[5][S], sectionCoefs[3][5];
  for (int k = 0; k < S; ++k) {
    eqCoefs[0][k] = 0.3 + 0.01 * k;
    eqCoefs[1][k] = -0.2;
    eqCoefs[2][k] = 0.1;
    eqCoefs[3][k] = -1.98 * std::cos(0.01 + 0.2 * k);
    eqCoefs[4][k] = 0.9801;
  }
  for (int k = 0; k < 3; ++k) {
    // Three fixed sections with a2 = 0.9025 = 0.95^2 and a1 = -1.9 cos(0.05 * (k + 1)).
    const double c[5] = {0.9 - 0.1 * k, -1.7, 0.8, -1.9 * std::cos(0.05 * (k + 1)), 0.9025};
    std::memcpy(sectionCoefs[k], c, sizeof c);
  }
  Rng rng;
  struct State {
    double eq[2][4][S];
    double sections[3][4][2];
    float gain;
  } ref{}, got{};
  for (auto& v : ref.eq) {
    for (auto& w : v) {
      for (double& x : w) x = 0.1 * static_cast<double>(rng.next());
    }
  }
  for (auto& v : ref.sections) {
    for (auto& w : v) {
      for (double& x : w) x = 0.1 * static_cast<double>(rng.next());
    }
  }
  ref.gain = 0.2f;
  // The candidate starts from an exact copy, gain included.
  got = ref;
  const EarKernelFn kernel = KernelTableFor(path).ear;
  // 65 is one frame past a multiple of common vector widths.
  for (int frames : {1, 2, 7, 64, 65, 256}) {
    std::vector<float> ears(2 * static_cast<std::size_t>(frames));
    for (float& x : ears) x = rng.next();
    std::vector<double> outRef(ears.size()), outGot(ears.size());
    auto args = [&](State& st, std::vector<double>& out) {
      // Both calls get the same constants and inputs; only the state and output buffer differ.
      return sEarKernelArgs{frames,        ears.data(), &st.gain,        0.9f, 0.01f, 0.99f, -1.0f,
                            &sectionCoefs[0][0], &st.sections[0][0][0], &eqCoefs[0][0], &st.eq[0][0][0],
                            out.data()};
    };
    EarKernelScalar(args(ref, outRef));
    kernel(args(got, outGot));
    EXPECT_EQ(outRef, outGot) << frames << " frames";
    // The gain pointer is advanced in place, so the ramp's end value is compared with the filter
    // states.
    EXPECT_EQ(0, std::memcmp(&ref, &got, sizeof ref)) << frames << " frames";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EarKernelPaths,
                         ::testing::ValuesIn(AvailableVectorPaths()),
                         [](const ::testing::TestParamInfo<RenderKernelPath>& c) {
                           return std::string(RenderKernelPathName(c.param));
                         });

class WallKernelPaths : public ::testing::TestWithParam<RenderKernelPath> {};

// Both stage forms; each ear's reflections fall silent on frames of their own,
// so one ear's stages must hold while the other's run.
TEST_P(WallKernelPaths, EqualTheScalarKernelBitForBit) {
  const RenderKernelPath path = GetParam();
  const WallKernelFn kernel = KernelTableFor(path).wall;
  Rng rng;
  for (bool firstOrder : {true, false}) {
    // Indexed [coefficient][stage][column]. Column t is active in stage s only when t > s, so
    // column 0 passes through every stage and column 3 is active in all three.
    float coefs[8][3][4];
    for (int s = 0; s < 3; ++s) {
      for (int t = 0; t < 4; ++t) {
        const bool on = t > s;
        const float c[8] = {0.2f, 0.4f, 0.2f, -0.6f + 0.1f * static_cast<float>(s), 0.2f, 0.3f, 0.3f, -0.4f - 0.1f * static_cast<float>(s)};
        const float identity[8] = {1, 0, 0, 0, 0, 1, 0, 0};
        for (int k = 0; k < 8; ++k) coefs[k][s][t] = on ? c[k] : identity[k];
      }
    }
    // Random state for four columns, three stages and eight values each, the same for both runs.
    float ref[4][3][8], got[4][3][8];
    for (auto& v : ref) {
      for (auto& w : v) {
        for (float& x : w) x = rng.next();
      }
    }
    std::memcpy(got, ref, sizeof ref);
    // Each ear's counter persists across the three frame counts and must match at every step.
    int updatesRef[2] = {0, 0}, updatesGot[2] = {0, 0};
    for (int frames : {1, 7, 64}) {
      std::vector<float> in[2];
      for (int e = 0; e < 2; ++e) {
        in[e].resize(4 * static_cast<std::size_t>(frames));
        for (int n = 0; n < frames; ++n) {
          // Ear 0's extra columns are silent at frames 0, 5, 10, and so on, and ear 1's at 2, 7,
          // 12: never on the same frame. Column 0 always carries noise.
          const bool silent = (n + 3 * e) % 5 == 0;
          for (int t = 0; t < 4; ++t) in[e][4 * n + t] = (silent && t > 0) ? 0.0f : rng.next();
        }
      }
      std::vector<float> outRef(2 * static_cast<std::size_t>(frames)), outGot(outRef.size());
      WallKernelScalar({frames, firstOrder, &coefs[0][0][0], {in[0].data(), in[1].data()}, &ref[0][0][0],
                        updatesRef, outRef.data()});
      kernel({frames, firstOrder, &coefs[0][0][0], {in[0].data(), in[1].data()}, &got[0][0][0], updatesGot,
              outGot.data()});
      EXPECT_EQ(outRef, outGot) << frames << " frames, first order " << firstOrder;
      EXPECT_EQ(0, std::memcmp(ref, got, sizeof ref)) << frames << " frames, first order " << firstOrder;
      EXPECT_EQ(updatesRef[0], updatesGot[0]);
      EXPECT_EQ(updatesRef[1], updatesGot[1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WallKernelPaths,
                         ::testing::ValuesIn(AvailableVectorPaths()),
                         [](const ::testing::TestParamInfo<RenderKernelPath>& c) {
                           return std::string(RenderKernelPathName(c.param));
                         });

// ---- dispersion -----------------------------------------------------------------

class DispersionKernelPaths : public ::testing::TestWithParam<RenderKernelPath> {};

// Delays around the vector width (a frame must see what the frames just before
// it wrote) and at the line's end, with runs that start next to the rings' ends.
TEST_P(DispersionKernelPaths, EqualTheScalarKernelBitForBit) {
  const RenderKernelPath path = GetParam();
  const DispersionKernelFn kernel = KernelTableFor(path).dispersion;
  constexpr int L = kKernelDispersionLength;
  constexpr int R = kKernelRowLength;
  Rng rng;
  // Two lines of L doubles and two feed rings of R floats, the second of each starting at offset L
  // or R.
  std::vector<double> lineRef(2 * static_cast<std::size_t>(L));
  for (double& x : lineRef) x = static_cast<double>(rng.next());
  std::vector<float> feedRef(2 * static_cast<std::size_t>(R));
  for (float& x : feedRef) x = rng.next();
  std::vector<double> lineGot = lineRef;
  std::vector<float> feedGot = feedRef;
  // A fixed rotation pair; the 0.6 is passed to both kernels alike.
  const double c = std::cos(0.7), s = std::sin(0.7);
  // Delays 0..7 straddle vector widths, so a frame must read values written in the same call; L-3
  // and L-1 reach the line's end.
  for (int delay : {0, 1, 2, 3, 4, 5, 7, 300, L - 3, L - 1}) {
    // Start pairs: both at the start, both near the end, feed near its end with the line near its
    // start, and the line on its last index.
    for (const auto& [feedIndex, lineIndex] : {std::pair{0, 0}, std::pair{R - 2, L - 5}, std::pair{R - 6, 3},
                                               std::pair{101, L - 1}}) {
      for (int frames : {1, 3, 4, 7, 64, 256}) {
        auto args = [&](std::vector<double>& line, std::vector<float>& feed) {
          return sDispersionKernelArgs{frames, feedIndex, lineIndex, delay, c, s, 0.6,
                                       line.data(), line.data() + L, feed.data(), feed.data() + R};
        };
        // Lines and feeds are never reset, so each case starts from the state earlier cases left;
        // ASSERT stops at the first divergence, since all later cases would inherit it.
        DispersionKernelScalar(args(lineRef, feedRef));
        kernel(args(lineGot, feedGot));
        ASSERT_EQ(feedRef, feedGot) << "delay " << delay << ", feed " << feedIndex << ", line " << lineIndex << ", "
                                    << frames << " frames";
        ASSERT_EQ(lineRef, lineGot) << "delay " << delay << ", feed " << feedIndex << ", line " << lineIndex << ", "
                                    << frames << " frames";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DispersionKernelPaths,
                         ::testing::ValuesIn(AvailableVectorPaths()),
                         [](const ::testing::TestParamInfo<RenderKernelPath>& c) {
                           return std::string(RenderKernelPathName(c.param));
                         });

// ---- the inputs -------------------------------------------------------------------

class InputKernelPaths : public ::testing::TestWithParam<RenderKernelPath> {};

// Every channel count, runs with and without a tail of fewer than eight
// frames, a channel left out (the LFE's row is written elsewhere).
TEST_P(InputKernelPaths, EqualTheScalarKernelBitForBit) {
  const RenderKernelPath path = GetParam();
  const InputKernelFn kernel = KernelTableFor(path).input;
  Rng rng;
  for (int channels = 1; channels <= kKernelMaxInputs; ++channels) {
    // 101 is twelve groups of eight plus a tail of five; 7, 8 and 9 sit around one group.
    for (int frames : {1, 7, 8, 9, 64, 101}) {
      std::vector<float> in(static_cast<std::size_t>(frames * channels));
      // Scaling by 1.7 lets inputs exceed magnitude 1.
      for (float& x : in) x = rng.next() * 1.7f;
      double gain[kKernelMaxInputs], norm[kKernelMaxInputs];
      for (int c = 0; c < kKernelMaxInputs; ++c) {
        gain[c] = 0.3 + 0.2 * c + static_cast<double>(rng.next()) * 1e-3;
        // Per-channel norms just above 1/sqrt(2), jittered so channels differ.
        norm[c] = 0.7071067811865476 + static_cast<double>(rng.next()) * 1e-3;
      }
      // With more than three channels, channel 3 gets a null row and must be left unwritten.
      const int skip = channels > 3 ? 3 : -1;
      // Rows are prefilled with -9 as a sentinel, so the skipped row and rows past the channel
      // count are compared too.
      std::vector<float> ref(static_cast<std::size_t>(frames * kKernelMaxInputs), -9.0f), got = ref;
      auto args = [&](std::vector<float>& rows) {
        sInputKernelArgs a{frames, channels, in.data(), gain, norm, {}};
        // Each channel's row is contiguous, starting at c * frames.
        for (int c = 0; c < channels; ++c) a.rows[c] = c == skip ? nullptr : rows.data() + c * frames;
        return a;
      };
      InputKernelScalar(args(ref));
      kernel(args(got));
      ASSERT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float)))
          << channels << " channels, " << frames << " frames";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InputKernelPaths,
                         ::testing::ValuesIn(AvailableVectorPaths()),
                         [](const ::testing::TestParamInfo<RenderKernelPath>& c) {
                           return std::string(RenderKernelPathName(c.param));
                         });

// ---- the whole renderer ------------------------------------------------------

// Noise plus a tone per channel with a head that keeps turning (so that the
// lane filters change every block and mid-block); blocks of varying size.
// preset: a room preset to load first (below 0: the renderer's own start).
std::vector<float> Render(int fs, int numIn, double seconds, bool light, bool reference, int preset = -1) {
  // A fresh renderer per call, so each render starts from the same initial state.
  auto r = makeRenderer(fs, numIn, 2);
  if (!r) return {};
  if (preset >= 0) r->SetPresetIndex(preset);
  if (light) r->SetParam(243, 1.0f);
  // Truncated to whole frames; 0 seconds gives an empty output.
  const long total = static_cast<long>(seconds * fs);
  std::vector<float> out(static_cast<std::size_t>(total) * 2);
  std::vector<float> in;
  Rng rng;
  long pos = 0;
  for (int block = 0; pos < total; ++block) {
    // Block sizes 64 + (block * 97) % 960 range from 64 to 1023, e.g. 64, 161, 258, and the last
    // is cut to what remains.
    const int frames = static_cast<int>(std::min<long>(total - pos, 64 + (block * 97) % 960));
    in.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(numIn));
    for (int n = 0; n < frames; ++n) {
      // Time comes from the absolute frame, so tones are continuous across blocks.
      const double t = static_cast<double>(pos + n) / fs;
      for (int c = 0; c < numIn; ++c) {
        // Channel c carries a 220 * (c + 1) Hz tone at 0.3 plus noise at 0.2: 220 Hz on channel 0
        // and 1760 Hz on channel 7.
        in[static_cast<std::size_t>(n * numIn + c)] =
            0.2f * rng.next() + 0.3f * static_cast<float>(std::sin(2.0 * M_PI * (220.0 * (c + 1)) * t));
      }
    }
    // Yaw follows 0.8 sin(2π·0.3·t), sampled once at each block's first frame.
    HeadTrackingData_t head = yawRecord(static_cast<float>(0.8 * std::sin(2.0 * M_PI * 0.3 * static_cast<double>(pos) / fs)));
    // Output is interleaved stereo, two floats per frame.
    float* o = out.data() + static_cast<std::size_t>(pos) * 2;
    if (reference) {
      reference::ReferenceProcessAudio(*r, in.data(), o, frames, head.data);
    } else {
      AmbisonicsProcessAudio(r.get(), in.data(), o, frames, head.data);
    }
    pos += frames;
  }
  return out;
}

// Seconds per case; KELTO_RENDER_COMPARE_SECONDS runs the long comparison.
double CompareSeconds(double fallback) {
  const char* s = std::getenv("KELTO_RENDER_COMPARE_SECONDS");
  // atof yields 0 for unparsable text, which gives an empty render and fails the empty-result
  // assertion.
  return s ? std::atof(s) : fallback;
}

using RenderCase = std::tuple<int /*fs*/, int /*inputs*/>;

class RendererPaths : public ::testing::TestWithParam<RenderCase> {};

// Unlike the preset test, this one allows a -100 dB error rather than equal bits; the path loop
// includes scalar.
TEST_P(RendererPaths, EveryPathMatchesTheScalarPath) {
  const auto [fs, numIn] = GetParam();
  PathGuard guard;
  for (bool light : {false, true}) {
    ASSERT_TRUE(SetRenderKernelPath(RenderKernelPath::kScalar));
    // The scalar render at 0.25 s is the reference for the plain mode, then for the light mode.
    const auto ref = Render(fs, numIn, 0.25, light, false);
    ASSERT_FALSE(ref.empty());
    for (RenderKernelPath p : AvailablePaths()) {
      ASSERT_TRUE(SetRenderKernelPath(p));
      EXPECT_LT(ErrorDb(ref, Render(fs, numIn, 0.25, light, false)), -100.0)
          << RenderKernelPathName(p) << (light ? " light" : "");
    }
  }
}

// No guard and no set: the comparison runs whichever path is active at test start.
TEST_P(RendererPaths, StaysWithin90DbOfTheFrameAtATimeRenderer) {
  const auto [fs, numIn] = GetParam();
  const double seconds = CompareSeconds(0.5);
  const auto ref = Render(fs, numIn, seconds, false, true);
  ASSERT_FALSE(ref.empty());
  const double errorDb = ErrorDb(ref, Render(fs, numIn, seconds, false, false));
  // The measured error is recorded in the test report, whether or not the check passes.
  RecordProperty("error_db", std::to_string(errorDb));
  EXPECT_LT(errorDb, -90.0) << RenderKernelPathName(ActiveRenderKernelPath());
}

// 12 rates × 4 input counts: 48 cases.
INSTANTIATE_TEST_SUITE_P(Table, RendererPaths,
                         ::testing::Combine(::testing::Values(8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000,
                                                                              88200, 96000, 176400, 192000),
                                            ::testing::Values(1, 2, 6, 8)),
                         [](const ::testing::TestParamInfo<RenderCase>& c) {
                           return std::to_string(std::get<0>(c.param)) + "Hz_" + std::to_string(std::get<1>(c.param)) +
                                  "in";
                         });

// Every room preset at every rate: the presets differ in the wall stages, the
// pinna and the reflection classes in use, which the paths run differently.
// Every path does the scalar operations in the scalar order: same bits.
using PresetCase = std::tuple<int /*preset*/, int /*fs*/, int /*inputs*/>;

class RendererPresetPaths : public ::testing::TestWithParam<PresetCase> {};

TEST_P(RendererPresetPaths, EveryPathMatchesTheScalarPath) {
  const auto [preset, fs, numIn] = GetParam();
  PathGuard guard;
  ASSERT_TRUE(SetRenderKernelPath(RenderKernelPath::kScalar));
  // Each render loads the preset into a new renderer, so every path starts from the same preset
  // state.
  const auto ref = Render(fs, numIn, 0.25, false, false, preset);
  ASSERT_FALSE(ref.empty());
  for (RenderKernelPath p : AvailablePaths()) {
    ASSERT_TRUE(SetRenderKernelPath(p));
    const auto got = Render(fs, numIn, 0.25, false, false, preset);
    // Byte comparison: the bit-for-bit claim above must hold across whole renders.
    EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float))) << RenderKernelPathName(p);
  }
}

// Every preset × 12 rates × 2 input counts.
INSTANTIATE_TEST_SUITE_P(Table, RendererPresetPaths,
                         ::testing::Combine(::testing::Range(0, AMBISONICS_NUM_PRESETS),
                                            ::testing::Values(8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000,
                                                              88200, 96000, 176400, 192000),
                                            ::testing::Values(2, 8)),
                         [](const ::testing::TestParamInfo<PresetCase>& c) {
                           return "preset" + std::to_string(std::get<0>(c.param)) + "_" +
                                  std::to_string(std::get<1>(c.param)) + "Hz_" + std::to_string(std::get<2>(c.param)) +
                                  "in";
                         });

// ---- recovery from a poisoned state --------------------------------------------

TEST(RendererRecovery, OutputIsFiniteAgainAfterHugeOrNonFiniteInput) {
  // The largest finite values of both signs, infinity and NaN, each run on its own renderer.
  const float kPoison[] = {FLT_MAX, -FLT_MAX, INFINITY, NAN};
  for (float poison : kPoison) {
    auto r = makeRenderer(48000, 8, 2);
    ASSERT_TRUE(r);
    HeadTrackingData_t head = yawRecord(0.3f);
    std::vector<float> bad(512 * 8, poison), good(512 * 8), out(512 * 2);
    Rng rng;
    for (float& x : good) x = 0.2f * rng.next();
    // 24 blocks of 512 frames of poison, long enough to fill the renderer's state.
    for (int b = 0; b < 24; ++b) AmbisonicsProcessAudio(r.get(), bad.data(), out.data(), 512, head.data);
    int finiteBlocks = 0;
    for (int b = 0; b < 8; ++b) {
      AmbisonicsProcessAudio(r.get(), good.data(), out.data(), 512, head.data);
      bool finite = true;
      for (float y : out) finite = finite && std::isfinite(y);
      finiteBlocks += finite ? 1 : 0;
    }
    // The first block after the poison may still carry it; every later one is clean.
    EXPECT_GE(finiteBlocks, 7) << "poison " << poison;
    // The last block's peak must be above zero, so recovery is not reached by muting.
    float peak = 0.0f;
    for (float y : out) peak = std::max(peak, std::fabs(y));
    EXPECT_GT(peak, 0.0f) << "poison " << poison;
  }
}

}  // namespace
