/*
 * Implements the double-buffered coefficient hand-over shared by every module. Each module owns
 * two zero-filled coefficient blocks, selected by the atomic current and prepare indices. A setter
 * writes the prepare block and PendCoefs records its index as pending along the m_pNext chain. The
 * switch operation makes the pending block current and flips prepare to the other block. After
 * that, the setter copies current back into prepare so the next edit starts from the live values.
 * Bundles hand over up to kBundleSize modules at once, and PostProcess blends wet and dry output
 * while a bypass cross-fade runs.
 */
#include "QuorBaseClass.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

void* AlignedBlock(std::size_t bytes) {
  // Kernels load whole vectors from the record, so blocks start on a cache line.
  constexpr std::size_t kAlign = 64;
  // Rounds up to whole cache lines because aligned_alloc wants a size that is a multiple of the
  // alignment: 100 bytes become 128. A request for 0 bytes still gets one 64-byte line.
  const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  return std::aligned_alloc(kAlign, rounded == 0 ? kAlign : rounded);
}

// A function pointer held in an atomic, so SetCoefficientBlockAllocator can swap it while another
// thread loads it; it starts at the aligned default.
std::atomic<kelto::dsp::BlockAllocator> g_allocator{&AlignedBlock};

void* AllocateZeroed(std::size_t bytes) {
  // The acquire load pairs with the acq_rel exchange below. The memset covers the requested bytes,
  // not the rounded size, and is skipped when allocation failed.
  void* block = g_allocator.load(std::memory_order_acquire)(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

}  // namespace

kelto::dsp::BlockAllocator kelto::dsp::SetCoefficientBlockAllocator(BlockAllocator allocator) {
  // Passing nullptr puts the default back, so g_allocator is never null. The caller gets the
  // previous allocator, so it can restore it afterwards.
  return g_allocator.exchange(allocator != nullptr ? allocator : &AlignedBlock, std::memory_order_acq_rel);
}

// ---- CByPassValue ------------------------------------------------------------

CQuorBaseClass::CByPassValue::operator int() const {
  const CQuorBaseClass* owner = m_pOwner;
  return owner->IsRunning() ? value[owner->CurrentIndex()] : value[owner->PrepareIndex()];
}

// ---- construction ---------------------------------------------------------------

CQuorBaseClass::CQuorBaseClass() : m_pSelf(this), m_ByPass(this) {}

CQuorBaseClass::~CQuorBaseClass() {
  FreeOwnBlocks();
  m_iCoefSize = 0;
  m_pNext = nullptr;
  m_pSelf = this;
}

// Nulls both pointers after freeing, so a later InitBaseClass, ReleaseBaseClass or destructor
// frees nothing a second time.
void CQuorBaseClass::FreeOwnBlocks() {
  std::free(m_pCoefs[0]);
  std::free(m_pCoefs[1]);
  m_pCoefs[0] = nullptr;
  m_pCoefs[1] = nullptr;
}

// ---- flags -------------------------------------------------------------------------

bool CQuorBaseClass::IsRunning() const {
  // Sequentially consistent: pairs with the chain raising the flag before it
  // reads the pending indices (see the header).
  return m_pRunning != nullptr && m_pRunning->load(std::memory_order_seq_cst) != 0;
}

// With no hold flag attached the module never holds, so SwitchCoefs always hands over.
bool CQuorBaseClass::IsHolding() const {
  return m_pHold != nullptr && m_pHold->load(std::memory_order_acquire) != 0;
}

bool CQuorBaseClass::IsUsable() const {
  // Walks the whole chain, but only initialised members must have both blocks; an uninitialised
  // child does not make the head unusable. The head must itself be initialised.
  for (const CQuorBaseClass* m = this; m != nullptr; m = m->m_pNext) {
    if (m->m_bInitialized && (m->m_pCoefs[0] == nullptr || m->m_pCoefs[1] == nullptr)) return false;
  }
  return m_bInitialized != 0;
}

// ---- copies ---------------------------------------------------------------------------

void CQuorBaseClass::CopyBlock(uint32_t from, uint32_t to) {
  // Skipped when the indices are equal (double buffering off), when either block is missing, or
  // when the size is 0. The mode and bypass value are copied in every case.
  if (from != to && m_pCoefs[from] != nullptr && m_pCoefs[to] != nullptr && m_iCoefSize > 0) {
    std::memcpy(m_pCoefs[to], m_pCoefs[from], static_cast<std::size_t>(m_iCoefSize));
  }
  m_uProcessingMode[to] = m_uProcessingMode[from];
  m_ByPass.value[to] = m_ByPass.value[from];
}

void CQuorBaseClass::CopyCoefsFromPrepareToCurrentBuffer() {
  CopyBlock(PrepareIndex(), CurrentIndex());
  if (m_pNext != nullptr) m_pNext->CopyCoefsFromPrepareToCurrentBuffer();
}

void CQuorBaseClass::CopyCoefsFromCurrentToPrepareBuffer() {
  CopyBlock(CurrentIndex(), PrepareIndex());
  if (m_pNext != nullptr) m_pNext->CopyCoefsFromCurrentToPrepareBuffer();
}

// ---- frame operations --------------------------------------------------------------

void CQuorBaseClass::PreProcess(float* in, float* out) {
  m_fFrameSeen[0] = out[0];
  m_fFrameSeen[1] = out[1];
  m_fDry[0] = in[0];
  m_fDry[1] = in[1];
}

void CQuorBaseClass::PostProcess(float* /*in*/, float* out) {
  // Idle unless a fade is active. The output is wet times g plus dry times (1 - g), so g = 1 is
  // fully processed and kXfadeGainMin is practically dry.
  if (m_uXfadeActive.load(std::memory_order_acquire) == 0) return;
  const float g = m_fXfadeGain.load(std::memory_order_relaxed);
  out[0] = out[0] * g + (1.0f - g) * m_fDry[0];
  out[1] = out[1] * g + (1.0f - g) * m_fDry[1];
  const float next = g * m_fXfadeMultiplier.load(std::memory_order_relaxed);
  // The multiplier moves g once per frame, and the fade ends by pinning g at an end of
  // [kXfadeGainMin, 1]. At 48 kHz, Step() is about 0.99584, so a fade from 1 reaches 1e-5 after
  // roughly 2763 frames.
  if (next > 1.0f) {
    m_fXfadeGain.store(1.0f, std::memory_order_relaxed);
    m_uXfadeActive.store(0, std::memory_order_release);
  } else if (next < kXfadeGainMin) {
    m_fXfadeGain.store(kXfadeGainMin, std::memory_order_relaxed);
    m_uXfadeActive.store(0, std::memory_order_release);
  } else {
    m_fXfadeGain.store(next, std::memory_order_relaxed);
  }
}

void CQuorBaseClass::processByPass(float* in, float* out) {
  out[0] = in[0];
  out[1] = in[1];
}

// ---- initialisation ----------------------------------------------------------------

void CQuorBaseClass::InitBaseClass(int coefficientBytes, float sampleRate, mInitType type) {
  // A module already initialised and called with a non-first type keeps its blocks and contents;
  // only the indices along the chain are reset.
  if (type != kInitFirst && m_bInitialized) {
    ResetBaseClass();
    return;
  }
  // A negative size is treated as 0, so the byte count cast below never wraps.
  m_iCoefSize = coefficientBytes < 0 ? 0 : coefficientBytes;
  const auto bytes = static_cast<std::size_t>(m_iCoefSize);
  // Each block is freed before it is replaced and allocation is tried twice. On failure the slot
  // stays nullptr and IsUsable reports it; initialisation still completes.
  for (void*& block : m_pCoefs) {
    std::free(block);
    block = AllocateZeroed(bytes);
    if (block == nullptr) block = AllocateZeroed(bytes);
    if (block == nullptr) DSP_DoTrace(__FILE__, __LINE__, 0, nullptr, "Base class could not allocate memory");
  }
  m_fXfadeMultiplier.store(1.0f, std::memory_order_relaxed);
  m_fSampleRate = sampleRate;
  m_fSampleRateCopy = sampleRate;
  m_uXfadeActive.store(0, std::memory_order_relaxed);
  m_uForcedBypass.store(0, std::memory_order_relaxed);
  m_fXfadeGain.store(kXfadeGainMin, std::memory_order_relaxed);
  // A decay by e over 5 ms.
  const double step = std::pow(0.367879441, 1.0 / (5.0 * static_cast<double>(sampleRate) * 0.001));
  m_fStep = static_cast<float>(step);
  m_fInvStep = 1.0f / m_fStep;
  m_bInitialized = 1;
}

// Children are reset first. Afterwards prepare equals current, so every member is in the
// single-buffer state until EnableDoubleBuffer runs again.
void CQuorBaseClass::ResetBaseClass() {
  if (m_pNext != nullptr) m_pNext->ResetBaseClass();
  m_uCurrent.store(0, std::memory_order_release);
  m_uPrepare.store(0, std::memory_order_release);
  m_uPending.store(0, std::memory_order_seq_cst);
}

// Releases the whole chain depth first: each child frees its blocks and is unlinked before this
// module frees its own.
void CQuorBaseClass::ReleaseBaseClass() {
  if (m_pNext != nullptr) {
    m_pNext->ReleaseBaseClass();
    m_pNext = nullptr;
  }
  FreeOwnBlocks();
  m_iCoefSize = 0;
  m_pSelf = this;
}

// ---- hand-over -----------------------------------------------------------------------

void CQuorBaseClass::PendCoefs() {
  // Sequentially consistent: the setter reads the running flag right after.
  m_uPending.store(PrepareIndex(), std::memory_order_seq_cst);
  if (m_pNext != nullptr) m_pNext->PendCoefs();
}

bool CQuorBaseClass::ChainSwitched() const {
  // The audio thread switches the head first and its children after it, and a
  // child pended after the audio thread passed it waits for the next block. Until
  // every member shows its pending block as current, a child's old block may still
  // be in use, so the setter must not copy into it.
  for (const CQuorBaseClass* m = this; m != nullptr; m = m->m_pNext) {
    // Only double-buffered members are compared; a member with the dummy switch operation never
    // changes its indices, so it counts as switched.
    if (m->IsDoubleBuffered() && m->CurrentIndex() != m->PendingIndex()) return false;
  }
  return true;
}

// Returns at once when no audio block runs; PendAndAwaitSwitch then performs the switch itself
// instead of waiting on a thread that is not processing.
void CQuorBaseClass::AwaitSwitch() const {
  while (!ChainSwitched() && IsRunning()) DSP_Sleep(1);
}

// The order matters. Pending must precede the wait. The switch must precede the copy back,
// otherwise the copy would overwrite the block the audio thread is about to read.
void CQuorBaseClass::PendAndAwaitSwitch() {
  PendCoefs();
  AwaitSwitch();
  // Calling the head's switch also switches each child, because SwitchCoefs_NoSync recurses
  // through m_pNext.
  CallSwitchOperation();
  CopyCoefsFromCurrentToPrepareBuffer();
}

void CQuorBaseClass::SwitchCoefs() {
  const uint32_t prepare = PrepareIndex();
  const uint32_t current = CurrentIndex();
  // A fade starts only when fading is enabled, the new block changes the bypass value, and the
  // host's load guard has not forced bypass. It is armed before the hold check below.
  if (XfadeSwitch() == 1 && m_ByPass.value[prepare] != m_ByPass.value[current] && !IsForcedBypass()) {
    // Entering bypass keeps the old kernel running until the output has faded to dry.
    if (m_ByPass.value[prepare] == 1 && m_ByPass.value[current] == 0) {
      m_uProcessingMode[prepare] = m_uProcessingMode[current];
    }
    m_uXfadeActive.store(1, std::memory_order_release);
  }
  // While holding, nothing is pended and the edit stays in the prepare block.
  if (IsHolding()) return;
  PendAndAwaitSwitch();
}

void CQuorBaseClass::SwitchCoefs_NoSync() {
  // Current takes the pending index and prepare the other one: pending 1 gives current 1 and
  // prepare 0.
  const uint32_t pending = m_uPending.load(std::memory_order_seq_cst);
  m_uCurrent.store(pending, std::memory_order_release);
  m_uPrepare.store(pending != 0 ? 0u : 1u, std::memory_order_release);
  if (m_pNext != nullptr) m_pNext->CallSwitchOperation();
}

void CQuorBaseClass::SwitchCoefs_NoSync_Dummy() {}

// With double buffering off the dummy runs, so current and prepare stay equal and setters keep
// writing the live block.
void CQuorBaseClass::CallSwitchOperation() {
  if (m_uSwitchOperation.load(std::memory_order_acquire) != 0) {
    SwitchCoefs_NoSync();
  } else {
    SwitchCoefs_NoSync_Dummy();
  }
}

// Pends every entry's chain, then waits until all have switched or audio stops. Every entry is
// switched and copied back only after all have switched, so no entry's old block is reused while
// another may still read it.
void CQuorBaseClass::SwitchCoefs_Bundle() {
  if (IsHolding()) return;
  for (CQuorBaseClass* entry : m_pBundle) {
    if (entry != nullptr) entry->PendCoefs();
  }
  auto allSwitched = [this] {
    for (const CQuorBaseClass* entry : m_pBundle) {
      if (entry != nullptr && !entry->ChainSwitched()) return false;
    }
    return true;
  };
  if (IsRunning()) {
    while (!allSwitched()) {
      if (!IsRunning()) break;
      DSP_Sleep(1);
    }
  }
  // Switching an entry that the audio thread has switched already stores the same
  // indices again; when the audio thread is not running, this is the switch.
  for (CQuorBaseClass* entry : m_pBundle) {
    if (entry != nullptr) entry->CallSwitchOperation();
  }
  for (CQuorBaseClass* entry : m_pBundle) {
    if (entry != nullptr) entry->CopyCoefsFromCurrentToPrepareBuffer();
  }
}

// Prepare becomes the index that is not current (current 0 gives prepare 1). The final copy makes
// both blocks of the chain identical before the first edit.
void CQuorBaseClass::EnableDoubleBuffer() {
  for (CQuorBaseClass* m = this; m != nullptr; m = m->m_pNext) {
    m->m_uSwitchOperation.store(1, std::memory_order_release);
    m->m_uPrepare.store(m->CurrentIndex() != 0 ? 0u : 1u, std::memory_order_release);
  }
  CopyCoefsFromCurrentToPrepareBuffer();
}

// Prepare is pointed at the current block, so later writes go straight to the live block.
void CQuorBaseClass::DisbleDoubleBuffer() {
  for (CQuorBaseClass* m = this; m != nullptr; m = m->m_pNext) {
    m->m_uPrepare.store(m->CurrentIndex(), std::memory_order_release);
    m->m_uSwitchOperation.store(0, std::memory_order_release);
  }
}

bool CQuorBaseClass::IsDoubleBuffered() const { return m_uSwitchOperation.load(std::memory_order_acquire) != 0; }

// ---- children, flags, bundle ------------------------------------------------------------

void CQuorBaseClass::RegisterChildToFatherDoubleBuffer(CQuorBaseClass* child) {
  // Appends at the end of the chain, and the child takes this module's running and hold pointers.
  // A null child is ignored.
  if (child == nullptr) return;
  CQuorBaseClass* last = this;
  while (last->m_pNext != nullptr) last = last->m_pNext;
  last->m_pNext = child;
  child->m_pRunning = m_pRunning;
  child->m_pHold = m_pHold;
}

// Unlinks every member depth first without freeing any block; children keep their coefficients.
void CQuorBaseClass::UnRegisterAllChildrenDoubleBuffer() {
  if (m_pNext != nullptr) {
    m_pNext->UnRegisterAllChildrenDoubleBuffer();
    m_pNext = nullptr;
  }
}

void CQuorBaseClass::SetDoubleBufferFlags(const DoubleBufferFlag* running, const DoubleBufferFlag* hold) {
  for (CQuorBaseClass* m = this; m != nullptr; m = m->m_pNext) {
    m->m_pRunning = running;
    m->m_pHold = hold;
  }
}

// A null module is accepted and clears the slot; the bundle loops skip null entries.
bool CQuorBaseClass::SetBundleEntry(int index, CQuorBaseClass* module) {
  if (index < 0 || index >= kBundleSize) return false;
  m_pBundle[index] = module;
  return true;
}

CQuorBaseClass* CQuorBaseClass::BundleEntry(int index) const {
  return (index < 0 || index >= kBundleSize) ? nullptr : m_pBundle[index];
}

// ---- cross-fade ------------------------------------------------------------------------

void CQuorBaseClass::SetXfade(int enable, bool keepGain) {
  // Without keepGain, the gain is set to the end matching the module's effective bypass value (see
  // CByPassValue), so the next fade starts from the state actually heard.
  m_iXfadeSwitch.store(enable, std::memory_order_release);
  if (!keepGain) {
    m_fXfadeGain.store(static_cast<int>(m_ByPass) == 1 ? kXfadeGainMin : 1.0f, std::memory_order_release);
  }
}
