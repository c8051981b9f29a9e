// The ALGFX_ interface: effect creation by stream name, the interleave layer
// between per-channel records and the effect's blocks, parameter forwarding.
#include "AlgFx.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "MyFXWrapper.h"

namespace {

// Initialize sizes each interleave buffer for this many frames, so 2 channels of 4 bytes give 2 ×
// 2048 × 4 = 16384 bytes. Process grows the buffers later for larger blocks.
constexpr uint32_t kStartFrames = 2048;
// No interleave buffer grows beyond this; a larger request fails the block.
constexpr uint64_t kMaxBufferBytes = 64ull << 20;

// The buffers, capacities, channel counts, sample size and formats are file-scope, so every effect
// shares one set and each mode 0 Initialize overwrites it.
uint8_t* g_pData = nullptr;
uint8_t* g_pDataOut = nullptr;
uint32_t g_nDataSize = 0;
uint32_t g_nDataSizeOut = 0;
uint32_t g_nChannelsIn = 0;
uint32_t g_nChannelsOut = 0;
uint32_t g_nSampleSize = 0;
ALGFX_AUDIO_FORMAT_tag g_FormatIn{};
ALGFX_AUDIO_FORMAT_tag g_FormatOut{};

// Each row maps a stream name given to ALGFX_Initialize onto the stream type, stream index and
// chain type the effect is set up with.
struct StreamRow {
  const char* name;  // nullptr: the NULL name
  int streamType;
  int streamIndex;
  int chainType;
  bool activateRenderer;
};

// The null row lets a null name initialize, and only the APORenderC row also activates the
// renderer.
constexpr StreamRow kStreams[] = {
    {nullptr, 0, 0, 0, false},
    {"APORenderA", 0, 0, 0, false},
    {"APORenderC", 15, 0, 3, true},
};

const StreamRow* FindStream(const char* name) {
  for (const StreamRow& row : kStreams) {
    // A null name matches only the null row, and any other name is compared with strcmp, so letter
    // case matters.
    if (row.name == nullptr ? name == nullptr : (name != nullptr && std::strcmp(row.name, name) == 0)) return &row;
  }
  return nullptr;
}

CMyFX* Effect(void* handle) { return static_cast<CMyFX*>(handle); }

void FreeBuffers() {
  std::free(g_pData);
  std::free(g_pDataOut);
  g_pData = g_pDataOut = nullptr;
  g_nDataSize = g_nDataSizeOut = 0;
}

// Replaces a buffer by a zeroed one of `bytes` (nothing on a size that is too large).
bool Reallocate(uint8_t*& buffer, uint32_t& capacity, uint64_t bytes) {
  // Freeing first means a failure leaves the buffer null with capacity 0, and the old contents are
  // never kept.
  std::free(buffer);
  buffer = nullptr;
  capacity = 0;
  // Zero bytes fail as well, as a format with no channels would ask for.
  if (bytes == 0 || bytes > kMaxBufferBytes) return false;
  buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<std::size_t>(bytes)));
  if (buffer == nullptr) return false;
  capacity = static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace

namespace kelto::chain {

bool areFormatsEqual(const ALGFX_AUDIO_FORMAT_tag* a, const ALGFX_AUDIO_FORMAT_tag* b) {
  // A null format never equals anything, not even another null.
  if (a == nullptr || b == nullptr) return false;
  return a->bytesPerSample == b->bytesPerSample && a->bitsPerSample == b->bitsPerSample &&
         a->channels == b->channels && a->sampleRate == b->sampleRate && a->sampleType == b->sampleType &&
         a->formatTag == b->formatTag;
}

uint32_t interleaveInputCapacity() { return g_nDataSize; }
uint32_t interleaveOutputCapacity() { return g_nDataSizeOut; }

bool RaisePresetHold(void* effect) {
  // The call is refused while m_Hold reads nonzero; otherwise the before-and-after preset state is
  // raised.
  if (effect == nullptr || Effect(effect)->m_Hold.load(std::memory_order_acquire) != 0) return false;
  return Effect(effect)->SetBeforeAndAfterPreset(true);
}

}  // namespace kelto::chain

using kelto::chain::areFormatsEqual;

extern "C" bool ALGFX_Initialize(void* handleOrEffect, int mode, const char* name, const ALGFX_AUDIO_FORMAT_tag* in,
                                 const ALGFX_AUDIO_FORMAT_tag* out, void* reserved1, uint32_t frames,
                                 uint32_t reinitFrames, void* reserved2, void* reserved3, uint32_t reserved4) {
  // In mode 0 handleOrEffect points to where the new effect is stored; in mode 3 it is the effect
  // itself. Any other mode fails, and an exception becomes false.
  if (in == nullptr || out == nullptr) return false;
  try {
    // Both buffers are reset to the kStartFrames size before the mode or arguments are checked.
    Reallocate(g_pData, g_nDataSize, uint64_t{in->channels} * kStartFrames * in->bytesPerSample);
    Reallocate(g_pDataOut, g_nDataSizeOut, uint64_t{out->channels} * kStartFrames * out->bytesPerSample);

    if (mode == 0) {
      g_FormatIn = *in;
      g_FormatOut = *out;
      // Mode 0 needs every reserved argument empty, reinitFrames zero, frames nonzero and a place
      // to store the effect.
      if (reserved1 != nullptr || reinitFrames != 0 || reserved2 != nullptr || reserved3 != nullptr ||
          reserved4 != 0 || frames == 0 || handleOrEffect == nullptr)
        return false;
      const StreamRow* row = FindStream(name);
      if (row == nullptr) {
        ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "ALGFX_Initialize: unknown stream \"%s\"", name);
        return false;
      }
      auto* fx = new CMyFXWrapper();
      if (!fx->Initialize(in, out, frames, kInitFirst, row->streamType, row->streamIndex, row->chainType, -1)) {
        delete fx;
        return false;
      }
      if (row->activateRenderer) fx->ActivateJK(true);
      *static_cast<void**>(handleOrEffect) = static_cast<CMyFX*>(fx);
      g_nChannelsIn = in->channels;
      g_nSampleSize = in->bytesPerSample;
      g_nChannelsOut = out->channels;
      // This lock is paired with UnlockForProcess in ALGFX_Uninitialize.
      fx->LockForProcess();
      return true;
    }
    if (mode == 3) {
      // Mode 3 reinitializes an existing effect in place with reinitFrames and requires equal
      // input and output formats.
      if (handleOrEffect == nullptr || reserved1 != nullptr || reinitFrames == 0 || reserved2 != nullptr ||
          reserved3 != nullptr || reserved4 != 0 || !areFormatsEqual(in, out))
        return false;
      return Effect(handleOrEffect)->Initialize(in, out, reinitFrames, kInitFirst, 0, 0, 0, -1);
    }
    return false;
  } catch (...) {
    return false;
  }
}

extern "C" bool ALGFX_Process(void* effect, const QAAPO_CHANNEL_INFO_tag* in, QAAPO_CHANNEL_INFO_tag* out) {
  if (effect == nullptr || in == nullptr || out == nullptr) return false;
  const uint32_t sampleSize = g_nSampleSize;
  // Block sizes come from channel 0's frame count, so 480 frames of 2 channels at 4 bytes need
  // 3840 bytes.
  const uint64_t inBytes64 = uint64_t{in[0].frames} * sampleSize * g_nChannelsIn;
  const uint64_t outBytes64 = uint64_t{out[0].frames} * g_nChannelsOut * sampleSize;
  // The sizes are checked in 64 bits before narrowing, so the counts handed to the effect fit an
  // unsigned int.
  if (inBytes64 > kMaxBufferBytes || outBytes64 > kMaxBufferBytes) return false;
  unsigned int inBytes = static_cast<unsigned int>(inBytes64);
  unsigned int outBytes = static_cast<unsigned int>(outBytes64);

  // Grows only for a block larger than every earlier one.
  if (inBytes > g_nDataSize) Reallocate(g_pData, g_nDataSize, inBytes);
  if (outBytes > g_nDataSizeOut) Reallocate(g_pDataOut, g_nDataSizeOut, outBytes);
  if (g_pData == nullptr || g_pDataOut == nullptr) return false;

  // Frame f of channel c goes to f × channels × sampleSize + c × sampleSize and is read at the
  // input format's bytesPerFrame stride. With 2 channels of 4 bytes, frame 3 of channel 1 lands at
  // byte 28.
  const uint32_t inFrames = in[0].frames;
  const std::size_t inStride = g_FormatIn.bytesPerFrame;
  for (uint32_t c = 0; c < g_nChannelsIn; ++c) {
    const auto* src = static_cast<const uint8_t*>(in[c].buffer);
    // A null channel buffer is skipped, so its interleaved slots keep whatever they held.
    if (src == nullptr) continue;
    uint8_t* dst = g_pData + static_cast<std::size_t>(c) * sampleSize;
    const std::size_t dstStride = static_cast<std::size_t>(g_nChannelsIn) * sampleSize;
    for (uint32_t f = 0; f < inFrames; ++f) std::memcpy(dst + f * dstStride, src + f * inStride, sampleSize);
  }

  // The effect gets the interleaved blocks with their byte counts passed by pointer.
  Effect(effect)->DoProcessEntry(reinterpret_cast<float*>(g_pDataOut), reinterpret_cast<const float*>(g_pData),
                                 &inBytes, &outBytes);

  const uint32_t outFrames = out[0].frames;
  const std::size_t outStride = g_FormatOut.bytesPerFrame;
  // The effect's output is de-interleaved the same way into each non-null output channel buffer.
  for (uint32_t c = 0; c < g_nChannelsOut; ++c) {
    auto* dst = static_cast<uint8_t*>(out[c].buffer);
    if (dst == nullptr) continue;
    const uint8_t* src = g_pDataOut + static_cast<std::size_t>(c) * sampleSize;
    const std::size_t srcStride = static_cast<std::size_t>(g_nChannelsOut) * sampleSize;
    for (uint32_t f = 0; f < outFrames; ++f) std::memcpy(dst + f * outStride, src + f * srcStride, sampleSize);
  }
  return true;
}

extern "C" bool ALGFX_Uninitialize(void* effect) {
  if (effect != nullptr) {
    CMyFX* fx = Effect(effect);
    // The lock taken in mode 0 of ALGFX_Initialize is released before the effect is deleted.
    fx->UnlockForProcess();
    delete fx;
  }
  // The shared buffers are freed even when no effect was given, though the result is then false.
  FreeBuffers();
  return effect != nullptr;
}

extern "C" bool ALGFX_SetParameter(void* effect, uint32_t id, double value) {
  if (effect == nullptr) return false;
  try {
    return Effect(effect)->SetParameter(id, value);
  } catch (...) {
    return false;
  }
}

extern "C" bool ALGFX_SetParametersArray(void* effect, const uint32_t* ids, const double* values, int count) {
  if (effect == nullptr || count <= 0 || ids == nullptr || values == nullptr) return false;
  bool any = false;
  // Every pair is tried even after one fails, and the result is true if at least one was set.
  for (int i = 0; i < count; ++i) any = ALGFX_SetParameter(effect, ids[i], values[i]) || any;
  return any;
}

extern "C" bool ALGFX_GetParameterDefault(void* effect, uint32_t id, double& value) {
  if (effect == nullptr) return false;
  return Effect(effect)->GetDefaultParameter(id, value);
}

extern "C" bool ALGFX_Smoothing_Begin(void* effect, signed char begin) {
  if (effect == nullptr) return false;
  // Any nonzero begin passes true.
  return Effect(effect)->SetBeforeAndAfterPreset(begin != 0);
}

extern "C" bool ALGFX_Reinitialize(void* effect, const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out,
                                   void* reserved1, uint32_t frames, void* reserved2, uint32_t reserved3,
                                   const ALGFX_AUDIO_FORMAT_tag* reserved4) {
  if (effect == nullptr || reserved1 != nullptr || reserved2 != nullptr || reserved4 != nullptr || reserved3 != 0 ||
      frames == 0 || !areFormatsEqual(in, out))
    return false;
  try {
    // Unlike mode 3 of ALGFX_Initialize, this call uses kInitReinit.
    return Effect(effect)->Initialize(in, out, frames, kInitReinit, 0, 0, 0, -1);
  } catch (...) {
    return false;
  }
}

// These entry points ignore their arguments and always return false.
extern "C" bool ALGFX_Enable(void*, signed char) { return false; }
extern "C" bool ALGFX_GetParameter(void*, uint32_t, double*) { return false; }
extern "C" bool ALGFX_GetParametersArray(void*, const uint32_t*, double*, int) { return false; }
extern "C" bool ALGFX_GetFXInfo(void*, void*) { return false; }
extern "C" bool ALGFX_GetAPIInfo(void*) { return false; }
