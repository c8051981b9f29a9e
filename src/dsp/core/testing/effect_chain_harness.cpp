/*
 * Drives registered modules through the chain's block cycle. ProcessBlock raises the running flag
 * and switches every module, copies the input into one of two work buffers, runs the modules in
 * turn with the buffers swapped after each, then copies the last output out and clears the flag.
 * Set-up hands each module the harness's running and hold flags. SetBeforeAndAfterPreset toggles
 * the hold flag from the control side, and the simulated audio thread calls ProcessBlock on its
 * own buffers until StopAudioThread sets the stop flag.
 */
#include "effect_chain_harness.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform.h"
#include "realtime.h"

namespace kelto::dsp::testing {

// At least two channels are kept, so every frame has the stereo pair processByPass reads. The
// buffers start sized for 1024 frames, so a harness that never calls Prepare takes blocks up to
// that size.
EffectChainHarness::EffectChainHarness(uint32_t channels) : m_channels(std::max<uint32_t>(channels, 2u)) {
  Prepare(1024);
}

EffectChainHarness::~EffectChainHarness() { StopAudioThread(); }

void EffectChainHarness::Register(CQuorBaseClass& module, KernelRunner kernel, KernelGrain grain) {
  m_modules.push_back(Entry{&module, kernel, grain, module.XfadeSwitch()});
}

void EffectChainHarness::Prepare(uint32_t maxFrames) {
  const std::size_t n = static_cast<std::size_t>(maxFrames) * m_channels;
  // assign reallocates and zero-fills, so this belongs to set-up; a smaller maxFrames also lowers
  // the limit ProcessBlock checks.
  m_bufA.assign(n, 0.0f);
  m_bufB.assign(n, 0.0f);
}

void EffectChainHarness::InitDoubleBufferForAllModules() {
  for (Entry& e : m_modules) e.module->SetDoubleBufferFlags(&m_Running, &m_Hold);
  m_Running.store(0, std::memory_order_seq_cst);
  m_Hold.store(0, std::memory_order_release);
  for (Entry& e : m_modules) e.module->PendAndAwaitSwitch();
}

void EffectChainHarness::EnableDoubleBufferForAllModules() {
  for (Entry& e : m_modules) e.module->EnableDoubleBuffer();
}

void EffectChainHarness::PreProcessDoubleBuffer() {
  // Raised before any pending index is read; see CQuorBaseClass.
  m_Running.store(1, std::memory_order_seq_cst);
  for (Entry& e : m_modules) e.module->CallSwitchOperation();
}

void EffectChainHarness::PostProcessDoubleBuffer() { m_Running.store(0, std::memory_order_seq_cst); }

namespace {

// The chain's module rule: the kernel while the module is active or a cross-fade
// runs, processByPass otherwise (always when its coefficients are missing).
bool RunsKernel(const CQuorBaseClass& m, bool usable) {
  return usable && ((m.CurrentBypass() == 0 && !m.IsForcedBypass()) || m.IsXfadeActive());
}

}  // namespace

void EffectChainHarness::RunModule(const Entry& e, float* in, float* out, uint32_t frames) {
  CQuorBaseClass& m = *e.module;
  const bool usable = m.IsUsable();
  const uint32_t ch = m_channels;
  const uint32_t mode = m.CurrentMode();
  // A per-block module runs its kernel once only when the rule holds at block start; otherwise,
  // and for every per-frame module, the loop below decides frame by frame.
  if (e.grain == KernelGrain::kPerBlock && RunsKernel(m, usable)) {
    m.PreProcess(in, out);
    e.kernel(m, mode, in, out, frames);
    m.PostProcess(in, out);
    return;
  }
  // Per frame: a cross-fade that ends inside the block hands over to
  // processByPass at the next frame.
  for (uint32_t f = 0; f < frames; ++f) {
    // Frames are interleaved: with 2 channels, frame 3 starts at float 6.
    float* fin = in + f * ch;
    float* fout = out + f * ch;
    m.PreProcess(fin, fout);
    // The rule is asked again each frame, so once IsXfadeActive turns false mid-block the
    // remaining frames take the bypass path.
    if (e.grain == KernelGrain::kPerFrame && RunsKernel(m, usable)) {
      e.kernel(m, mode, fin, fout, 1);
    } else {
      // processByPass handles a stereo frame; further channels pass unchanged.
      std::memcpy(fout, fin, sizeof(float) * ch);
      m.processByPass(fin, fout);
    }
    m.PostProcess(fin, fout);
  }
}

bool EffectChainHarness::ProcessBlock(const float* in, float* out, uint32_t frames) {
  const std::size_t n = static_cast<std::size_t>(frames) * m_channels;
  // Checked before the running flag is raised, so a refused block leaves the flags, the modules
  // and out untouched.
  if (n > m_bufA.size()) return false;
  PreProcessDoubleBuffer();
  // Copying the input first lets in and out be the same buffer.
  std::memcpy(m_bufA.data(), in, sizeof(float) * n);
  float* src = m_bufA.data();
  float* dst = m_bufB.data();
  for (const Entry& e : m_modules) {
    RunModule(e, src, dst, frames);
    // After the swap, src holds the latest output. With two modules the data goes A to B, then B
    // to A, so it ends in A; with no modules, out receives a copy of in.
    std::swap(src, dst);
  }
  std::memcpy(out, src, sizeof(float) * n);
  PostProcessDoubleBuffer();
  m_blocks.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void EffectChainHarness::SetBeforeAndAfterPreset(bool begin) {
  DSP_DoTrace(__FILE__, __LINE__, 6, nullptr, "Smoothing SetBeforeAndAfterPreset(%d)", begin ? 1 : 0);
  if (begin) {
    // A second begin while holding returns here, so the saved switches are not overwritten by the
    // zeros set below.
    if (IsHolding()) return;
    DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "SetBeforeAndAfterPreset - preset configuration start");
    for (Entry& e : m_modules) {
      e.savedXfade = e.module->XfadeSwitch();
      e.module->SetXfade(0, true);
    }
    m_Hold.store(1, std::memory_order_release);
    return;
  }
  if (!IsHolding()) return;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "SetBeforeAndAfterPreset - preset configuration end");
  // Hold stays set for 50 ms. SwitchCoefs runs only after hold is cleared, since a switch made
  // while hold is set leaves the change in the prepare block.
  DSP_Sleep(50);
  m_Hold.store(0, std::memory_order_release);
  for (Entry& e : m_modules) e.module->SwitchCoefs();
  for (Entry& e : m_modules) e.module->SetXfade(e.savedXfade, true);
}

bool EffectChainHarness::StartAudioThread(const AudioThreadOptions& options) {
  if (m_audioThread.joinable()) return false;
  // Buffers only grow here; a larger prepared size is kept.
  if (static_cast<std::size_t>(options.framesPerBlock) * m_channels > m_bufA.size()) Prepare(options.framesPerBlock);
  const std::size_t n = static_cast<std::size_t>(options.framesPerBlock) * m_channels;
  m_threadIn.assign(n, 0.0f);
  m_threadOut.assign(n, 0.0f);
  m_stop.store(false, std::memory_order_release);
  m_audioThread = std::thread([this, options] { AudioThreadMain(options); });
  return true;
}

void EffectChainHarness::StopAudioThread() {
  if (!m_audioThread.joinable()) return;
  m_stop.store(true, std::memory_order_release);
  m_audioThread.join();
}

void EffectChainHarness::AudioThreadMain(AudioThreadOptions options) {
  // The denormal mode belongs to the calling thread, so it is set on the audio thread itself.
  kelto::rt::FlushDenormals();
  using Clock = std::chrono::steady_clock;
  // For example, 64 frames at 48000 Hz give a period of about 1.33 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(options.framesPerBlock) / options.sampleRate));
  auto next = Clock::now();
  uint64_t block = 0;
  while (!m_stop.load(std::memory_order_acquire)) {
    // Without fill, the input stays zero-filled, since ProcessBlock never writes its input.
    if (options.fill != nullptr) options.fill(options.fillContext, m_threadIn.data(), options.framesPerBlock, block);
    ProcessBlock(m_threadIn.data(), m_threadOut.data(), options.framesPerBlock);
    ++block;
    if (options.realTimePace) {
      // next advances from the first start time rather than from each block's end, so processing
      // time adds no drift. When the thread is behind, sleep_until returns at once and blocks run
      // back to back until it catches up.
      next += period;
      std::this_thread::sleep_until(next);
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace kelto::dsp::testing
