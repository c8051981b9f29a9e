// Filter design primitives of the renderer against their analytic responses.
#include "AmbisonicsV2ParamIds.h"
#include "AmbisonicsV2.h"
#include "filter_response.h"
#include "renderer_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelto::test::renderer;

namespace {

// Every design in this file uses this rate. At fs/4 = 12 kHz, the warped tangent is exactly 1.
constexpr int kFs = 48000;

}  // namespace

TEST(RendererDesign, ButterworthAtQuarterRateIsThePrototype) {
  BIQUAD bq{};
  cBQCoefs<float> c{};
  // At fs/4, w = π/2 and tan(w/2) = 1, so the low pass reduces to simple values. b0 = 1/(2+√2) =
  // 0.292893, b1 = 2·b0, a1 = 0, and a2 = (2−√2)/(2+√2) = 0.171573. The float copy must equal the
  // double values rounded.
  CAmbisonicsV2::updateButterworth(false, &bq, &c, kFs / 4.0, kFs, true);
  EXPECT_NEAR(bq.b0, 0.292893, 1e-6);
  EXPECT_NEAR(bq.b1, 0.585786, 1e-6);
  EXPECT_NEAR(bq.b2, 0.292893, 1e-6);
  EXPECT_NEAR(bq.a1, 0.0, 1e-12);
  EXPECT_NEAR(bq.a2, 0.171573, 1e-6);
  EXPECT_NEAR(bq.w, M_PI / 2.0, 1e-12);
  EXPECT_FLOAT_EQ(c.b0, static_cast<float>(bq.b0));
  EXPECT_FLOAT_EQ(c.a2, static_cast<float>(bq.a2));

  // At and above fs/2 the design sits just below it, with its poles well
  // inside the unit circle.
  BIQUAD capped{}, above{};
  cBQCoefs<float> cc{}, ca{};
  // A corner at three times fs must give the same coefficients as one just under fs/2. Its poles
  // must stay inside radius 0.999.
  CAmbisonicsV2::updateButterworth(true, &capped, &cc, 0.49999999 * kFs, kFs, true);
  CAmbisonicsV2::updateButterworth(true, &above, &ca, 3.0 * kFs, kFs, true);
  EXPECT_EQ(above.b0, capped.b0);
  EXPECT_EQ(above.a1, capped.a1);
  EXPECT_TRUE(allFinite(ca));
  EXPECT_LT(poleRadius(ca), 0.999);

  // With the design disabled, both the double and the float outputs become identity, with b0 = 1
  // and a2 = 0.
  CAmbisonicsV2::updateButterworth(false, &bq, &c, 1000.0, kFs, false);
  EXPECT_TRUE(isPassThrough(c));
  EXPECT_EQ(bq.b0, 1.0);
  EXPECT_EQ(bq.a2, 0.0);
}

TEST(RendererDesign, ButterworthCornersAreMinusThreeDecibels) {
  for (bool highPass : {false, true}) {
    BIQUAD bq{};
    cBQCoefs<float> c{};
    CAmbisonicsV2::updateButterworth(highPass, &bq, &c, 1500.0, kFs, true);
    // Low and high pass must each be at -3.0103 dB at 1500 Hz and flat in their pass band, read at
    // 1 Hz or 23999 Hz.
    EXPECT_NEAR(magnitudeDb(c, 1500.0, kFs), -3.0103, 0.01) << highPass;
    EXPECT_NEAR(magnitudeDb(c, highPass ? 23999.0 : 1.0, kFs), 0.0, 0.01) << highPass;
  }
}

TEST(RendererDesign, FirstOrderButterworth) {
  cO1Coefs<float> c{};
  // At fs/4, t = 1, which gives b0 = b1 = 0.5 and a1 = 0, with a0 kept at 1.
  CAmbisonicsV2::updateButterworthFirstOrder(&c, kFs / 4.0, kFs, true);
  EXPECT_FLOAT_EQ(c.b0, 0.5f);
  EXPECT_FLOAT_EQ(c.b1, 0.5f);
  EXPECT_FLOAT_EQ(c.a0, 1.0f);
  EXPECT_NEAR(c.a1, 0.0f, 1e-7f);

  // b0 = t / (1 + t) with t = tan(w / 2).
  CAmbisonicsV2::updateButterworthFirstOrder(&c, 2000.0, kFs, true);
  const double t = std::tan(M_PI * 2000.0 / kFs);
  EXPECT_NEAR(c.b0, t / (1.0 + t), 1e-7);
  EXPECT_NEAR(c.a1, (t - 1.0) / (t + 1.0), 1e-7);

  // Disabled, the section is b0 = 1 with every other field 0, including a0.
  CAmbisonicsV2::updateButterworthFirstOrder(&c, 2000.0, kFs, false);
  EXPECT_EQ(c.b0, 1.0f);
  EXPECT_EQ(c.b1, 0.0f);
  EXPECT_EQ(c.a0, 0.0f);
  EXPECT_EQ(c.a1, 0.0f);
}

TEST(RendererDesign, FirstOrderShelvesReachTheirGains) {
  struct Case {
    int mode, type;
    double gDb;
  };
  // Type 0 puts the gain at DC and type 1 at fs/2, with the other end at 0 dB. Both modes must hit
  // this to 1e-9 dB for boosts and cuts up to ±20 dB. The second-order terms must stay zero.
  const Case cases[] = {{0, 0, 6.0}, {0, 1, 6.0}, {1, 0, -9.0}, {1, 1, 4.5}, {1, 0, 20.0}, {1, 1, -20.0}};
  for (const Case& k : cases) {
    BIQUAD bq{};
    CAmbisonicsV2::Shelv(k.mode, k.type, 1000.0, k.gDb, &bq, kFs);
    const double dc = magnitudeDb(bq, 0.0, kFs);
    const double nyq = magnitudeDb(bq, kFs / 2.0, kFs);
    EXPECT_NEAR(k.type == 0 ? dc : nyq, k.gDb, 1e-9) << k.mode << "/" << k.type << "/" << k.gDb;
    EXPECT_NEAR(k.type == 0 ? nyq : dc, 0.0, 1e-9) << k.mode << "/" << k.type << "/" << k.gDb;
    EXPECT_EQ(bq.b2, 0.0);
    EXPECT_EQ(bq.a2, 0.0);
  }
  BIQUAD flat{};
  // A mapped shelf of 0 dB must be an exact identity.
  CAmbisonicsV2::Shelv(1, 0, 1000.0, 0.0, &flat, kFs);
  EXPECT_EQ(flat.b0, 1.0);
  EXPECT_EQ(flat.b1, 0.0);
  EXPECT_EQ(flat.a1, 0.0);
}

TEST(RendererDesign, MappedShelfAtTwentyDecibelsIsThePrototypeAndAtMinusTwentyItsInverse) {
  BIQUAD proto{}, mapped{}, inverse{};
  CAmbisonicsV2::Shelv(0, 0, 700.0, 20.0, &proto, kFs);
  // The mapped mode at +20 dB equals the prototype. At −20 dB it is the prototype's inverse:
  // numerator and denominator swap and are rescaled, so b0 = 1/proto.b0.
  CAmbisonicsV2::Shelv(1, 0, 700.0, 20.0, &mapped, kFs);
  EXPECT_NEAR(mapped.b0, proto.b0, 1e-12);
  EXPECT_NEAR(mapped.b1, proto.b1, 1e-12);
  EXPECT_NEAR(mapped.a1, proto.a1, 1e-12);

  CAmbisonicsV2::Shelv(1, 0, 700.0, -20.0, &inverse, kFs);
  EXPECT_NEAR(inverse.b0, 1.0 / proto.b0, 1e-12);
  EXPECT_NEAR(inverse.b1, proto.a1 / proto.b0, 1e-12);
  EXPECT_NEAR(inverse.a1, proto.b1 / proto.b0, 1e-12);
}

TEST(RendererDesign, ShelfPairWithOneShelfOffIsTheOtherShelf) {
  BIQUAD pair{}, single{};
  cBQCoefs<float> c{};
  // With the low shelf flag off, the pair equals the single first-order high shelf from Shelv(1,
  // 1), and its second-order terms are zero.
  CAmbisonicsV2::updateShelvesSecondOrder(&pair, &c, 200.0, -4.0, 6000.0, 3.0, kFs, false, true);
  CAmbisonicsV2::Shelv(1, 1, 6000.0, 3.0, &single, kFs);
  EXPECT_NEAR(pair.b0, single.b0, 1e-15);
  EXPECT_NEAR(pair.b1, single.b1, 1e-15);
  EXPECT_EQ(pair.b2, 0.0);
  EXPECT_NEAR(pair.a1, single.a1, 1e-15);
  EXPECT_EQ(pair.a2, 0.0);

  // Both on: the low gain at DC, the high gain at fs/2.
  CAmbisonicsV2::updateShelvesSecondOrder(&pair, &c, 200.0, -4.0, 6000.0, 3.0, kFs, true, true);
  EXPECT_NEAR(magnitudeDb(c, 0.0, kFs), -4.0, 1e-4);
  EXPECT_NEAR(magnitudeDb(c, kFs / 2.0, kFs), 3.0, 1e-4);

  CAmbisonicsV2::updateShelvesSecondOrder(&pair, &c, 200.0, -4.0, 6000.0, 3.0, kFs, false, false);
  EXPECT_TRUE(isPassThrough(c));
}

TEST(RendererDesign, SecondOrderShelves) {
  for (bool high : {false, true}) {
    BIQUAD bq{};
    // Type 1 boosts at fs/2 and type 0 at DC, exactly, with the other end flat. The float section
    // from updateEMOShelf matches to 1e-4 dB. A gain of 0 dB or a disabled flag gives
    // pass-through.
    CAmbisonicsV2::AnalogShelv(high ? 1 : 0, 800.0, 6.0, 0.707, &bq, kFs);
    const double boosted = high ? magnitudeDb(bq, kFs / 2.0, kFs) : magnitudeDb(bq, 0.0, kFs);
    const double flat = high ? magnitudeDb(bq, 0.0, kFs) : magnitudeDb(bq, kFs / 2.0, kFs);
    EXPECT_NEAR(boosted, 6.0, 1e-9) << high;
    EXPECT_NEAR(flat, 0.0, 1e-9) << high;

    cBQCoefs<float> c{};
    CAmbisonicsV2::updateEMOShelf(high, &bq, &c, 800.0, 6.0, 0.707, kFs, true);
    EXPECT_NEAR(high ? magnitudeDb(c, kFs / 2.0, kFs) : magnitudeDb(c, 0.0, kFs), 6.0, 1e-4) << high;
    CAmbisonicsV2::updateEMOShelf(high, &bq, &c, 800.0, 0.0, 0.707, kFs, true);
    EXPECT_TRUE(isPassThrough(c));
    CAmbisonicsV2::updateEMOShelf(high, &bq, &c, 800.0, 6.0, 0.707, kFs, false);
    EXPECT_TRUE(isPassThrough(c));
  }
}

TEST(RendererDesign, PeakingSectionHasItsGainAtTheCentre) {
  struct Case {
    double f, gDb, Q;
    int cutMode;
  };
  // Cut mode 0 and cut mode 1 both reach −6 dB at the centre and stay flat at DC. The later check
  // proves they still differ in a2.
  const Case cases[] = {{1000.0, 6.0, 1.0, 0}, {1000.0, -6.0, 1.0, 1}, {1000.0, -6.0, 1.0, 0}, {8000.0, 9.0, 2.0, 1}};
  for (const Case& k : cases) {
    BIQUAD bq{};
    CAmbisonicsV2::AnalogBell(k.f, k.gDb, k.Q, k.cutMode, &bq, kFs);
    EXPECT_NEAR(magnitudeDb(bq, k.f, kFs), k.gDb, 0.05) << k.f << "/" << k.gDb << "/" << k.cutMode;
    EXPECT_NEAR(magnitudeDb(bq, 0.0, kFs), 0.0, 1e-6);
  }
  // A cut designed with the boost's band-edge formula differs from the mirrored one.
  BIQUAD mirrored{}, plain{};
  CAmbisonicsV2::AnalogBell(1000.0, -6.0, 1.0, 1, &mirrored, kFs);
  CAmbisonicsV2::AnalogBell(1000.0, -6.0, 1.0, 0, &plain, kFs);
  EXPECT_NE(mirrored.a2, plain.a2);

  BIQUAD small{};
  // The sentinel −1 in w shows that a 0.05 dB request leaves an identity section and skips writing
  // w.
  small.w = -1.0;
  CAmbisonicsV2::AnalogBell(1000.0, 0.05, 1.0, 1, &small, kFs);
  EXPECT_EQ(small.b0, 1.0);
  EXPECT_EQ(small.a1, 0.0);
  EXPECT_EQ(small.w, -1.0);  // not written

  cBQCoefs<float> c{};
  // Filter type 0 is a bell read at its centre, and type 1 is a shelf read at DC. Type 2 leaves a
  // pass-through section.
  CAmbisonicsV2::updateEMOFilter(0, 0, &c, 1000.0, 6.0, 1.0, kFs, true);
  EXPECT_NEAR(magnitudeDb(c, 1000.0, kFs), 6.0, 0.05);
  CAmbisonicsV2::updateEMOFilter(1, 0, &c, 300.0, 6.0, 0.7, kFs, true);
  EXPECT_NEAR(magnitudeDb(c, 0.0, kFs), 6.0, 1e-4);
  CAmbisonicsV2::updateEMOFilter(2, 0, &c, 300.0, 6.0, 0.7, kFs, true);
  EXPECT_TRUE(isPassThrough(c));
}

TEST(RendererDesign, AnalogSectionsFromGains) {
  cBQCoefs<float> c{};
  // The section must be flat at DC and within 0.1 dB of 2.2 dB at its 1530 Hz centre.
  CAmbisonicsV2::updateBiquadFromSFilter(&c, 1530.0, 0.7, 0.0, 2.2, 0.0, kFs, 5000.0f, true);
  EXPECT_NEAR(magnitudeDb(c, 0.0, kFs), 0.0, 1e-4);
  EXPECT_NEAR(magnitudeDb(c, 1530.0, kFs), 2.2, 0.1);

  cBQCoefs<float> k1{};
  // A factor of 1 must reproduce updateBiquadFromSFilter exactly. A factor of 0 must give
  // pass-through.
  CAmbisonicsV2::updateBiquadWithFactor(&k1, 1530.0, 0.7, 0.0, 2.2, 0.0, kFs, 5000.0f, true, 1.0f);
  EXPECT_EQ(k1.b0, c.b0);
  EXPECT_EQ(k1.b1, c.b1);
  EXPECT_EQ(k1.a2, c.a2);
  cBQCoefs<float> k0{};
  CAmbisonicsV2::updateBiquadWithFactor(&k0, 1530.0, 0.7, 0.0, 2.2, 0.0, kFs, 5000.0f, true, 0.0f);
  EXPECT_TRUE(isPassThrough(k0));

  // Symmetric form: gLow at DC, gHigh towards fs/2, all times outGain.
  CAmbisonicsV2::updateBiquadAnalogGainsDynamicWarp(&c, 600.0, 1.2, 2.0, 0.5, 1.5, 0.25, kFs, true);
  EXPECT_NEAR(std::abs(responseAt(c, 0.0, kFs)), 0.5, 1e-4);
  EXPECT_NEAR(std::abs(responseAt(c, 600.0, kFs)), 0.125, 0.01);

  double num[3], den[3];
  // Each numerator-over-denominator ratio returns one gain. Index 2 is the s⁰ term, index 0 the s²
  // term and index 1 the s term.
  CAmbisonicsV2::GetSFilterSymmetric(1000.0, 0.8, 4.0, 9.0, 16.0, num, den);
  EXPECT_NEAR(num[2] / den[2], 4.0, 1e-12);   // DC
  EXPECT_NEAR(num[0] / den[0], 16.0, 1e-12);  // high frequencies
  EXPECT_NEAR(num[1] / den[1], 9.0, 1e-12);   // s term
}

TEST(RendererDesign, DegenerateDesignsPassThrough) {
  cBQCoefs<float> c{};
  // A Q of 0, a corner of 0 and a rate of 0 must each still leave finite coefficients.
  CAmbisonicsV2::updateBiquadFromSFilter(&c, 1000.0, 0.0, 0.0, 3.0, 0.0, kFs, 5000.0f, true);
  EXPECT_TRUE(allFinite(c));
  CAmbisonicsV2::updateBiquadAnalogGainsDynamicWarp(&c, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, kFs, true);
  EXPECT_TRUE(allFinite(c));
  BIQUAD bq{};
  CAmbisonicsV2::updateEMOShelf(true, &bq, &c, 0.0, 6.0, 0.0, kFs, true);
  EXPECT_TRUE(allFinite(c));
  CAmbisonicsV2::updateButterworth(false, &bq, &c, 1000.0, 0, true);
  EXPECT_TRUE(allFinite(c));
  CAmbisonicsV2::updateEMOFilter(0, 0, &c, 0.0, 6.0, 0.0, kFs, true);
  EXPECT_TRUE(allFinite(c));
}

TEST(RendererDesign, LevelNormalisationOfDirectLanesAtTheTargetIsFlat) {
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  // Parameters are written straight into m_fParams, and every lane in the prepare bank is made
  // type 0 with zero gain. Only the explicit updateGainNormalizationBiquad call then acts on them.
  r->m_fParams[AmbiParam::kWallFilterType] = 2.0f;
  r->m_fParams[AmbiParam::kNormaliseEnergy] = 1.0f;
  cCoefs<float>& bank = r->m_Coefs[r->m_nPrepareBank.load()];
  float* gains = r->m_pLaneGains + r->m_nPrepareBank.load() * kAmbiNumLanes;
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    bank.laneType[k] = 0;
    gains[k] = 0.0f;
  }
  // With only lane 0 at the norm target, both norms are 1 and the section is pass-through.
  gains[0] = r->m_fNormTarget;
  cBQCoefs<float> c{};
  r->updateGainNormalizationBiquad(&c, kFs);
  EXPECT_FLOAT_EQ(r->m_fLowShelfNorm, 1.0f);
  EXPECT_FLOAT_EQ(r->m_fHighShelfNorm, 1.0f);
  EXPECT_TRUE(isPassThrough(c));

  // Reflections lose energy in the shelves; the norms make it up.
  bank.laneType[1] = 2;
  gains[1] = r->m_fNormTarget;
  r->updateGainNormalizationBiquad(&c, kFs);
  EXPECT_GT(r->m_fLowShelfNorm, 0.0f);
  EXPECT_LT(r->m_fLowShelfNorm, 1.0f);
  EXPECT_TRUE(allFinite(c));

  // Wall type 1 again gives a pass-through section.
  r->m_fParams[AmbiParam::kWallFilterType] = 1.0f;
  r->updateGainNormalizationBiquad(&c, kFs);
  EXPECT_TRUE(isPassThrough(c));
}
