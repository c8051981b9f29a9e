// The stereo-to-surround upmixer: its coefficient design against analytic
// values, the crossover against independent biquads, the whole kernel against a
// straightforward reference that keeps every delay in a line of its own, the
// pass-through rules, the bypass cross-fade over every output channel, and the
// real-time contract in the effect-chain harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "UpmixCrossover.h"
#include "UpmixSurrSt.h"
#include "effect_chain_harness.h"
#include "testsupport.h"

namespace {

using kelto::dsp::testing::AudioThreadOptions;
using kelto::dsp::testing::EffectChainHarness;
using kelto::dsp::upmix::CDVec2;
using Coefs = CQuorSurrSt::Coefs;

constexpr float kFs = 48000.0f;

// An upmixer as the effect object leaves it: initialised, mode and amount set,
// not yet double-buffered (its prepare record is its current record).
std::unique_ptr<CQuorSurrSt> Make(float fs, int outputs, int mode = 1, int effect = 100) {
  auto u = std::make_unique<CQuorSurrSt>();
  u->Init(fs, outputs, kInitFirst);
  // The mode is set between the two Inits so that the reinit loads that mode's balance.
  // ModeChangeKeepsTheBalanceOfInit shows why: a mode change alone keeps the old balance.
  u->SetUpmixModeSurrSt(mode);
  u->Init(fs, outputs, kInitReinit);  // the balance follows the mode current at Init
  u->SetUpmixEffectSurrSt(effect);
  return u;
}

// Rec reads the record the kernel runs on. MutableRec writes the prepare record, which before
// double buffering is that same record, so UpmixKernel's overrides reach the kernel.
const Coefs& Rec(const CQuorSurrSt& u) { return *u.CurrentCoefs<Coefs>(); }
Coefs& MutableRec(CQuorSurrSt& u) { return *u.PrepareCoefs<Coefs>(); }

// ---- response helpers -------------------------------------------------------------------

// {b2, b1, b0, a2, a1} at f.
std::complex<double> Response(const float* s, double f, double fs) {
  // z1 is z^-1 on the unit circle at f. H = (b0 + b1 z^-1 + b2 z^-2)/(1 + a1 z^-1 + a2 z^-2), with
  // coefficients stored as {b2, b1, b0, a2, a1}, so s[2] is b0.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> num = static_cast<double>(s[2]) + static_cast<double>(s[1]) * z1 + static_cast<double>(s[0]) * z2;
  const std::complex<double> den = 1.0 + static_cast<double>(s[4]) * z1 + static_cast<double>(s[3]) * z2;
  return num / den;
}

// Direct-form-I section, y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct Biquad {
  double b2 = 0, b1 = 0, b0 = 1, a2 = 0, a1 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  // Uses the same storage order as Response; the history starts at zero.
  void Load(const float* s) {
    b2 = s[0];
    b1 = s[1];
    b0 = s[2];
    a2 = s[3];
    a1 = s[4];
  }
  double operator()(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The crossover network written section by section, each with its own history.
struct RefCrossover {
  Biquad s[16];
  explicit RefCrossover(const Coefs& c) {
    for (int i = 0; i < 16; ++i) s[i].Load(c.xover[i]);
  }
  void Run(double x, double* b) {
    // Each band is an all-pass path minus a low-pass path of the same signal. The five bands
    // therefore telescope to the input through the all-pass chain, which
    // BandsMatchSectionBySectionNetworkAndSumToTheAllPassChain checks against AllPassChain.
    const double y1 = s[1](s[0](x));
    const double v = s[3](s[2](y1));
    b[0] = s[5](s[4](v));
    b[1] = s[6](v) - b[0];
    const double u = s[8](s[7](x) - y1);
    const double y10 = s[10](s[9](u));
    b[2] = s[11](y10);
    const double hC = s[12](u) - y10;
    b[3] = s[14](s[13](hC));
    b[4] = s[15](hC) - b[3];
  }
};

// A float delay of n frames (n = 0 passes the value through).
class Delay {
 public:
  // A negative length is treated as 0.
  explicit Delay(int n) : buf_(static_cast<std::size_t>(std::max(n, 0)), 0.0f) {}
  float Push(float x) {
    if (buf_.empty()) return x;
    // The slot is read before it is overwritten, so each call returns the value pushed n calls
    // earlier. For n = 2, pushing a, b, c returns 0, 0, a.
    const float y = buf_[pos_];
    buf_[pos_] = x;
    pos_ = (pos_ + 1) % buf_.size();
    return y;
  }

 private:
  std::vector<float> buf_;
  std::size_t pos_ = 0;
};

// The kernel with every delay in a line of its own and the state stored in the
// precision the module keeps it in. Stereo input only (no pass-through).
class RefUpmix {
 public:
  RefUpmix(const Coefs& c, int layout)
      : c_(c),
        layout_(layout),
        xo_{RefCrossover(c), RefCrossover(c)},
        dIn_{Delay(c.lookahead), Delay(c.lookahead)},
        dBand0_{Delay(c.lookahead), Delay(c.lookahead)},
        dRear_{Delay(c.sideChainLookahead), Delay(c.sideChainLookahead)},
        // With the one-frame register lineOut_, each line delays by dispersionDelay.
        dLine_{Delay(c.dispersionDelay - 1), Delay(c.dispersionDelay - 1)} {
    // There is one mid and one side delay per band, indexed by band number as Run indexes them (1
    // to 4).
    for (int b = 0; b < 5; ++b) {
      dM_.emplace_back(c.lookahead);
      dQ_.emplace_back(c.lookahead);
    }
  }

  void Run(float inL, float inR, float* out) {
    auto d = [](float v) { return static_cast<double>(v); };
    // The raw input is delayed by the lookahead here. These delayed copies feed the LFE and, for
    // rearSource 0, the rear path.
    const float dL = dIn_[0].Push(inL);
    const float dR = dIn_[1].Push(inR);
    double bl[5], br[5];
    xo_[0].Run(inL, bl);
    xo_[1].Run(inR, br);
    // Band 0 takes no part in the extraction and is only delayed to line up with bands 1 to 4.
    const double s0L = dBand0_[0].Push(static_cast<float>(bl[0]));
    const double s0R = dBand0_[1].Push(static_cast<float>(br[0]));
    double sumL = 0, sumR = 0, sumC = 0;
    for (int b = 1; b <= 4; ++b) {
      // Per band, m is the mid (half sum) and q the side (half difference).
      const double m = (bl[b] + br[b]) * 0.5;
      const double q = (bl[b] - br[b]) * 0.5;
      double eM = fM_[b], eS = fS_[b], G = fG_[b];
      // Peak follower: the attack factor applies while the magnitude is at or above the envelope,
      // the release factor otherwise. e = e·k + |x|·(1-k), so k near 1 is slow.
      double k = std::fabs(m) >= eM ? d(c_.envAtk) : d(c_.envRel);
      eM = eM * k + std::fabs(m) * (1 - k);
      k = std::fabs(q) >= eS ? d(c_.envAtk) : d(c_.envRel);
      eS = eS * k + std::fabs(q) * (1 - k);
      const double T = c_.band[b][0];
      // With band[b][2] = 1-a and band[b][1] = a, t = 1 while the side dominates or both envelopes
      // sit below the floor T. For mono far above T, t → 1-a; e.g. a = 0.652 gives t = 0.348 and G
      // → t² ≈ 0.121.
      const double t = d(c_.band[b][2]) + d(c_.band[b][1]) * (T + eS) / (T + std::max(eM, eS));
      // G follows t² with gainFall on the way down and gainRise on the way up. In mode 0 gainFall
      // is 0, so G drops in one frame.
      k = G > t * t ? d(c_.gainFall) : d(c_.gainRise);
      G = G * k + t * t * (1 - k);
      fM_[b] = static_cast<float>(eM);
      fS_[b] = static_cast<float>(eS);
      fG_[b] = static_cast<float>(G);
      const double md = dM_[b].Push(static_cast<float>(m));
      const double qd = dQ_[b].Push(static_cast<float>(q));
      // Fronts get side ± G·mid, and the centre gets the mid that G removed, (1 - min(G,1))·mid,
      // so fronts plus centre keep the mid whenever G ≤ 1.
      sumL += qd + G * md;
      sumR += G * md - qd;
      sumC += md - std::min(G, 1.0) * md;
    }
    // Band 0 is added back whole to both fronts.
    const double SL = s0L + sumL, SR = s0R + sumR;
    out[2] = static_cast<float>(d(c_.centreGain) * sumC);
    // Width pushes the fronts apart by delta = width·(SL - SR). For anti-phase input (SR = -SL), L
    // = gain·SL·(1 + 2·width).
    const double delta = d(c_.width) * (SL - SR);
    out[0] = static_cast<float>(d(c_.frontLeftGain) * (SL + delta));
    out[1] = static_cast<float>(d(c_.frontRightGain) * (SR - delta));

    // rearSource 0 takes the delayed raw input; any other value takes the extracted side sums.
    double rL = c_.rearSource == 0 ? d(dL) : sumL;
    double rR = c_.rearSource == 0 ? d(dR) : sumR;
    // This doubles the difference: rL = 1 and rR = 0.5 become 1.5 and 0.
    const double u = rL - rR;
    rL += u;
    rR -= u;
    const double yL = hp_[0](rL), yR = hp_[1](rR);
    // Transient detector: the larger high-passed magnitude is smoothed into E with separate rise
    // and fall factors.
    const double x = std::max(std::fabs(yL), std::fabs(yR));
    double k = x > d(env_) ? d(c_.tx.envRise) : d(c_.tx.envFall);
    const double E = d(env_) * k + (1 - k) * x;
    // ratio is at most 1. It stays at 1 while the peak is under the envelope and drops during a
    // transient: E = 0.1 and x = 0.4 give about 0.25. The 1e-5 keeps silence from dividing by
    // zero.
    const double ratio = (E + 1e-5) / std::max(x, E + 1e-5);
    k = d(ratio_) > ratio ? d(c_.tx.ratioFall) : d(c_.tx.ratioRise);
    const double R = d(ratio_) * k + ratio * (1 - k);
    env_ = static_cast<float>(E);
    ratio_ = static_cast<float>(R);
    // The design makes floor + depth = 1, so the rear gain h runs from floor (10^-2.5 ≈ 0.0032) at
    // full suppression up to 1.
    const double h = d(c_.tx.floor) + d(c_.tx.depth) * R;
    // The rear signal is delayed by sideChainLookahead before h scales it, so the detector reacts
    // before the transient arrives.
    double rear[2] = {d(dRear_[0].Push(static_cast<float>(rL))) * h, d(dRear_[1].Push(static_cast<float>(rR))) * h};
    for (int ch = 0; ch < 2; ++ch) rear[ch] = lp_[ch].Run(rear[ch], c_);
    // Dispersion is a cross-coupled pair of feedback delay lines with a fixed cross coefficient,
    // fed forward and back from the low-passed rears. A length of 0 switches it off.
    if (c_.dispersionDelay > 0) {
      // Each line's newest output is pushed after both delayed values are read.
      const double B = lineOut_[0], A = lineOut_[1];
      const double outL = B + 0.1745279389176137 * A + 1e-30 + d(c_.dispFeedForward) * rear[0];
      const double outR = A - 0.1745279389176137 * B + 1e-30 + d(c_.dispFeedForward) * rear[1];
      lineOut_[0] = dLine_[0].Push(static_cast<float>(rear[0] - d(c_.dispFeedback) * outL));
      lineOut_[1] = dLine_[1].Push(static_cast<float>(rear[1] - d(c_.dispFeedback) * outR));
      rear[0] = outL;
      rear[1] = outR;
    }
    const float rearL = static_cast<float>(rear[0]);
    const float rearR = static_cast<float>(rear[1]);
    // In the four-slot layout there is no centre or LFE: rear left takes slot 2, replacing the
    // centre value written above, and rear right takes slot 3.
    if (layout_ == 4) {
      out[2] = static_cast<float>(d(c_.rearLeftGain) * d(rearL));
      out[3] = static_cast<float>(d(c_.rearRightGain) * d(rearR));
      return;
    }
    // The LFE is the lfeGain-scaled mean of the lookahead-delayed inputs, computed in float.
    out[3] = 0.5f * c_.lfeGain * (dL + dR);
    out[4] = static_cast<float>(d(c_.rearLeftGain) * d(rearL));
    out[5] = static_cast<float>(d(c_.rearRightGain) * d(rearR));
    // The eight-slot layout sends the same rear signals to the side pair with their own gains.
    if (layout_ == 8) {
      out[6] = static_cast<float>(d(c_.sideLeftGain) * d(rearL));
      out[7] = static_cast<float>(d(c_.sideRightGain) * d(rearR));
    }
  }

 private:
  // The coefficients are applied in double, but the history is stored in float, as the module
  // keeps it.
  struct SideChainHp {
    const Coefs* c;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double operator()(double x) {
      auto d = [](float v) { return static_cast<double>(v); };
      const double y = d(c->hp.b0) * x + d(c->hp.b1) * d(x1) + d(c->hp.b2) * d(x2) - d(c->hp.a1) * d(y1) -
                       d(c->hp.a2) * d(y2);
      x2 = x1;
      x1 = static_cast<float>(x);
      y2 = y1;
      y1 = static_cast<float>(y);
      return y;
    }
  };
  // The output is half the sum of a first-order all-pass (rearLpK) and a second-order all-pass
  // (rearLpA1, rearLpA2), matching the rear response checked in
  // FiltersHaveTheirCornersWhereDesigned.
  struct RearLowPass {
    float z1 = 0, z2 = 0, p1 = 0, q1 = 0, q2 = 0;
    double Run(double z, const Coefs& c) {
      auto d = [](float v) { return static_cast<double>(v); };
      const double a = d(c.rearLpK) * (z - d(p1)) + d(z1);
      const double b =
          d(c.rearLpA2) * z + d(c.rearLpA1) * d(z1) + d(z2) - d(c.rearLpA1) * d(q1) - d(c.rearLpA2) * d(q2);
      z2 = z1;
      z1 = static_cast<float>(z);
      p1 = static_cast<float>(a);
      q2 = q1;
      q1 = static_cast<float>(b);
      return 0.5 * (a + b);
    }
  };

  // This is a copy made at construction, so later record edits do not reach the reference. hp_
  // points at this member.
  Coefs c_;
  int layout_;
  RefCrossover xo_[2];
  Delay dIn_[2];
  Delay dBand0_[2];
  std::vector<Delay> dM_, dQ_;
  Delay dRear_[2];
  Delay dLine_[2];
  double lineOut_[2] = {0, 0};
  // The gains start at 1, so nothing is extracted until the followers see signal.
  float fM_[5] = {}, fS_[5] = {}, fG_[5] = {1, 1, 1, 1, 1};
  SideChainHp hp_[2] = {{&c_}, {&c_}};
  float env_ = 0, ratio_ = 0;
  RearLowPass lp_[2];
};

std::vector<float> StereoNoise(std::size_t frames, uint32_t seed, double amplitude) {
  const auto l = kelto::test::whiteNoise(frames, seed, amplitude);
  // Seeds differ so the two channels are uncorrelated.
  const auto r = kelto::test::whiteNoise(frames, seed + 1, amplitude);
  return kelto::test::interleave({l, r});
}

// Runs the kernel frame by frame on stereo input placed in frames of `width` slots.
std::vector<float> RunKernel(CQuorSurrSt& u, const std::vector<float>& stereo, int width) {
  const std::size_t frames = stereo.size() / 2;
  std::vector<float> out(frames * static_cast<std::size_t>(width), 0.0f);
  // Slots beyond the stereo pair stay zero, and process is told there are only 2 input channels.
  std::vector<float> in(static_cast<std::size_t>(width), 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    in[0] = stereo[2 * f];
    in[1] = stereo[2 * f + 1];
    u.process(in.data(), out.data() + f * static_cast<std::size_t>(width), 2);
  }
  return out;
}

// The input passed through the crossover's all-pass chain AP_A AP_B AP_C AP_D.
std::vector<double> AllPassChain(const Coefs& c, const std::vector<float>& x) {
  Biquad ap[4];
  // The chain runs AP_A, AP_B, AP_C, AP_D in that order. The crossover bands must sum to this
  // chain's output.
  ap[0].Load(c.xover[6]);   // AP_A
  ap[1].Load(c.xover[7]);   // AP_B
  ap[2].Load(c.xover[12]);  // AP_C
  ap[3].Load(c.xover[3]);   // AP_D
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = ap[3](ap[2](ap[1](ap[0](x[i]))));
  return y;
}

// ---- design ---------------------------------------------------------------------------------

struct DesignCase {
  // front to width are expected gains and width; rear -1 means the rear and side gains are
  // negative. D, L and Nd are the lookahead, side-chain lookahead and dispersion delay in frames,
  // and T is every band's floor band[b][0].
  const char* name;
  int mode;
  int effect;
  float fs;
  float front, centre, lfe, rear, width;
  int D, L, Nd;
  double T;
};

void PrintTo(const DesignCase& c, std::ostream* os) { *os << c.name; }

class UpmixDesign : public ::testing::TestWithParam<DesignCase> {};

TEST_P(UpmixDesign, GainsLengthsAndThresholdsMatchTheTuning) {
  const DesignCase& p = GetParam();
  auto u = Make(p.fs, 6, p.mode, p.effect);
  const Coefs& c = Rec(*u);
  EXPECT_NEAR(c.frontLeftGain, p.front, 1e-4);
  EXPECT_NEAR(c.frontRightGain, p.front, 1e-4);
  EXPECT_NEAR(c.centreGain, p.centre, 2e-6);
  EXPECT_NEAR(c.lfeGain, p.lfe, 1e-6);
  for (float g : {c.rearLeftGain, c.rearRightGain, c.sideLeftGain, c.sideRightGain}) EXPECT_NEAR(g, p.rear, 1e-6);
  // The pass-through gain equals the LFE gain in every tuning, e.g. 0.0625 at half effect.
  EXPECT_NEAR(c.passThroughGain, p.lfe, 1e-6);
  EXPECT_NEAR(c.width, p.width, 1e-6);
  EXPECT_EQ(c.lookahead, p.D);
  EXPECT_EQ(c.sideChainLookahead, p.L);
  EXPECT_EQ(c.dispersionDelay, p.Nd);
  for (int b = 0; b < 5; ++b) EXPECT_NEAR(c.band[b][0], p.T, 1e-7) << "band " << b;
  // Every tuning designs the rear path from the extracted side sums.
  EXPECT_EQ(c.rearSource, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tunings, UpmixDesign,
    ::testing::Values(
        DesignCase{"Mode1Full48k", 1, 100, 48000.0f, 1.189f, 1.6795071f, 1.0f, -1.0f, 0.3f, 48, 144, 680, 0.0028117},
        DesignCase{"Mode0Full48k", 0, 100, 48000.0f, 1.189f, 1.6795071f, 1.0f, -1.0f, 0.1f, 48, 144, 133, 0.0099763},
        DesignCase{"EffectZero", 1, 0, 48000.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 48, 144, 680, 0.0028117},
        // x = 0.5: link law x^4, s = 0.75, f = 1 + 0.0945 s / (1 - s / 2).
        DesignCase{"EffectHalf", 1, 50, 48000.0f, 1.1134f, 1.4125375f * 1.1134f, 0.0625f, -0.0625f, 0.15f, 48, 144,
                   680, 0.0028117},
        DesignCase{"Rate44k1", 1, 100, 44100.0f, 1.189f, 1.6795071f, 1.0f, -1.0f, 0.3f, 44, 132, 625, 0.0028117},
        DesignCase{"Rate192kCapsLookahead", 1, 100, 192000.0f, 1.189f, 1.6795071f, 1.0f, -1.0f, 0.3f, 192, 576, 2725,
                   0.0028117},
        // Dispersion length n = 2 (below 4) switches the network off; n = 4 gives 1.
        DesignCase{"DispersionOffBelowFour", 0, 100, 500.0f, 1.189f, 1.6795071f, 1.0f, -1.0f, 0.1f, 0, 1, 0,
                   0.0099763},
        DesignCase{"DispersionOneAtFour", 0, 100, 715.0f, 1.189f, 1.6795071f, 1.0f, -1.0f, 0.1f, 0, 2, 1,
                   0.0099763}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UpmixDesign, ExtractionDepthPerBandFollowsStrengthEffectAndBalance) {
  // a = (C x effect% x balance% / 100)^2 per band (knee 0 dB); band 0 stays static.
  struct Case {
    // With balance 0 in the four-slot case, a = 0 and every band[b][2] is 1.
    int mode, effect, outputs;
    float strength[5];  // sub, low, mid, presence, high
    float balance;
  };
  const Case cases[] = {
      {1, 100, 6, {26.0f, 63.0f, 95.0f, 55.95f, 11.9f}, 85.0f},
      {0, 100, 8, {50.6f, 75.3f, 100.0f, 98.95f, 97.9f}, 90.0f},
      {1, 40, 6, {26.0f, 63.0f, 95.0f, 55.95f, 11.9f}, 85.0f},
      {1, 100, 4, {26.0f, 63.0f, 95.0f, 55.95f, 11.9f}, 0.0f},  // no centre slot: nothing extracted
      {1, 0, 6, {26.0f, 63.0f, 95.0f, 55.95f, 11.9f}, 85.0f},
  };
  for (const Case& k : cases) {
    auto u = Make(kFs, k.outputs, k.mode, k.effect);
    EXPECT_FLOAT_EQ(u->Balance(), k.balance);
    const Coefs& c = Rec(*u);
    for (int b = 0; b < 5; ++b) {
      // First case, band 2: 95 % · 100 % · 85 % = 0.8075, so a ≈ 0.652, band[2][2] ≈ 0.348 and
      // band[2][1] ≈ 0.652. Band 0 keeps band[0][1] = 0 but still gets 1 - a.
      const double ce = static_cast<double>(k.strength[b]) * k.effect * 0.01 * static_cast<double>(k.balance) * 0.01 * 0.01;
      const double a = ce * ce;
      EXPECT_NEAR(c.band[b][2], 1.0 - a, 1e-6) << "mode " << k.mode << " band " << b;
      EXPECT_NEAR(c.band[b][1], b == 0 ? 0.0 : a, 1e-6) << "mode " << k.mode << " band " << b;
    }
  }
}

TEST(UpmixDesign, ModeChangeKeepsTheBalanceOfInit) {
  auto u = std::make_unique<CQuorSurrSt>();
  u->Init(kFs, 6, kInitFirst);
  EXPECT_FLOAT_EQ(u->Balance(), 85.0f);
  // A mode change alone reloads the mode's values with the balance from Init; only the reinit
  // picks up mode 0's 90.
  u->SetUpmixModeSurrSt(0);
  EXPECT_FLOAT_EQ(u->Balance(), 85.0f);
  EXPECT_NEAR(Rec(*u).band[2][1], 0.85 * 0.85, 1e-6);  // mode 0's mid strength 100 % with balance 85
  EXPECT_EQ(Rec(*u).dispersionDelay, 133);               // every other mode-0 value is loaded
  u->Init(kFs, 6, kInitReinit);
  EXPECT_FLOAT_EQ(u->Balance(), 90.0f);
  EXPECT_NEAR(Rec(*u).band[2][1], 0.9 * 0.9, 1e-6);
}

TEST(UpmixDesign, CentreGainFallsAtOnceOnlyInModeZero) {
  auto m0 = Make(kFs, 6, 0);
  // An attack of 0 ms designs a gainFall of 0.
  EXPECT_EQ(m0->AtkGainMs(), 0.0f);
  EXPECT_EQ(Rec(*m0).gainFall, 0.0f);
  auto m1 = Make(kFs, 6, 1);
  EXPECT_FLOAT_EQ(m1->AtkGainMs(), 40.55f);
  // Each smoothing factor is e^(-1/(ms·48)) per frame at 48 kHz, with 0.367879441 = e^-1. For
  // 40.55 ms that is exp(-1/1946.4).
  EXPECT_NEAR(Rec(*m1).gainFall, std::pow(0.367879441, 1.0 / (40.55 * 48.0)), 1e-7);
  EXPECT_NEAR(Rec(*m1).gainRise, std::pow(0.367879441, 1.0 / (200.0 * 48.0)), 1e-7);
  EXPECT_NEAR(Rec(*m1).envAtk, std::pow(0.367879441, 1.0 / (0.6 * 48.0)), 1e-7);
  EXPECT_NEAR(Rec(*m1).envRel, std::pow(0.367879441, 1.0 / (10.0 * 48.0)), 1e-7);
  const CQuorSurrSt::cTXCfs& tx = Rec(*m1).tx;
  EXPECT_NEAR(tx.floor, std::pow(10.0, -2.5), 1e-9);  // 100 dB of suppression depth, halved
  EXPECT_NEAR(tx.depth + tx.floor, 1.0, 1e-7);
}

TEST(UpmixDesign, FiltersHaveTheirCornersWhereDesigned) {
  struct Case {
    int mode;
    float fs;
  };
  for (const Case k : {Case{0, 48000.0f}, Case{1, 48000.0f}, Case{1, 44100.0f}}) {
    auto u = Make(k.fs, 6, k.mode);
    const Coefs& c = Rec(*u);
    const double fs = k.fs;
    // Corner frequencies per mode, lowest first.
    const double corners[4] = {k.mode == 0 ? 80.0 : 221.0, k.mode == 0 ? 300.0 : 421.0,
                               k.mode == 0 ? 1318.0 : 4064.0, k.mode == 0 ? 5783.0 : 12109.0};
    // The row of each low-pass and all-pass section in xover.
    const int lowPass[4] = {4, 0, 9, 13};  // LP_A, LP_B, LP_C, LP_D
    const int allPass[4] = {6, 7, 12, 15};
    for (int i = 0; i < 4; ++i) {
      // Each low-pass is 3 dB down at 0.9375 of its corner, unity at DC; its all-pass is flat.
      EXPECT_NEAR(std::norm(Response(c.xover[lowPass[i]], 0.9375 * corners[i], fs)), 0.5, 2e-4) << i;
      // (Single-precision coefficients put the lowest corner's DC gain 3e-4 off.)
      EXPECT_NEAR(std::abs(Response(c.xover[lowPass[i]], 0.0, fs)), 1.0, 1e-3) << i;
      for (double f : {50.0, 1000.0, 9000.0}) EXPECT_NEAR(std::abs(Response(c.xover[allPass[i]], f, fs)), 1.0, 1e-5);
    }
    // Side-chain high-pass: Butterworth at 500 Hz.
    const float hp[5] = {c.hp.b2, c.hp.b1, c.hp.b0, c.hp.a2, c.hp.a1};
    EXPECT_NEAR(std::abs(Response(hp, 500.0, fs)), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(std::abs(Response(hp, fs / 2, fs)), 1.0, 1e-4);
    EXPECT_NEAR(std::abs(Response(hp, 0.0, fs)), 0.0, 1e-6);
    // Rear low-pass: half the sum of the two all-passes, Butterworth at REAR_CUT.
    const double cut = k.mode == 0 ? 4650.0 : 14647.0;
    auto rear = [&](double f) {
      const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
      // Both all-passes equal 1 at DC ((k+1)/(1+k) and (a2+a1+1)/(1+a1+a2)), so their mean is a
      // low-pass with unity DC gain.
      const double kk = c.rearLpK, a1 = c.rearLpA1, a2 = c.rearLpA2;
      const std::complex<double> p1 = (kk + z1) / (1.0 + kk * z1);
      const std::complex<double> p2 = (a2 + a1 * z1 + z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
      return std::abs(0.5 * (p1 + p2));
    };
    EXPECT_NEAR(rear(cut), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(rear(0.0), 1.0, 1e-6);
  }
}

TEST(UpmixDesign, CornerAboveHalfTheRateIsClampedAndStaysFinite) {
  // Mode 1's rear corner (14647 Hz) and presence corner lie above 11025 Hz.
  auto u = Make(22050.0f, 6, 1);
  const Coefs& c = Rec(*u);
  for (float v : {c.rearLpK, c.rearLpA1, c.rearLpA2}) EXPECT_TRUE(std::isfinite(v));
  for (const auto& s : c.xover) {
    for (float v : s) EXPECT_TRUE(std::isfinite(v));
  }
  const auto out = RunKernel(*u, StereoNoise(22050, 7, 0.9), 6);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  // The kernel must stay finite and bounded with the clamped filters over one second of loud
  // noise.
  EXPECT_LT(kelto::test::peak(out), 20.0);
}

TEST(UpmixDesign, OutOfRangeSettingsAreClampedOrIgnored) {
  auto u = Make(kFs, 6, 1, 100);
  // Modes outside 0 and 1 are ignored: the mode and its dispersion length stay at mode 1's values.
  u->SetUpmixModeSurrSt(5);
  EXPECT_EQ(u->UpmixMode(), 1);
  EXPECT_EQ(Rec(*u).dispersionDelay, 680);
  u->SetUpmixModeSurrSt(-1);
  EXPECT_EQ(u->UpmixMode(), 1);
  // The effect amount is clamped to 0 to 100, and the record follows the clamped value.
  u->SetUpmixEffectSurrSt(150);
  EXPECT_FLOAT_EQ(u->EffectAmount(), 100.0f);
  EXPECT_NEAR(Rec(*u).frontLeftGain, 1.189f, 1e-4);
  u->SetUpmixEffectSurrSt(-5);
  EXPECT_FLOAT_EQ(u->EffectAmount(), 0.0f);
  EXPECT_EQ(Rec(*u).centreGain, 0.0f);

  // A rate that is no rate at all falls back to 48 kHz.
  auto bad = std::make_unique<CQuorSurrSt>();
  // NaN and negative rates both give the 48 kHz lengths: a lookahead of 48 and a side-chain
  // lookahead of 144.
  bad->Init(std::numeric_limits<float>::quiet_NaN(), 6, kInitFirst);
  EXPECT_EQ(Rec(*bad).lookahead, 48);
  bad->Init(-44100.0f, 6, kInitReinit);
  EXPECT_EQ(Rec(*bad).sideChainLookahead, 144);
}

// ---- crossover ---------------------------------------------------------------------------------

TEST(UpmixCrossover, BandsMatchSectionBySectionNetworkAndSumToTheAllPassChain) {
  for (int mode : {0, 1}) {
    auto u = Make(kFs, 6, mode);
    const Coefs& c = Rec(*u);
    // Each coefficient goes into both lanes of a CDVec2, read in row order through the contiguous
    // xover array, so one Crossover call filters left and right together.
    CDVec2 coefs[kelto::dsp::upmix::kCrossoverCoefficients];
    for (int i = 0; i < kelto::dsp::upmix::kCrossoverCoefficients; ++i) coefs[i] = CDVec2(static_cast<double>((&c.xover[0][0])[i]));
    CDVec2 state[kelto::dsp::upmix::kCrossoverStateSize] = {};
    RefCrossover refL(c), refR(c);
    const auto xl = kelto::test::whiteNoise(8000, 11, 0.7);
    const auto xr = kelto::test::sine(8000, 3000.0, kFs, 0.5);
    const auto apL = AllPassChain(c, xl);
    double worstBand = 0.0, worstSum = 0.0;
    for (std::size_t n = 0; n < xl.size(); ++n) {
      CDVec2 b[5];
      // The left lane takes noise and the right a 3 kHz tone. Each lane is compared with its own
      // section-by-section reference.
      kelto::dsp::upmix::Crossover(CDVec2(xl[n], xr[n]), &b[0], &b[1], &b[2], &b[3], &b[4], coefs, state);
      double rl[5], rr[5];
      refL.Run(xl[n], rl);
      refR.Run(xr[n], rr);
      double sum = 0.0;
      for (int k = 0; k < 5; ++k) {
        worstBand = std::max({worstBand, std::fabs(b[k].l - rl[k]), std::fabs(b[k].r - rr[k])});
        // Only the left lane's bands are summed, to compare with the all-pass chain of the left
        // input.
        sum += b[k].l;
      }
      worstSum = std::max(worstSum, std::fabs(sum - apL[n]));
    }
    EXPECT_LT(worstBand, 1e-9) << "mode " << mode;
    EXPECT_LT(worstSum, 1e-9) << "mode " << mode;
  }
}

TEST(UpmixCrossover, EachBandCarriesItsOwnRange) {
  // Mode 0 corners 80, 300, 1318, 5783 Hz: a tone in the middle of each band
  // comes out mostly in that band.
  auto u = Make(kFs, 6, 0);
  const Coefs& c = Rec(*u);
  const double tones[5] = {30.0, 160.0, 630.0, 2800.0, 14000.0};
  for (int expected = 0; expected < 5; ++expected) {
    CDVec2 coefs[kelto::dsp::upmix::kCrossoverCoefficients];
    for (int i = 0; i < kelto::dsp::upmix::kCrossoverCoefficients; ++i) coefs[i] = CDVec2(static_cast<double>((&c.xover[0][0])[i]));
    CDVec2 state[kelto::dsp::upmix::kCrossoverStateSize] = {};
    const auto x = kelto::test::sine(48000, tones[expected], kFs);
    double energy[5] = {};
    for (std::size_t n = 0; n < x.size(); ++n) {
      CDVec2 b[5];
      kelto::dsp::upmix::Crossover(CDVec2(x[n]), &b[0], &b[1], &b[2], &b[3], &b[4], coefs, state);
      // The first 24000 frames (0.5 s) are skipped so the filters' start-up does not count.
      if (n < 24000) continue;  // settled
      for (int k = 0; k < 5; ++k) energy[k] += b[k].l * b[k].l;
    }
    for (int k = 0; k < 5; ++k) {
      if (k != expected) {
        // Every other band must hold less than a quarter of the tone's energy in its own band.
        EXPECT_LT(energy[k], 0.25 * energy[expected]) << "tone " << tones[expected] << " band " << k;
      }
    }
  }
}

TEST(UpmixCrossover, EmptyCascadeLeavesTheAccumulator) {
  CDVec2 acc(0.25, -0.5);
  CDVec2 coefs[5] = {CDVec2(1.0), CDVec2(1.0), CDVec2(1.0), CDVec2(1.0), CDVec2(1.0)};
  CDVec2 junctions[3] = {CDVec2(1.0), CDVec2(2.0), CDVec2(3.0)};
  // A count of 0 or a negative count must leave both the accumulator and the junction values
  // untouched.
  kelto::dsp::upmix::BQLoop(0, &acc, coefs, junctions);
  kelto::dsp::upmix::BQLoop(-3, &acc, coefs, junctions);
  EXPECT_EQ(acc, CDVec2(0.25, -0.5));
  EXPECT_EQ(junctions[2], CDVec2(3.0));
}

// ---- kernel against the reference ---------------------------------------------------------------

struct KernelCase {
  const char* name;
  int mode;
  int effect;
  int layout;
  float fs;
  // Any other value is written into the record before the reference copies it.
  int rearSource;       // -1: as designed
  int dispersionDelay;  // -1: as designed
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class UpmixKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(UpmixKernel, MatchesReferenceWithSeparateDelayLines) {
  const KernelCase& p = GetParam();
  auto u = Make(p.fs, p.layout, p.mode, p.effect);
  if (p.rearSource >= 0) MutableRec(*u).rearSource = p.rearSource;
  if (p.dispersionDelay >= 0) MutableRec(*u).dispersionDelay = p.dispersionDelay;
  // The reference is built after the overrides because it copies the record.
  RefUpmix ref(Rec(*u), p.layout);
  // Loud noise, a silence, then a quiet tone: the followers and the transient
  // suppressor go through attack, release and recovery.
  const std::size_t n = static_cast<std::size_t>(p.fs * 0.6f);
  std::vector<float> x = StereoNoise(n, 3, 0.6);
  for (std::size_t i = n / 3; i < n / 2; ++i) x[2 * i] = x[2 * i + 1] = 0.0f;
  const auto tone = kelto::test::sine(n, 700.0, p.fs, 0.01);
  for (std::size_t i = n / 2; i < n; ++i) {
    x[2 * i] = tone[i];
    x[2 * i + 1] = 0.3f * tone[i];
  }
  const auto out = RunKernel(*u, x, p.layout);
  const std::size_t width = static_cast<std::size_t>(p.layout);
  std::vector<float> expected(out.size(), 0.0f);
  for (std::size_t f = 0; f < n; ++f) ref.Run(x[2 * f], x[2 * f + 1], expected.data() + f * width);
  // 2e-5 allows for the reference's different order of double and float rounding.
  EXPECT_TRUE(kelto::test::buffersNear(out, expected, 2e-5));
  // The last slot is rear right in four- and six-slot layouts and side right in eight, so this
  // proves the rear path carries signal.
  EXPECT_GT(kelto::test::rms(kelto::test::channelOf(out, width, width - 1)), 1e-3);  // the last slot is live
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UpmixKernel,
    ::testing::Values(KernelCase{"Mode1Six", 1, 100, 6, 48000.0f, -1, -1},
                      KernelCase{"Mode0Six", 0, 100, 6, 48000.0f, -1, -1},
                      KernelCase{"Mode1EightHalfEffect", 1, 50, 8, 48000.0f, -1, -1},
                      KernelCase{"Mode0Four", 0, 100, 4, 48000.0f, -1, -1},
                      KernelCase{"Mode1Six44k1", 1, 75, 6, 44100.0f, -1, -1},
                      KernelCase{"RearFromDelayedInput", 1, 100, 6, 48000.0f, 0, -1},
                      KernelCase{"NoDispersion", 0, 100, 8, 48000.0f, -1, 0},
                      KernelCase{"Mode1Six192k", 1, 100, 6, 192000.0f, -1, -1}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- kernel edge cases ---------------------------------------------------------------------------

TEST(UpmixKernelEdges, EffectZeroPassesTheFrontsThroughTheAllPassChainOnly) {
  // Effect 0 designs front gains of 1, zero gains elsewhere, zero width and zero extraction depth.
  // The fronts are then the band sum, i.e. the all-pass chain, delayed by the lookahead D.
  auto u = Make(kFs, 6, 1, 0);
  const auto x = StereoNoise(6000, 21, 0.5);
  const auto out = RunKernel(*u, x, 6);
  const int D = Rec(*u).lookahead;
  const auto apL = AllPassChain(Rec(*u), kelto::test::channelOf(x, 2, 0));
  const auto apR = AllPassChain(Rec(*u), kelto::test::channelOf(x, 2, 1));
  double worst = 0.0;
  for (std::size_t f = 0; f < 6000; ++f) {
    // Before frame D the lookahead delays still output zeros.
    const double eL = f >= static_cast<std::size_t>(D) ? apL[f - static_cast<std::size_t>(D)] : 0.0;
    const double eR = f >= static_cast<std::size_t>(D) ? apR[f - static_cast<std::size_t>(D)] : 0.0;
    worst = std::max({worst, std::fabs(static_cast<double>(out[6 * f]) - eL), std::fabs(static_cast<double>(out[6 * f + 1]) - eR)});
    for (int ch = 2; ch < 6; ++ch) ASSERT_EQ(out[6 * f + static_cast<std::size_t>(ch)], 0.0f) << f << " " << ch;
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(UpmixKernelEdges, AntiPhaseInputSendsNothingToTheCentreAndWidensTheFronts) {
  auto u = Make(kFs, 6, 1, 100);
  auto x = StereoNoise(6000, 5, 0.5);
  // Right is the exact negative of left, so every band's mid is 0 and no centre can form.
  for (std::size_t f = 0; f < 6000; ++f) x[2 * f + 1] = -x[2 * f];
  const auto out = RunKernel(*u, x, 6);
  const int D = Rec(*u).lookahead;
  const auto ap = AllPassChain(Rec(*u), kelto::test::channelOf(x, 2, 0));
  // Fronts carry the side signal of every band, times the gain and (1 + 2 x width).
  const double scale = 1.189 * (1.0 + 2.0 * 0.3);
  double worst = 0.0;
  // The loop starts at D, the first frame with delayed all-pass output.
  for (std::size_t f = static_cast<std::size_t>(D); f < 6000; ++f) {
    ASSERT_EQ(out[6 * f + 2], 0.0f);
    ASSERT_EQ(out[6 * f + 1], -out[6 * f]);
    worst = std::max(worst, std::fabs(static_cast<double>(out[6 * f]) - scale * ap[f - static_cast<std::size_t>(D)]));
  }
  EXPECT_LT(worst, 2e-5);
}

TEST(UpmixKernelEdges, MonoInputExtractsMoreCentreAsTheLevelRises) {
  auto centreToFront = [](double amplitude) {
    auto u = Make(kFs, 6, 1, 100);
    // In mono the side is 0, so the extraction depends only on the mid envelope against the floor.
    const auto s = kelto::test::sine(24000, 1000.0, kFs, amplitude);
    const auto out = RunKernel(*u, kelto::test::interleave({s, s}), 6);
    for (std::size_t f = 0; f < 24000; ++f) {
      // Identical channels must give bit-identical fronts.
      EXPECT_EQ(out[6 * f], out[6 * f + 1]);
    }
    // Only the second half (frames 12000 on) is measured, after the followers have settled.
    const std::span<const float> tail(out.data() + 6 * 12000, 6 * 12000);
    return kelto::test::rms(kelto::test::channelOf(tail, 6, 2)) / kelto::test::rms(kelto::test::channelOf(tail, 6, 0));
  };
  // Below the floor T (-45 dB re 0.5) the centre gain stays near 1; far above it
  // falls towards a_s^2, moving most of the mid band to the centre.
  EXPECT_LT(centreToFront(1e-4), 0.2);
  EXPECT_GT(centreToFront(0.5), 5.0);
}

TEST(UpmixKernelEdges, PassThroughOfWiderInputFrames) {
  // Expected values come from a twin upmixer fed the same stereo pair with
  // inChannels 2 (pass-through changes no state).
  struct Case {
    const char* name;
    int layout;
    int inChannels;
    bool inPlace;
  };
  const Case cases[] = {{"8from6OutOfPlace", 8, 6, false}, {"8from6InPlace", 8, 6, true},
                        {"8from4OutOfPlace", 8, 4, false}, {"8from4InPlace", 8, 4, true},
                        {"6from4OutOfPlace", 6, 4, false}, {"6from4InPlace", 6, 4, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto u = Make(kFs, k.layout, 1, 50);
    auto twin = Make(kFs, k.layout, 1, 50);
    // 0.0625 at effect 50, the same value as the LFE gain.
    const double kPass = Rec(*u).passThroughGain;
    ASSERT_NEAR(kPass, 0.0625, 1e-12);
    const auto noise = kelto::test::whiteNoise(static_cast<std::size_t>(8 * 3000), 9, 0.5);
    for (std::size_t f = 0; f < 3000; ++f) {
      float in[8], out[8], up[8];
      std::memcpy(in, &noise[8 * f], sizeof(in));
      // 99 marks any slot the kernel leaves unwritten.
      std::fill(std::begin(out), std::end(out), 99.0f);
      float twinIn[8] = {in[0], in[1], 0, 0, 0, 0, 0, 0};
      twin->process(twinIn, up, 2);
      float* dst = k.inPlace ? in : out;
      float original[8];
      std::memcpy(original, in, sizeof(original));
      u->process(in, dst, k.inChannels);
      // In place or not, the pass-through reads the frame as it came: the
      // upmix writing over a quad frame's rear pair must not lose it.
      const float* src = original;
      float expected[8];
      std::memcpy(expected, up, sizeof(expected));
      auto pass = [kPass](float v) { return static_cast<float>(static_cast<double>(v) * kPass); };
      // With six input channels into eight slots, the first six pass unchanged and slots 6 and 7
      // get the scaled slots 4 and 5. Otherwise the upmix output has slots 4 and 5 replaced by the
      // scaled input pair, copied into 6 and 7 for eight slots.
      if (k.layout == 8 && k.inChannels == 6) {
        std::memcpy(expected, original, 6 * sizeof(float));
        expected[6] = pass(src[4]);
        expected[7] = pass(src[5]);
      } else {
        expected[4] = pass(src[4]);
        expected[5] = pass(src[5]);
        if (k.layout == 8) {
          expected[6] = expected[4];
          expected[7] = expected[5];
        }
      }
      for (int ch = 0; ch < k.layout; ++ch) ASSERT_EQ(dst[ch], expected[ch]) << "frame " << f << " slot " << ch;
    }
  }
}

TEST(UpmixKernelEdges, UnsupportedChannelCountsStayInsideTheFrame) {
  constexpr float kGuard = 123.0f;
  struct Case {
    int outputs;
    int storedCount;  // slots saved, faded and copied; the kernel writes no more
  };
  // Ten outputs are stored as eight; counts 2, 3, 5 and 7 are kept as given.
  for (const Case k : {Case{2, 2}, Case{3, 3}, Case{5, 5}, Case{7, 7}, Case{10, 8}}) {
    auto u = Make(kFs, k.outputs);
    EXPECT_EQ(u->OutputChannels(), k.storedCount);
    // The fade is forced to run so that PreProcess and PostProcess also touch every stored slot.
    u->SetXfadeMultiplier(u->Step());
    u->StartXfade();  // the fade writes every saved slot
    std::vector<float> in(12, 0.0f), out(12, kGuard);
    for (int f = 0; f < 200; ++f) {
      in[0] = 0.5f * std::sin(0.1f * static_cast<float>(f));
      in[1] = -in[0];
      u->PreProcess(in.data(), out.data());
      u->process(in.data(), out.data(), 2);
      u->PostProcess(in.data(), out.data());
      // Guard values beyond the stored count must survive every frame.
      for (int ch = k.storedCount; ch < 12; ++ch) ASSERT_EQ(out[static_cast<std::size_t>(ch)], kGuard) << k.outputs;
    }
    if (k.outputs < 4) {
      EXPECT_FLOAT_EQ(out[0], in[0]);  // no room for an upmix: the frame passes
    }
  }
}

// ---- in the effect-chain harness -----------------------------------------------------------------

void RunUpmix(CQuorBaseClass& module, uint32_t mode, float* in, float* out, uint32_t frames) {
  auto& u = static_cast<CQuorSurrSt&>(module);
  // The harness passes the mode, which KernelAt turns into a member-function pointer; frames are
  // OutputChannels slots wide.
  const CQuorSurrSt::Kernel kernel = u.KernelAt(mode);
  const std::size_t width = static_cast<std::size_t>(u.OutputChannels());
  for (uint32_t f = 0; f < frames; ++f) (u.*kernel)(in + f * width, out + f * width, 2);
}

// Stereo input in 6-slot frames, as the headphone path lays it out.
std::vector<float> SixSlot(const std::vector<float>& stereo) {
  // The buffer is three times the stereo size, so each frame gets six slots with the last four
  // zero.
  std::vector<float> v(stereo.size() * 3, 0.0f);
  for (std::size_t f = 0; f < stereo.size() / 2; ++f) {
    v[6 * f] = stereo[2 * f];
    v[6 * f + 1] = stereo[2 * f + 1];
  }
  return v;
}

class UpmixChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only Init is called, with no mode or effect set; StartsBypassedAndPassesTheFrame shows the
    // module begins bypassed.
    upmix->Init(kFs, 6, kInitFirst);
    chain.Register(*upmix, &RunUpmix);
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
  }

  void Activate(bool on) {
    // Bypass value 0 switches the upmix on and 1 switches it off. SwitchCoefs publishes the change
    // to the current record.
    upmix->SetByPassValue(on ? 0 : 1);
    upmix->SwitchCoefs();
  }

  std::vector<float> Run(const std::vector<float>& in, uint32_t block) {
    std::vector<float> out(in.size());
    const uint32_t frames = static_cast<uint32_t>(in.size() / 6);
    for (uint32_t f = 0; f < frames; f += block) {
      // The last block may be short: 4000 frames in blocks of 37 give 108 full blocks and one of
      // 4.
      const uint32_t n = std::min(block, frames - f);
      EXPECT_TRUE(chain.ProcessBlock(in.data() + 6 * f, out.data() + 6 * f, n));
    }
    return out;
  }

  std::unique_ptr<CQuorSurrSt> upmix = std::make_unique<CQuorSurrSt>();
  EffectChainHarness chain{6};
};

TEST_F(UpmixChain, StartsBypassedAndPassesTheFrame) {
  const auto in = SixSlot(StereoNoise(1000, 1, 0.5));
  EXPECT_EQ(Run(in, 64), in);
}

TEST_F(UpmixChain, OutputDoesNotDependOnBlockSize) {
  Activate(true);
  const auto in = SixSlot(StereoNoise(4000, 2, 0.5));
  const auto a = Run(in, 1);
  for (uint32_t block : {37u, 512u}) {
    // Reinit and re-enabled double buffering give each block size the same starting state as the
    // one-frame run, so outputs must match exactly.
    upmix->Init(kFs, 6, kInitReinit);
    chain.InitDoubleBufferForAllModules();
    chain.EnableDoubleBufferForAllModules();
    EXPECT_EQ(Run(in, block), a) << block;
  }
}

TEST_F(UpmixChain, CrossFadeCoversEveryOutputChannel) {
  upmix->SetXfade(1, false);
  // Make's default mode and effect are used, and the result must equal the fully faded fixture
  // output bit for bit.
  auto twin = Make(kFs, 6);  // the same kernel without any fade
  const auto stereo = StereoNoise(12000, 4, 0.5);
  const auto in = SixSlot(stereo);
  const auto processed = RunKernel(*twin, stereo, 6);

  // Fade in: starts at the dry frame, ends on the processed one, ~58 ms long.
  Activate(true);
  const auto out = Run(in, 256);
  std::size_t settled = 0;
  for (std::size_t f = 0; f < 12000 && settled == 0; ++f) {
    if (std::equal(out.begin() + static_cast<long>(6 * f), out.begin() + static_cast<long>(6 * f + 6),
                   processed.begin() + static_cast<long>(6 * f))) {
      settled = f;
    }
  }
  // 0.0576 s at 48 kHz is about 2765 frames, with a tolerance of ±96.
  EXPECT_NEAR(static_cast<double>(settled), 0.0576 * 48000.0, 0.002 * 48000.0);
  // Mid-fade every slot is blended with one gain g: the dry slots 2..5 are 0.
  for (std::size_t f = 2000; f < 2010; ++f) {
    const double dry = in[6 * f], wet = processed[6 * f];
    // g is solved from slot 0, where out = dry + g·(wet - dry). Slots 2 to 5 have dry 0, so they
    // must equal g·wet.
    const double g = (static_cast<double>(out[6 * f]) - dry) / (wet - dry);
    ASSERT_GT(g, 0.0);
    ASSERT_LT(g, 1.0);
    for (std::size_t ch = 2; ch < 6; ++ch) EXPECT_NEAR(out[6 * f + ch], g * static_cast<double>(processed[6 * f + ch]), 1e-4);
  }
  for (std::size_t i = 6 * settled; i < out.size(); ++i) ASSERT_EQ(out[i], processed[i]);

  // Fade out: the kernel keeps running until the output is dry, then the frame passes.
  Activate(false);
  const auto tail = SixSlot(StereoNoise(6000, 8, 0.5));
  const auto out2 = Run(tail, 256);
  // Right after bypassing, the rear-left slot still carries upmix, so the fade-out is running.
  EXPECT_NE(out2[6 * 10 + 4], 0.0f);
  // By 3000 frames the fade is over and the frame passes exactly.
  for (std::size_t i = 6 * 3000; i < out2.size(); ++i) ASSERT_EQ(out2[i], tail[i]);
}

TEST_F(UpmixChain, AudioPathDoesNotAllocate) {
  Activate(true);
  const auto in = SixSlot(StereoNoise(2048, 6, 0.5));
  std::vector<float> out(in.size());
  // The warm-up block runs outside the guard, so one-time first-use work is not counted.
  chain.ProcessBlock(in.data(), out.data(), 512);  // warm-up
  std::size_t allocations = 0;
  {
    kelto::test::AllocationGuard guard;
    // Four blocks of 512 frames cover the whole 2048-frame input.
    for (int i = 0; i < 4; ++i) chain.ProcessBlock(in.data() + 6 * 512 * i, out.data() + 6 * 512 * i, 512);
    allocations = guard.count();
  }
  EXPECT_EQ(allocations, 0u);
}

TEST_F(UpmixChain, SettingsReachTheRunningAudioThread) {
  Activate(true);
  AudioThreadOptions options;
  options.framesPerBlock = 256;
  options.realTimePace = false;
  // The phase uses block·frames + f, so the sine runs continuously across blocks; only the left
  // slot carries signal.
  options.fill = [](void*, float* buf, uint32_t frames, uint64_t block) {
    for (uint32_t f = 0; f < frames; ++f) {
      buf[6 * f] = 0.3f * std::sin(0.05f * static_cast<float>(block * frames + f));
      buf[6 * f + 1] = 0.0f;
    }
  };
  ASSERT_TRUE(chain.StartAudioThread(options));
  while (chain.BlocksProcessed() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  upmix->SetUpmixEffectSurrSt(0);
  upmix->SwitchCoefs();
  EXPECT_EQ(upmix->CurrentCoefs<Coefs>()->centreGain, 0.0f);
  EXPECT_EQ(upmix->PrepareCoefs<Coefs>()->centreGain, 0.0f);  // copied back for the next setter
  upmix->SetUpmixModeSurrSt(0);
  upmix->SwitchCoefs();
  // The mode change after the effect change must be published too, bringing mode 0's dispersion
  // length.
  EXPECT_EQ(upmix->CurrentCoefs<Coefs>()->dispersionDelay, 133);
  chain.StopAudioThread();
}

}  // namespace
