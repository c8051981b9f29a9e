/*
 * Implements the noise-suppressor stage: the constructor makes both cKNS suppressors double-buffer
 * children and starts in pass-through, and Init resets the stage record and loads table row 0. The
 * control setters write the stage's prepare record and load the matching table row into both
 * suppressors through LoadRow. They then let SelectKernel set the prepare processing mode. On the
 * audio thread, Process dispatches through KernelFor on the current mode: the VOICE kernel runs
 * suppressor 0 on the stereo frame, and the MEDIA kernel runs the two suppressors on mid and side.
 */
#include "KNSOutput.h"

#include <algorithm>
#include <climits>

#include "platform.h"

namespace {

// The suppressor settings per row: rows 0 and 1 are intensities 0 and 1, rows 2
// and 3 the same in light mode. Entries marked "record" go straight into the
// suppressor's prepare record.
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_SCALE[4] = {0.0f, 0.0f, 0.69f, 0.0f};  // record
// LoadRow copies every PARAM_SCALED table, not only the one marked record, into each suppressor's
// prepare record; the tables from the threshold position onward go through the suppressor and band
// setters instead.
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_1K[4] = {2000.0f, 1003.0f, 2000.0f, 1003.0f};
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_SCALE[4] = {0.0f, 0.74f, 0.0f, 0.74f};
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_MIN[4] = {4.0f, 2.0f, 4.0f, 2.0f};
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_MAX[4] = {2000.0f, 2000.0f, 2000.0f, 2000.0f};
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_1K[4] = {19.0f, 50.0f, 19.0f, 50.0f};
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_MIN[4] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr float kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_MAX[4] = {195.0f, 100.0f, 101.0f, 100.0f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_ATK_1K[4] = {1.31f, 0.01f, 3.61f, 0.01f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_ATK_SCALE[4] = {0.0f, 0.83f, 0.0f, 0.83f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_ATK_MIN[4] = {1.01f, 0.61f, 0.61f, 0.61f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_ATK_MAX[4] = {2.11f, 19.91f, 19.91f, 19.91f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_RLS_1K[4] = {100.0f, 57.0f, 100.0f, 57.0f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_RLS_SCALE[4] = {0.03f, 0.72f, 0.0f, 0.72f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_RLS_MIN[4] = {1.0f, 1.0f, 72.0f, 1.0f};
constexpr float kfOutputDefaultPARAM_SCALED_EXP_RLS_MAX[4] = {100.0f, 50.0f, 100.0f, 50.0f};
constexpr float kfOutputDefaultPARAM_ADAPT_THR_POSITION[4] = {0.15f, 0.154f, 0.077f, 0.285f};
constexpr float kfOutputDefaultPARAM_MIN_ADAPT_REDUCTION[4] = {-0.2f, -6.0f, 0.0f, -6.0f};
constexpr float kfOutputDefaultPARAM_SMOOTHING[4] = {57.0f, 57.0f, 57.0f, 57.0f};
constexpr float kfOutputDefault_MinFc[4] = {83.0f, 83.0f, 83.0f, 90.0f};
constexpr float kfOutputDefault_MaxFc[4] = {12452.0f, 11542.0f, 10856.0f, 9218.0f};
// Expander depth in dB before ScaleMaxAtten, written to mExpanderDb of the first kShapedBands
// bands of each suppressor.
constexpr float kfOutputDefaultParamExpndrMaxAtten[4] = {-12.7f, -17.9f, -12.1f, -17.9f};
constexpr float kfOutputDefaultPARAM_OFFSET_HOLD_THR[4] = {0.0f, 6.0f, 5.6f, 6.0f};
// The band limiter flags are read only when LoadRow runs from Init; every later row load switches
// both limiters on (1.0).
constexpr int kfOutputDefault_HP[4] = {1, 1, 1, 1};
constexpr int kfOutputDefault_LP[4] = {1, 1, 1, 1};

constexpr int kRows = 4;
// Bands 0 to 5 of each suppressor get the row's expander depth and hold offset; any further bands
// keep theirs.
constexpr int kShapedBands = 6;

// Saturating conversion: NaN gives 0, values beyond the int range clamp to INT_MAX or INT_MIN, the
// rest truncate toward zero. For example, an active value of 0.5 becomes 0 and so counts as
// inactive.
int ToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// Intensity and light index the table: only 0 and 1 exist.
int ClampFlag(int v) { return std::clamp(v, 0, 1); }

double Wide(float v) { return static_cast<double>(v); }

}  // namespace

cKNSOutput::cKNSOutput()
    : mKernelTable{&cKNSOutput::ProcessQuorNR_MEDIA, &cKNSOutput::ProcessQuorNR_VOICE, &cKNSOutput::processByPass} {
  // Bypass until a parameter selects a kernel; the registrations make both suppressors' records
  // switch together with this stage's record.
  SetPrepareMode(kModeByPass);
  RegisterChildToFatherDoubleBuffer(&mKNS[0]);
  RegisterChildToFatherDoubleBuffer(&mKNS[1]);
}

cKNSOutput::~cKNSOutput() = default;

void cKNSOutput::Init(float fs, mInitType initType) {
  InitBaseClass(static_cast<int>(sizeof(KnsOutputCoefs)), fs, initType);
  mFs = fs;
  // Mode 0 (VOICE), light 0, intensity 0, which is the row loaded at the end of Init.
  if (auto* r = PrepareCoefs<KnsOutputCoefs>()) *r = KnsOutputCoefs{0, 0, 0};
  mNumChannels = 1;
  for (cKNS& k : mKNS) k.Init(fs, 1, initType);
  // The processing mode stays as it is: the stage passes audio until a
  // parameter selects a kernel.
  LoadRow(0, true);
}

int cKNSOutput::CurrentRow() const {
  const auto* r = PrepareCoefs<KnsOutputCoefs>();
  if (r == nullptr) return 0;
  // Row = intensity + 2 x light; for example, intensity 1 in light mode gives row 3.
  return ClampFlag(r->intensity) + 2 * ClampFlag(r->light);
}

void cKNSOutput::LoadRow(int row, bool fromInit) {
  const int r = std::clamp(row, 0, kRows - 1);
  for (cKNS& k : mKNS) {
    if (KnsCoefs* p = k.PrepareKnsCoefs()) {
      p->mAdaptThrAtkScale = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_SCALE[r]);
      p->mAdaptThrRlsScale = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_SCALE[r]);
      p->mAdaptThrAtk1k = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_1K[r]);
      p->mAdaptThrRls1k = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_1K[r]);
      p->mAdaptThrAtkMin = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_MIN[r]);
      p->mAdaptThrAtkMax = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_ATK_MAX[r]);
      p->mAdaptThrRlsMin = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_MIN[r]);
      p->mAdaptThrRlsMax = Wide(kfOutputDefaultPARAM_SCALED_ADAPT_THR_RLS_MAX[r]);
      p->mExpAtkScale = Wide(kfOutputDefaultPARAM_SCALED_EXP_ATK_SCALE[r]);
      p->mExpRlsScale = Wide(kfOutputDefaultPARAM_SCALED_EXP_RLS_SCALE[r]);
      p->mExpAtk1k = Wide(kfOutputDefaultPARAM_SCALED_EXP_ATK_1K[r]);
      p->mExpRls1k = Wide(kfOutputDefaultPARAM_SCALED_EXP_RLS_1K[r]);
      p->mExpAtkMin = Wide(kfOutputDefaultPARAM_SCALED_EXP_ATK_MIN[r]);
      p->mExpAtkMax = Wide(kfOutputDefaultPARAM_SCALED_EXP_ATK_MAX[r]);
      p->mExpRlsMin = Wide(kfOutputDefaultPARAM_SCALED_EXP_RLS_MIN[r]);
      p->mExpRlsMax = Wide(kfOutputDefaultPARAM_SCALED_EXP_RLS_MAX[r]);
    }
    k.SetAdaptThrPosition(kfOutputDefaultPARAM_ADAPT_THR_POSITION[r]);
    k.SetMinAdaptReduction(kfOutputDefaultPARAM_MIN_ADAPT_REDUCTION[r]);
    k.SetSmoothing(kfOutputDefaultPARAM_SMOOTHING[r]);
    k.SetParameter(cKNS::PARAM_MIN_FC, Wide(kfOutputDefault_MinFc[r]));
    k.SetParameter(cKNS::PARAM_MAX_FC, Wide(kfOutputDefault_MaxFc[r]));
    for (int b = 0; b < kShapedBands; ++b) {
      cKNSBand& band = k.Band(b);
      band.mExpanderDb = kfOutputDefaultParamExpndrMaxAtten[r];
      band.SetExpander();
      band.SetOffsetThrAboveNoise(kfOutputDefaultPARAM_OFFSET_HOLD_THR[r]);
    }
    // From Init the flags come from the row; otherwise both limiters are forced on.
    k.SetParameter(cKNS::PARAM_HP, fromInit ? kfOutputDefault_HP[r] : 1.0);
    k.SetParameter(cKNS::PARAM_LP, fromInit ? kfOutputDefault_LP[r] : 1.0);
    k.SetAdaptiveThrByScale();
    k.SetExpanderByScale();
    // Runs after every setter above, so it sees the row's finished values.
    k.UpdateSIMDCoefs();
  }
}

void cKNSOutput::SelectKernel(int bypassValue) {
  // Bypass keeps the record's mode and light untouched; only the processing mode changes.
  if (bypassValue == 1) {
    SetPrepareMode(kModeByPass);
    return;
  }
  const auto* r = PrepareCoefs<KnsOutputCoefs>();
  if (r == nullptr) return;
  // Light mode wins over the mode field: even with mode 1 it clears the bypass and runs VOICE with
  // suppressor 0 on two channels. Suppressor 1's channel count is left as it was.
  if (r->light == 1) {
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
    mNumChannels = 2;
    mKNS[0].SetNumChannels(2);
    SetPrepareMode(kModeVoice);
  } else if (r->mode == 1) {
    mNumChannels = 1;
    mKNS[0].SetNumChannels(1);
    mKNS[1].SetNumChannels(1);
    SetPrepareMode(kModeMedia);
  } else if (r->mode == 0) {
    mNumChannels = 2;
    mKNS[0].SetNumChannels(2);
    SetPrepareMode(kModeVoice);
  }
  // Any other mode keeps the kernel that runs.
}

bool cKNSOutput::SetParameter(unsigned id, double value) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "cKNSOutput: SetParameter id=%u value=%g", id, value);
  auto* r = PrepareCoefs<KnsOutputCoefs>();
  switch (id) {
    case PARAM_ACTIVE: {
      // An active value of 0 means bypass 1, and any other integer means active.
      const int bypass = ToInt(value) == 0 ? 1 : 0;
      SetPrepareBypass(bypass);
      SetXfadeMultiplier(bypass == 1 ? Step() : InverseStep());
      // The value just written, not the one the audio thread still runs with.
      SelectKernel(bypass);
      break;
    }
    case PARAM_MODE:
      if (r != nullptr) r->mode = ToInt(value);
      // Selection uses the bypass value the audio thread runs with, so while the stage is bypassed
      // a new mode only lands in the record until activation selects again.
      UpdateProcessFunc();
      break;
    case PARAM_INTENSITY:
      if (r != nullptr) {
        // Clamped to 0 or 1; for example, 5 loads the intensity-1 row.
        r->intensity = ClampFlag(ToInt(value));
        LoadRow(CurrentRow(), false);
      }
      break;
    default:
      break;
  }
  // The hand-over runs for every id, unknown ones included, whenever the record exists.
  if (r != nullptr) SwitchCoefs();
  return true;
}

void cKNSOutput::SetLightMode(int light) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "cKNSOutput: SetLightMode=%d", light);
  auto* r = PrepareCoefs<KnsOutputCoefs>();
  if (r == nullptr) return;
  r->light = ClampFlag(light);
  // Suppressor 0 learns the light flag before the kernel and row are chosen, so LoadRow writes
  // into its light-mode configuration.
  mKNS[0].SetLightMode(r->light);
  UpdateProcessFunc();
  LoadRow(CurrentRow(), false);
}

bool cKNSOutput::GetParameter(unsigned id, double& value) const {
  const auto* r = PrepareCoefs<KnsOutputCoefs>();
  switch (id) {
    case PARAM_ACTIVE:
      // Reports the current bypass, so right after SetByPassValue, and before the hand-over, it
      // still shows the old state.
      value = static_cast<int>(ByPass()) != 1 ? 1.0 : 0.0;
      break;
    case PARAM_MODE:
      if (r != nullptr) value = r->mode;
      break;
    case PARAM_INTENSITY:
      if (r != nullptr) value = r->intensity;
      break;
    default:
      break;
  }
  return true;
}

bool cKNSOutput::GetDefaultParameter(unsigned id, double& value) {
  // Defaults: inactive, VOICE, intensity 0; other ids leave value untouched.
  if (id == PARAM_ACTIVE || id == PARAM_MODE || id == PARAM_INTENSITY) value = 0.0;
  return true;
}

void cKNSOutput::SetByPassValue(int active) {
  const int bypass = active == 0 ? 1 : 0;
  SetPrepareBypass(bypass);
  SetXfadeMultiplier(bypass == 1 ? Step() : InverseStep());
  SelectKernel(bypass);
}

void cKNSOutput::SetIntensity(int intensity) {
  auto* r = PrepareCoefs<KnsOutputCoefs>();
  if (r == nullptr) return;
  r->intensity = ClampFlag(intensity);
  LoadRow(CurrentRow(), false);
}

void cKNSOutput::UpdateProcessFunc() { SelectKernel(static_cast<int>(ByPass())); }

// ---- audio thread ---------------------------------------------------------------------

cKNSOutput::Kernel cKNSOutput::KernelFor(uint32_t mode) const {
  // Mode values 3 and up fall back to pass-through instead of indexing past the table.
  return mode < 3 ? mKernelTable[mode] : &cKNSOutput::processByPass;
}

void cKNSOutput::processByPass(float* in, float* out) {
  out[0] = in[0];
  out[1] = in[1];
}

void cKNSOutput::ProcessQuorNR_VOICE(float* in, float* out) { mKNS[0].Process(in, out); }

void cKNSOutput::ProcessQuorNR_MEDIA(float* in, float* out) {
  // Both halves are formed before either runs: in and out may be one frame.
  float mid[2] = {(in[0] + in[1]) * 0.5f, 0.0f};
  float side[2] = {0.5f * (in[0] - in[1]), 0.0f};
  float midOut[2] = {mid[0], 0.0f};
  float sideOut[2] = {side[0], 0.0f};
  mKNS[0].Process(mid, midOut);
  mKNS[1].Process(side, sideOut);
  // Left is mid plus side and right is mid minus side, the inverse of the halved split above.
  out[0] = midOut[0] + sideOut[0];
  out[1] = midOut[0] - sideOut[0];
}
