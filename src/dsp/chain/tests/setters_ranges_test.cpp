// The catalogue's value ranges as the chain applies them: every parameter with
// a range in the catalogue, fed through the dispatcher a value below, inside and
// above it, is clamped or refused as its row says; and the catalogue's defaults
// are the ones the effect object answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "ParamRanges.h"
#include "setters_fixture.h"

namespace kelto::test::chain {
namespace {

using kelto::params::kParamRanges;
using kelto::params::Outside;
using kelto::params::ParamRange;

// How a parameter's applied value is read back, in the parameter's own unit.
struct Reader {
  // The closure the test calls after each SetParameter to compare the effect's answer with the
  // value sent.
  std::function<double(CMyFX&)> read;
  // The test floors its mid-range probe for such parameters so the value read back can equal the
  // value sent.
  bool whole = false;  // the parameter is truncated to a whole number on its way in
};

// Seeds a sentinel so that a getter which reports failure without writing gives a value that also
// fails the comparison.
double Got(CMyFX& fx, bool (CMyFX::*getter)(double*)) {
  double v = -12345.0;
  EXPECT_TRUE((fx.*getter)(&v));
  return v;
}

double GotBand(CMyFX& fx, bool (CMyFX::*getter)(double*, int), int band) {
  double v = -12345.0;
  EXPECT_TRUE((fx.*getter)(&v, band));
  return v;
}

// The scale converts the getter's value to the catalogue's unit: with scale 100, a getter
// answering 0.25 reads as 25.
Reader Getter(bool (CMyFX::*getter)(double*), double scale = 1.0) {
  return {[=](CMyFX& fx) { return scale * Got(fx, getter); }};
}

// Keys are catalogue ids. A ranged row whose id has no entry here is reported as a failure by the
// range test.
std::map<unsigned int, Reader> Readers() {
  std::map<unsigned int, Reader> r;
  // global and gain
  r[3] = Getter(&CMyFX::GetBalance);
  r[27] = Getter(&CMyFX::GetTrimOutput);
  r[32] = Getter(&CMyFX::GetInputGain);
  // The range factors have no getter and are read straight from the effect's members.
  r[33] = {[](CMyFX& fx) { return fx.m_RangeFactorVolume; }};
  r[34] = {[](CMyFX& fx) { return fx.m_RangeFactorBass; }};
  r[35] = {[](CMyFX& fx) { return fx.m_RangeFactorTreble; }};
  r[36] = {[](CMyFX& fx) { return fx.m_RangeFactor3D; }};
  r[140] = {[](CMyFX& fx) { return double(fx.m_ChainType.load()); }, true};
  r[175] = {[](CMyFX& fx) { return double(fx.m_ECMode.load()); }, true};
  // bass, main instance and the groups (intensity in per cent at range factor 1)
  r[4] = {[](CMyFX& fx) { return double(fx.m_QuorBass.GetIntensity()); }};
  r[935] = {[](CMyFX& fx) { return double(fx.m_CenterBass.GetIntensity()); }};
  r[944] = {[](CMyFX& fx) { return double(fx.m_LfeBass.GetIntensity()); }};
  r[950] = {[](CMyFX& fx) { return double(fx.m_RearBass.GetIntensity()); }};
  r[959] = {[](CMyFX& fx) { return double(fx.m_SidesBass.GetIntensity()); }};
  r[5] = {[](CMyFX& fx) { return double(fx.m_QuorBass.GetFrequency()); }};
  r[934] = {[](CMyFX& fx) { return double(fx.m_CenterBass.GetFrequency()); }};
  r[943] = {[](CMyFX& fx) { return double(fx.m_LfeBass.GetFrequency()); }};
  r[949] = {[](CMyFX& fx) { return double(fx.m_RearBass.GetFrequency()); }};
  r[958] = {[](CMyFX& fx) { return double(fx.m_SidesBass.GetFrequency()); }};
  r[157] = Getter(&CMyFX::GetQuorBassPreCoIntensity);
  r[158] = Getter(&CMyFX::GeQuorBassWideFcRatio);
  r[159] = Getter(&CMyFX::GetQuorBassWideIntensityRatio);
  r[160] = Getter(&CMyFX::GetQuorBassWideLowpassRatioA);
  r[161] = Getter(&CMyFX::GetQuorBassWideLowpassRatioB);
  r[162] = Getter(&CMyFX::GetQuorBassHighPassFreqRatio);
  r[163] = Getter(&CMyFX::GetQuorBassAmount);
  // treble: the effect any instance last accepted, and each instance's corner
  for (const unsigned int id : {7u, 938u, 953u, 962u}) r[id] = Getter(&CMyFX::GetQuorHfEffect, 100.0);
  r[8] = {[](CMyFX& fx) { return double(fx.m_QuorHf.CutoffHz()); }};
  r[937] = {[](CMyFX& fx) { return double(fx.m_CenterHf.CutoffHz()); }};
  r[952] = {[](CMyFX& fx) { return double(fx.m_RearHf.CutoffHz()); }};
  r[961] = {[](CMyFX& fx) { return double(fx.m_SidesHf.CutoffHz()); }};
  // 3D and centre
  r[10] = Getter(&CMyFX::GetQuor3DEffect, 100.0);
  r[12] = Getter(&CMyFX::GetQuor3DLowFrequency);
  r[151] = Getter(&CMyFX::GetCenterGain_Center);
  r[152] = Getter(&CMyFX::GetCenterGain_LeftRight);
  // volume stage
  r[14] = Getter(&CMyFX::GetiVolumeGain);
  r[15] = Getter(&CMyFX::GetiVolumeDynamic);
  r[16] = Getter(&CMyFX::GetiVolumeLowLevelGain);
  r[17] = Getter(&CMyFX::GetiVolumeGate);
  r[176] = Getter(&CMyFX::GetiVolumeTrimOutput);
  r[310] = Getter(&CMyFX::GetiVolumeLevelerMakeupGain);
  r[311] = Getter(&CMyFX::GetiVolumeLevelerThreshold);
  r[165] = Getter(&CMyFX::GetiVolumeCompressorRatio);
  r[166] = Getter(&CMyFX::GetiVolumeCompressorThreshold);
  r[167] = Getter(&CMyFX::GetiVolumeCompressorAttck);
  r[168] = Getter(&CMyFX::GetiVolumeCompressorRelease);
  r[169] = Getter(&CMyFX::GetiVolumeCompressorMakeup);
  // multiband fields of every band
  for (int band = 0; band < 8; ++band) {
    // Each band owns a block of 15 ids: band 2 starts at 211, so its frequency is 214, Q 215,
    // makeup 216, attack 221, release 222, ratio 223 and threshold 224.
    const unsigned int first = 181u + 15u * static_cast<unsigned int>(band);
    // Captures band by value, so every reader built in this pass queries its own band.
    auto field = [band](bool (CMyFX::*getter)(double*, int)) {
      return Reader{[=](CMyFX& fx) { return GotBand(fx, getter, band); }};
    };
    r[first + 3] = field(&CMyFX::GetMultibandFrequency);
    r[first + 4] = field(&CMyFX::GetMultibandQ);
    r[first + 5] = field(&CMyFX::GetMultibandCompressorMakeup);
    r[first + 10] = field(&CMyFX::GetMultibandCompressorAttck);
    r[first + 11] = field(&CMyFX::GetMultibandCompressorRelease);
    r[first + 12] = field(&CMyFX::GetMultibandCompressorRatio);
    r[first + 13] = field(&CMyFX::GetMultibandCompressorThreshold);
  }
  // upmixer and multichannel volume
  auto surr = [](CMyFX& fx) { return *fx.m_QuorVolSurr.PrepareCoefs<QuorVolSurrCoefs>(); };
  r[178] = {[](CMyFX& fx) { return double(fx.m_QuorSurr.UpmixMode()); }, true};
  r[179] = {[](CMyFX& fx) { return double(fx.m_QuorSurr.EffectAmount()); }, true};
  r[901] = {[=](CMyFX& fx) { return double(surr(fx).LinkMode); }, true};
  r[902] = {[=](CMyFX& fx) { return double(surr(fx).LevelerLink); }, true};
  r[903] = {[=](CMyFX& fx) { return double(surr(fx).WeightFront); }};
  r[904] = {[=](CMyFX& fx) { return double(surr(fx).WeightCenter); }};
  r[905] = {[=](CMyFX& fx) { return double(surr(fx).WeightLFE); }};
  r[906] = {[=](CMyFX& fx) { return double(surr(fx).WeightRearSide); }};
  // band types of every equaliser: bank 0 (left, right), bank 1 and the four groups
  struct Bank {
    // First catalogue id of the bank; band n is base + 10n.
    unsigned int base;
    // The equaliser member to read, or nullptr for one of the two m_Peq entries.
    CPeq CMyFX::*peq;
    int channel;
  };
  // Bases 40 and 340 both read m_Peq[0] through channels 0 and 1, and base 45 reads m_Peq[1]. The
  // group banks each have their own equaliser.
  for (const Bank& b : {Bank{40, nullptr, 0}, Bank{340, nullptr, 1}, Bank{45, nullptr, 0}, Bank{440, &CMyFX::m_CenterPeq, 0},
                        Bank{540, &CMyFX::m_LfePeq, 0}, Bank{640, &CMyFX::m_RearPeq, 0},
                        Bank{740, &CMyFX::m_SidesPeq, 0}}) {
    for (int band = 0; band < 10; ++band) {
      // Band 3 of the centre bank is id 440 + 30 = 470. Types are whole numbers, so these readers
      // set whole.
      r[b.base + 10u * static_cast<unsigned int>(band)] = {[b, band](CMyFX& fx) {
        const CPeq& peq = b.peq != nullptr ? fx.*b.peq : fx.m_Peq[b.base == 45 ? 1 : 0];
        return double(peq.GetType(band, b.channel));
      }, true};
    }
  }
  return r;
}

class RangesTest : public ::testing::Test {
 protected:
  // ASSERT failures here stop the test before any probe runs against a half-started effect.
  void SetUp() override {
    fx = std::make_unique<TestFX>();
    ASSERT_TRUE(fx->Start(2));
    // Right-channel band writes take effect only in the discrete mode.
    ASSERT_TRUE(fx->SetDiscreteEQMode(true));
  }
  void TearDown() override {
    fx.reset();
    RemoveEffectSegments();
  }
  std::unique_ptr<TestFX> fx;
};

// The tolerance is relative for large values and absolute below 1: a wanted 20000 allows 2, and a
// wanted 0.5 allows 1e-4.
void ExpectNear(double got, double want, const char* what, unsigned int id) {
  EXPECT_NEAR(got, want, 1e-4 * std::max(1.0, std::fabs(want))) << what << ", id " << id;
}

// Rows marked kNone are skipped. Every other row must have a reader, and the test checks the
// inside value, the value below the minimum and the value above the maximum.
TEST_F(RangesTest, ValuesOutsideARangeAreClampedOrRefusedAsTheCatalogueSays) {
  const std::map<unsigned int, Reader> readers = Readers();
  for (const ParamRange& row : kParamRanges) {
    if (row.outside == Outside::kNone) continue;
    const auto it = readers.find(row.id);
    if (it == readers.end()) {
      ADD_FAILURE() << "id " << row.id << " has a range but no reader here";
      continue;
    }
    const Reader& reader = it->second;
    // Every probe needs the top of the range; an ASSERT here ends the whole test at the first row
    // without one.
    ASSERT_TRUE(row.hasMax) << row.id;
    // A bound to start each probe from, away from the side probed.
    const double low = row.hasMin ? row.min : row.max - 1.0;
    double inside = 0.5 * (low + row.max);
    if (reader.whole) inside = std::floor(inside);
    CMyFX& f = *fx;

    ASSERT_TRUE(f.SetParameter(row.id, inside)) << row.id;
    ExpectNear(reader.read(f), inside, "inside", row.id);

    // Starting from the top makes the two outcomes differ. A clamping row reads the min after the
    // low write, while a refusing row keeps the max.
    if (row.hasMin) {
      ASSERT_TRUE(f.SetParameter(row.id, row.max));
      const double before = reader.read(f);
      ExpectNear(before, row.max, "at the top", row.id);
      // Out-of-range writes are expected to report success for both clamping and refusing rows;
      // only the value read back tells them apart.
      EXPECT_TRUE(f.SetParameter(row.id, row.min - 1.0));
      ExpectNear(reader.read(f), row.outside == Outside::kClamp ? row.min : before, "below", row.id);
    }

    // Starting from the low end keeps clamping (reads max) distinct from refusing (reads low) for
    // the write above the range.
    ASSERT_TRUE(f.SetParameter(row.id, low));
    const double before = reader.read(f);
    EXPECT_TRUE(f.SetParameter(row.id, row.max + 1.0));
    ExpectNear(reader.read(f), row.outside == Outside::kClamp ? row.max : before, "above", row.id);
  }
}

// Compares with exact equality, so the catalogue's defaults must match the effect's bit for bit.
// Rows without a default are skipped.
TEST_F(RangesTest, CatalogueDefaultsAreTheEffectObjectsDefaults) {
  for (const ParamRange& row : kParamRanges) {
    if (!row.hasDefault) continue;
    double value = -12345.0;
    EXPECT_TRUE(fx->GetDefaultParameter(row.id, value)) << row.id;
    EXPECT_EQ(value, row.defaultValue) << row.id;
  }
}

}  // namespace
}  // namespace kelto::test::chain
