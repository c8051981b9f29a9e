// A minimal host around CMyFX for the effect-object tests: it runs the headphone
// path as the real host does, keeps no budget, and removes every named object
// an effect creates (meter block, head-pose block, echo-cancel ring and marker,
// noise-rider and half-duplex records).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MyFX.h"
#include "algsys.h"
#include "testsupport.h"

namespace kelto::test::chain {

class TestHost : public CMyFX {
 public:
  int CheckProcTime() override { return m_ProcTimeAnswer; }
  void StartMeasureSection(int section) override { m_SectionsStarted |= 1u << section; }
  void StopMeasureSection(int) override {}
  void SetModulesXFade(int on) override {
    const bool keepGain = m_LockedForProcess != 0;
    CQuorBaseClass* modules[] = {&m_QuorBass, &m_QuorHf,      &m_Peq[0],     &m_Peq[1],   &m_ArbitraryEq,
                                 &m_MultiBand, &m_KNSOutput, &m_Ambisonics, &m_QuorSurr};
    for (CQuorBaseClass* m : modules) m->SetXfade(on, keepGain);
  }
  void DoProcessEntry(float* out, const float* in, unsigned int* inBytes, unsigned int* outBytes) override {
    (void)outBytes;
    DoProcessJk_SFX_Block(out, in, inBytes);
  }
  void SetFadeFromProcessToMute() override {}
  void SetFadeFromMuteToProcess() override {}
  bool GetFadeOnSilentEnable() override { return true; }
  unsigned int GetNumInputChannels() override { return m_InputFormat.channels; }
  unsigned int GetNumOutputChannels() override { return m_OutputFormat.channels; }

  int m_ProcTimeAnswer = 1;
  unsigned int m_SectionsStarted = 0;
};

inline ALGFX_AUDIO_FORMAT_tag FloatFormat(unsigned channels, unsigned rate = 48000) {
  return ALGFX_AUDIO_FORMAT_tag{1, 0, channels, rate, 32, 4, 4 * channels};
}

inline std::string MeterBlockName(const char* base = kMeterBlockName) {
  char name[32];
  CMeterIPC::FormatName(name, base, 0, 1);
  return name;
}

// Removes what effects of a test created, after they are gone.
inline void RemoveEffectObjects() {
  kelto::algsys::removeSharedMemory(MeterBlockName().c_str());
  kelto::algsys::removeSharedMemory(MeterBlockName("QuorAudioGFX").c_str());  // the other streams' block
  kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
  kelto::algsys::removeSharedMemory(kEchoRingName);
  kelto::algsys::removeSharedMemory(kEchoRingOfflineName);
  kelto::algsys::removeSharedMemory(kNoiseRiderSharedDataName);
  kelto::algsys::removeSharedMemory(kHalfDuplexSharedDataName);
  ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME);
}

// Creates, initialises and activates a headphone effect the way the DSP entry
// does for "APORenderC": chain type 3, renderer on, unmuted.
inline std::unique_ptr<TestHost> MakeHeadphoneEffect(unsigned inChannels, unsigned maxFrames = 512,
                                                     unsigned rate = 48000) {
  auto fx = std::make_unique<TestHost>();
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(inChannels, rate);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(2, rate);
  if (!fx->Initialize(&in, &out, maxFrames, kInitFirst, 15, 0, 3, -1)) return nullptr;
  fx->m_AmbisonicsOnValue = 1.0;
  fx->ActivateJK(true);
  fx->LockForProcess();
  fx->m_Unmuted.store(1);
  fx->PublishHeadphoneLevel();
  return fx;
}

// Runs one headphone block of `frames` frames.
inline void RunBlock(TestHost& fx, const float* in, float* out, unsigned frames) {
  unsigned int bytes = frames * fx.m_InputFormat.channels * 4u;
  fx.DoProcessJk_SFX_Block(out, in, &bytes);
}

class EffectTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveEffectObjects(); }
};

}  // namespace kelto::test::chain
