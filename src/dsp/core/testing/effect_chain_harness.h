// A small stand-in for the effect chain, for module tests: it runs registered
// modules the way the chain does (running flag raised and every module switched
// at block start, PreProcess / kernel or processByPass / PostProcess per frame or
// per block, running flag cleared at block end, hold flag around a preset), either
// block by block on the caller's thread or on a simulated audio thread.
//
// Thread contract
//   Set-up (no audio thread running): Register, Prepare, InitDoubleBufferForAllModules,
//     EnableDoubleBufferForAllModules, StartAudioThread, StopAudioThread.
//   Audio side: ProcessBlock, from one thread at a time (the simulated audio thread
//     while it runs). It never allocates, locks or sleeps.
//   Control side: module setters and SetBeforeAndAfterPreset, from one control thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "QuorBaseClass.h"

namespace kelto::dsp::testing {

// Runs the module's kernel-table entry `mode` over `frames` interleaved frames.
using KernelRunner = void (*)(CQuorBaseClass& module, uint32_t mode, float* in, float* out, uint32_t frames);

enum class KernelGrain {
  kPerFrame,  // the kernel is called per frame with frames = 1, framed by Pre/PostProcess
  kPerBlock,  // the kernel is called once per block; Pre/PostProcess see the block's first frame
};

// Fills the input of a block on the simulated audio thread (block counts from 0).
using BlockInputFill = void (*)(void* context, float* interleaved, uint32_t frames, uint64_t block);

struct AudioThreadOptions {
  uint32_t framesPerBlock = 64;
  double sampleRate = 48000.0;
  // Blocks start one block duration apart, as an audio device would ask for them.
  bool realTimePace = true;
  BlockInputFill fill = nullptr;
  void* fillContext = nullptr;
};

class EffectChainHarness {
 public:
  explicit EffectChainHarness(uint32_t channels = 2);
  ~EffectChainHarness();
  EffectChainHarness(const EffectChainHarness&) = delete;
  EffectChainHarness& operator=(const EffectChainHarness&) = delete;

  // Modules run in registration order, each one's output feeding the next.
  void Register(CQuorBaseClass& module, KernelRunner kernel, KernelGrain grain = KernelGrain::kPerFrame);
  // Sizes the work buffers; ProcessBlock takes at most maxFrames frames.
  void Prepare(uint32_t maxFrames);

  // Hands every module the chain's flags, clears them, then pends and awaits each module.
  void InitDoubleBufferForAllModules();
  void EnableDoubleBufferForAllModules();

  // One audio block: in and out hold frames x channels interleaved floats and may
  // be the same buffer. Returns false (and writes nothing) when frames exceeds
  // the prepared size.
  bool ProcessBlock(const float* in, float* out, uint32_t frames);

  // Begin: cross-fades off, hold flag set, so setters only collect their changes.
  // End: after 50 ms the hold flag is cleared and every module is handed over
  // with SwitchCoefs; each module's cross-fade switch returns to what it was.
  void SetBeforeAndAfterPreset(bool begin);
  bool IsHolding() const { return m_Hold.load(std::memory_order_acquire) != 0; }

  // The simulated audio thread (flush-to-zero set on it). False when already running.
  bool StartAudioThread(const AudioThreadOptions& options);
  void StopAudioThread();
  uint64_t BlocksProcessed() const { return m_blocks.load(std::memory_order_acquire); }

  const DoubleBufferFlag& RunningFlag() const { return m_Running; }
  const DoubleBufferFlag& HoldFlag() const { return m_Hold; }
  uint32_t Channels() const { return m_channels; }

 private:
  struct Entry {
    CQuorBaseClass* module;
    KernelRunner kernel;
    KernelGrain grain;
    int savedXfade;
  };

  void PreProcessDoubleBuffer();
  void PostProcessDoubleBuffer();
  void RunModule(const Entry& e, float* in, float* out, uint32_t frames);
  void AudioThreadMain(AudioThreadOptions options);

  uint32_t m_channels;
  std::vector<Entry> m_modules;
  std::vector<float> m_bufA;
  std::vector<float> m_bufB;
  std::vector<float> m_threadIn;
  std::vector<float> m_threadOut;
  DoubleBufferFlag m_Running{0};
  DoubleBufferFlag m_Hold{0};
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_blocks{0};
  std::thread m_audioThread;
};

}  // namespace kelto::dsp::testing
