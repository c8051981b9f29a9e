// A concrete effect object for the setter and dispatch tests: CMyFX with the
// host hooks stubbed out, initialised for a float stream, and the shared-memory
// segments it attaches removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "JkSharedMemory.h"
#include "MeterIPC.h"
#include "MyFX.h"
#include "NoiseRider.h"
#include "SharedAudioBuffer.h"
#include "algsys.h"

namespace kelto::test::chain {

class TestFX : public CMyFX {
 public:
  int CheckProcTime() override { return 0; }
  void StartMeasureSection(int) override {}
  void StopMeasureSection(int) override {}
  void SetModulesXFade(int) override {}
  void DoProcessEntry(float*, const float*, unsigned int*, unsigned int*) override {}
  void SetFadeFromProcessToMute() override {}
  void SetFadeFromMuteToProcess() override {}
  bool GetFadeOnSilentEnable() override { return false; }
  unsigned int GetNumInputChannels() override { return m_InputFormat.channels; }
  unsigned int GetNumOutputChannels() override { return m_OutputFormat.channels; }

  // Initialises for `channels` float channels in and 2 out at `rate`, headphone
  // stream type, chain type `chainType`.
  bool Start(unsigned int channels, unsigned int rate = 48000, int chainType = 3) {
    const ALGFX_AUDIO_FORMAT_tag in = Format(channels, rate);
    const ALGFX_AUDIO_FORMAT_tag out = Format(2, rate);
    return Initialize(&in, &out, 512, kInitFirst, 15, 0, chainType, -1);
  }

  static ALGFX_AUDIO_FORMAT_tag Format(unsigned int channels, unsigned int rate) {
    return ALGFX_AUDIO_FORMAT_tag{1, 0, channels, rate, 32, 4, 4 * channels};
  }
};

// Removes every named segment an initialised effect object attaches.
inline void RemoveEffectSegments() {
  char meter[32];
  CMeterIPC::FormatName(meter, kMeterBlockName, 0, 1);
  kelto::algsys::removeSharedMemory(meter);
  kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
  kelto::algsys::removeSharedMemory(kEchoRingName);
  kelto::algsys::removeSharedMemory(kNoiseRiderSharedDataName);
  kelto::algsys::removeSharedMemory("HalfDuplexSharedData");
}

}  // namespace kelto::test::chain
