// Runs the renderer's effect-chain adapter block by block the way the effect
// chain runs its block-wide modules: running flag up, the module switched,
// PreProcess, the current kernel (or processByPass once bypassed and no
// cross-fade runs), PostProcess, running flag down. Setters hand over with the
// base class's SwitchCoefs, so the bypass cross-fade starts as in the chain.
#pragma once

#include "QuorAmbisonicsV2.h"

#include "MeterIPC.h"
#include "algsys.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelto::test::renderer {

// These tests run the adapter as the effect chain does in the service: its
// head-pose block is the platform layer's named segment.
inline const bool kHostPlatformInstalled = kelto::algsys::installDspPlatform();

class AdapterChain {
 public:
  AdapterChain(CQuorAmbisnoicsV2& module, float fs, int numIn, int numOut, int frames)
      : m_module(module), m_numIn(numIn), m_numOut(numOut) {
    m_module.Init(fs, numIn, numOut, kInitFirst);
    m_module.SetNumSamplesPerBuffer(frames);
    m_module.SetDoubleBufferFlags(&m_running, &m_hold);
    m_module.PendAndAwaitSwitch();
    m_module.EnableDoubleBuffer();
    m_module.SetXfade(1, false);
    // Activation: the stored calibration first, then out of bypass.
    m_module.CalibSensorFromSharedMemory();
    SetBypass(0);
  }

  void SetBypass(int bypass) {
    m_module.SetByPassValue(bypass);
    m_module.SwitchCoefs();
  }

  void Block(float* in, float* out) {
    m_running.store(1);
    m_module.CallSwitchOperation();
    m_module.PreProcess(in, out);
    if ((m_module.CurrentBypass() == 0 && !m_module.IsForcedBypass()) || m_module.IsXfadeActive()) {
      m_module.RunKernel(m_module.CurrentMode(), in, out);
    } else {
      m_module.processByPass(in, out);
    }
    m_module.PostProcess(in, out);
    m_running.store(0);
  }

  int Inputs() const { return m_numIn; }
  int Outputs() const { return m_numOut; }

 private:
  CQuorAmbisnoicsV2& m_module;
  int m_numIn;
  int m_numOut;
  DoubleBufferFlag m_running{0};
  DoubleBufferFlag m_hold{0};
};

// The meter block name of the effect chain.
inline std::string MeterBlockName() {
  char name[32];
  CMeterIPC::FormatName(name, kMeterBlockName, 0, 1);
  return name;
}

// Removes the shared-memory segments a test may have created.
class SharedMemoryCleanup : public ::testing::Test {
 protected:
  void TearDown() override {
    kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
    kelto::algsys::removeSharedMemory(MeterBlockName().c_str());
  }
};

}  // namespace kelto::test::renderer
