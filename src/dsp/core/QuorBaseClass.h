// CQuorBaseClass: the base of every signal-processing module of the DSP library.
//
// A module owns its coefficients twice: the *current* block, which the audio
// thread reads, and the *prepare* block, which parameter setters write. A setter
// hands a finished prepare block over without a lock: it marks the block
// pending, the audio thread makes it current at the start of its next block
// (SwitchCoefs_NoSync); meanwhile the setter polls every millisecond until the
// swap is done or no block is being processed. Processing mode and bypass value live per
// block, so a kernel change lands together with the coefficients that go with it.
//
// Thread contract
//   Audio thread: the switch operation (CallSwitchOperation / SwitchCoefs_NoSync),
//     kernels reading CurrentCoefs(), PreProcess, PostProcess, processByPass,
//     CurrentMode(), CurrentBypass(), IsForcedBypass(), IsXfadeActive(),
//     SetForcedBypass() (the host's load guard).
//   Control thread (one at a time per module): writes to PrepareCoefs(),
//     SetPrepareMode/SetPrepareBypass, PendCoefs, SwitchCoefs, SwitchCoefs_Bundle,
//     SetXfade, SetXfadeMultiplier.
//   Set-up only (no audio block running): CopyCoefsFromPrepareToCurrentBuffer
//     (it writes the current block), InitBaseClass, ResetBaseClass,
//     ReleaseBaseClass, Enable/DisbleDoubleBuffer, RegisterChildToFatherDoubleBuffer,
//     UnRegisterAllChildrenDoubleBuffer, SetDoubleBufferFlags, SetBundleEntry.
//
// Every index and flag the two threads share is a std::atomic. The setter's
// "pend, then look at the running flag" and the audio thread's "raise the running
// flag, then read the pending index" are a store-then-load on both sides; those
// accesses are sequentially consistent so that at least one side sees the other's
// store. All other hand-over accesses use acquire/release.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "algsys_types.h"

// The effect chain's running and hold flags (non-zero while an audio block runs /
// while a whole preset is being configured).
using DoubleBufferFlag = std::atomic<uint8_t>;

namespace kelto::dsp {

// Allocates one coefficient block; the result must be releasable with free().
using BlockAllocator = void* (*)(std::size_t bytes);

// Replaces the allocator of coefficient blocks (nullptr restores the default,
// 64-byte aligned) and returns the previous one. Lets tests provoke the
// allocation-failure path; set it only while no module is being initialised.
BlockAllocator SetCoefficientBlockAllocator(BlockAllocator allocator);

}  // namespace kelto::dsp

class CQuorBaseClass {
 public:
  static constexpr int kBundleSize = 40;
  // The cross-fade gain stays within [kXfadeGainMin, 1].
  static constexpr float kXfadeGainMin = 1e-5f;

  // The bypass value of both coefficient blocks (1 = bypassed). Read as int it is
  // the value the module is in: the current block's while a block is running,
  // else the prepare block's. Modules write value[PrepareIndex()].
  class CByPassValue {
   public:
    explicit CByPassValue(CQuorBaseClass* owner) : m_pOwner(owner) {}
    virtual ~CByPassValue() = default;
    CByPassValue(const CByPassValue&) = delete;
    CByPassValue& operator=(const CByPassValue&) = delete;

    operator int() const;  // NOLINT(google-explicit-constructor): used as a plain int by modules

    CQuorBaseClass* m_pOwner;
    int value[2] = {1, 1};
  };

  CQuorBaseClass();
  // Releases this module's own blocks and drops its chain link. Children are not
  // touched: a child is either a member of the derived module (already destroyed
  // when this runs) or an object that outlives its owner and keeps its blocks.
  virtual ~CQuorBaseClass();
  CQuorBaseClass(const CQuorBaseClass&) = delete;
  CQuorBaseClass& operator=(const CQuorBaseClass&) = delete;

  // Copy the whole record, processing mode and bypass value to the other block,
  // then do the same along the chain.
  virtual void CopyCoefsFromPrepareToCurrentBuffer();
  virtual void CopyCoefsFromCurrentToPrepareBuffer();
  // Per frame, before the kernel: remembers out[0..1] as the frame seen and
  // in[0..1] as the dry frame.
  virtual void PreProcess(float* in, float* out);
  // Per frame, after the kernel: bypass cross-fade of one stereo frame while a fade runs.
  virtual void PostProcess(float* in, float* out);
  // The frame operation while bypassed: out[0..1] = in[0..1].
  virtual void processByPass(float* in, float* out);

  // ---- initialisation -------------------------------------------------------
  // type 0 (or a module never initialised): allocates both blocks of
  // coefficientBytes, zero-filled, and sets the cross-fade constants for the rate.
  // Non-zero type on an initialised module: only the block indices of the module
  // and its chain go back to 0.
  void InitBaseClass(int coefficientBytes, float sampleRate, mInitType type);
  void ResetBaseClass();
  void ReleaseBaseClass();

  // ---- hand-over --------------------------------------------------------------
  void PendCoefs();
  // The setter's hand-over; see the class comment.
  void SwitchCoefs();
  // The part of SwitchCoefs that pends, waits, switches and copies back, without
  // starting a cross-fade or looking at the hold flag; the effect chain uses it at set-up.
  void PendAndAwaitSwitch();
  void SwitchCoefs_NoSync();
  void SwitchCoefs_NoSync_Dummy();
  // Hands over every module of the bundle in one step (uses this object's flags).
  void SwitchCoefs_Bundle();
  // The module's switch operation (SwitchCoefs_NoSync once double buffering is on).
  void CallSwitchOperation();

  void EnableDoubleBuffer();
  void DisbleDoubleBuffer();
  bool IsDoubleBuffered() const;

  // ---- children, flags, bundle ------------------------------------------------
  void RegisterChildToFatherDoubleBuffer(CQuorBaseClass* child);
  void UnRegisterAllChildrenDoubleBuffer();
  CQuorBaseClass* NextInChain() const { return m_pNext; }
  // Points this module and every module along its chain at the owner's flags.
  void SetDoubleBufferFlags(const DoubleBufferFlag* running, const DoubleBufferFlag* hold);
  const DoubleBufferFlag* RunningFlag() const { return m_pRunning; }
  const DoubleBufferFlag* HoldFlag() const { return m_pHold; }
  // index 0..39; false when out of range.
  bool SetBundleEntry(int index, CQuorBaseClass* module);
  CQuorBaseClass* BundleEntry(int index) const;

  // ---- cross-fade ---------------------------------------------------------------
  void SetXfade(int enable, bool keepGain);
  int XfadeSwitch() const { return m_iXfadeSwitch.load(std::memory_order_acquire); }
  // A module sets Step() when fading towards bypass, InverseStep() when fading out of it.
  void SetXfadeMultiplier(float multiplier) { m_fXfadeMultiplier.store(multiplier, std::memory_order_release); }
  float XfadeMultiplier() const { return m_fXfadeMultiplier.load(std::memory_order_acquire); }
  float Step() const { return m_fStep; }
  float InverseStep() const { return m_fInvStep; }
  float XfadeGain() const { return m_fXfadeGain.load(std::memory_order_acquire); }
  bool IsXfadeActive() const { return m_uXfadeActive.load(std::memory_order_acquire) != 0; }
  // Starts a fade from the audio thread (the host's load guard).
  void StartXfade() { m_uXfadeActive.store(1, std::memory_order_release); }
  bool IsForcedBypass() const { return m_uForcedBypass.load(std::memory_order_acquire) != 0; }
  void SetForcedBypass(uint32_t on) { m_uForcedBypass.store(on, std::memory_order_release); }

  // ---- state ----------------------------------------------------------------------
  bool IsInitialized() const { return m_bInitialized != 0; }
  // False when a coefficient block of this module or of its chain could not be
  // allocated; the effect chain then runs processByPass only.
  bool IsUsable() const;
  int CoefficientSize() const { return m_iCoefSize; }
  float SampleRate() const { return m_fSampleRate; }
  uint32_t CurrentIndex() const { return m_uCurrent.load(std::memory_order_acquire); }
  uint32_t PrepareIndex() const { return m_uPrepare.load(std::memory_order_acquire); }
  uint32_t PendingIndex() const { return m_uPending.load(std::memory_order_acquire); }

  void* CurrentBlock() const { return m_pCoefs[CurrentIndex()]; }
  void* PrepareBlock() const { return m_pCoefs[PrepareIndex()]; }
  template <class T>
  T* CurrentCoefs() const {
    return static_cast<T*>(CurrentBlock());
  }
  template <class T>
  T* PrepareCoefs() const {
    return static_cast<T*>(PrepareBlock());
  }

  uint32_t CurrentMode() const { return m_uProcessingMode[CurrentIndex()]; }
  uint32_t PrepareMode() const { return m_uProcessingMode[PrepareIndex()]; }
  void SetPrepareMode(uint32_t mode) { m_uProcessingMode[PrepareIndex()] = mode; }
  int CurrentBypass() const { return m_ByPass.value[CurrentIndex()]; }
  // The effective bypass value (see CByPassValue).
  const CByPassValue& ByPass() const { return m_ByPass; }
  void SetPrepareBypass(int bypass) { m_ByPass.value[PrepareIndex()] = bypass; }

  CQuorBaseClass* Self() const { return m_pSelf; }

 protected:
  // Waits in 1 ms sleeps while a block runs and the switch has not happened.
  void AwaitSwitch() const;
  // True once this module and every child along its chain use their pending block.
  bool ChainSwitched() const;

  int m_iCoefSize = 0;
  void* m_pCoefs[2] = {nullptr, nullptr};
  uint8_t m_bInitialized = 0;
  std::atomic<uint32_t> m_uCurrent{0};
  std::atomic<uint32_t> m_uPrepare{0};
  std::atomic<uint32_t> m_uPending{0};
  CQuorBaseClass* m_pSelf;
  CQuorBaseClass* m_pNext = nullptr;
  const DoubleBufferFlag* m_pRunning = nullptr;
  const DoubleBufferFlag* m_pHold = nullptr;
  uint32_t m_uProcessingMode[2] = {0, 0};
  CQuorBaseClass* m_pBundle[kBundleSize] = {};
  // 0: SwitchCoefs_NoSync_Dummy, 1: SwitchCoefs_NoSync. An index rather than a
  // member-function pointer so the audio thread can read it as one atomic word.
  std::atomic<uint32_t> m_uSwitchOperation{0};
  float m_fFrameSeen[2] = {0.0f, 0.0f};
  float m_fDry[2] = {0.0f, 0.0f};
  float m_fSampleRate = 44100.0f;
  CByPassValue m_ByPass;
  std::atomic<int> m_iXfadeSwitch{0};
  std::atomic<float> m_fXfadeMultiplier{1.0f};
  float m_fInvStep = 1.0045454f;
  float m_fStep = 0.9954751f;
  float m_fSampleRateCopy = 44100.0f;
  std::atomic<float> m_fXfadeGain{kXfadeGainMin};
  std::atomic<uint32_t> m_uXfadeActive{0};
  std::atomic<uint32_t> m_uForcedBypass{0};

 private:
  bool IsRunning() const;
  bool IsHolding() const;
  void FreeOwnBlocks();
  void CopyBlock(uint32_t from, uint32_t to);
};
