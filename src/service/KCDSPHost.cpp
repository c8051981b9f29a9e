#include "KCDSPHost.h"

#include "ServiceLog.h"
#include "paths.h"

#include <dlfcn.h>

#include <algorithm>

namespace {

// The library always reads this many output records.
constexpr std::size_t kLibraryOutputRecords = 2;

ALGFX_AUDIO_FORMAT_tag FloatFormat(unsigned int channels, unsigned int sampleRate) {
  return ALGFX_AUDIO_FORMAT_tag{1, 0, channels, sampleRate, 32, 4, channels * 4u};
}

const char* LoaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "";
}

}  // namespace

KCQuorAudioAPO::KCQuorAudioAPO() { Load(kelto::host::systemPath(kLibraryPath)); }

KCQuorAudioAPO::KCQuorAudioAPO(const std::string& libraryFile) { Load(libraryFile); }

KCQuorAudioAPO::KCQuorAudioAPO(const EntryPoints& entryPoints)
    : m_QAAPO_Initialize(entryPoints.initialize),
      m_QAAPO_Process(entryPoints.process),
      m_QAAPO_Uninitialize(entryPoints.uninitialize) {}

void KCQuorAudioAPO::Load(const std::string& libraryFile) {
  // The library stays mapped after it is closed: the shell library delivers
  // its change callbacks on the main queue, and one already queued must never
  // jump into unmapped code.
  m_Library = ::dlopen(libraryFile.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (m_Library == nullptr) {
    MyOutputDebug("could not got handle to the APO lib %s", LoaderError());
    return;
  }
  // Each entry point is looked up on its own; one that is absent leaves the rest bound.
  ::dlerror();
  m_QAAPO_Initialize = reinterpret_cast<QAAPO_InitializeFn>(::dlsym(m_Library, "QAAPO_Initialize"));
  if (m_QAAPO_Initialize == nullptr)
    MyOutputDebug("%s: could not get handle to the QAAPO_Initialize proc %s\n", "KCQuorAudioAPO", LoaderError());
  m_QAAPO_Process = reinterpret_cast<QAAPO_ProcessFn>(::dlsym(m_Library, "QAAPO_Process"));
  if (m_QAAPO_Process == nullptr)
    MyOutputDebug("%s: could not get handle to the APO Process function using QAAPO_Process proc %s\n",
                  "KCQuorAudioAPO", LoaderError());
  m_QAAPO_Uninitialize = reinterpret_cast<QAAPO_UninitializeFn>(::dlsym(m_Library, "QAAPO_Uninitialize"));
  if (m_QAAPO_Uninitialize == nullptr)
    MyOutputDebug("could not get handle to the APO Uninitialize function using QAAPO_Uninitialize proc %s\n",
                  LoaderError());
}

KCQuorAudioAPO::~KCQuorAudioAPO() {
  Uninitialize();
  if (m_Library != nullptr) {
    const int status = ::dlclose(m_Library);
    if (status != 0)
      MyOutputDebug("could not close the APO library retVal = %d, error description = %s", status, LoaderError());
    m_Library = nullptr;
  }
}

int KCQuorAudioAPO::Initialize(const unsigned int& inputChannels, const unsigned int& outputChannels,
                               const unsigned int& sampleRate, const unsigned int& maxFrames) {
  if (m_Handle != nullptr) return 0;
  m_InputFormat = FloatFormat(inputChannels, sampleRate);
  m_OutputFormat = FloatFormat(outputChannels, sampleRate);
  if (m_QAAPO_Initialize == nullptr) return 0;

  int result = 0;
  m_Handle = m_QAAPO_Initialize(kStreamName, &m_InputFormat, &m_OutputFormat, maxFrames, 0, 0, nullptr);
  if (m_Handle == nullptr) {
    MyOutputDebug("could not get handle to the APO using QAAPO_Initialize proc");
    result = -1;
  } else {
    m_Initialized.store(m_QAAPO_Process != nullptr && m_QAAPO_Uninitialize != nullptr, std::memory_order_release);
  }

  const QAAPO_CHANNEL_INFO_tag blank{1, 0, nullptr, maxFrames, 0, 0};
  m_InputRecords.assign(inputChannels, blank);
  // Records beyond the stream's own channels keep no address: the library
  // skips them instead of writing past a narrow buffer.
  m_OutputRecords.assign(std::max<std::size_t>(outputChannels, kLibraryOutputRecords), blank);
  return result;
}

int KCQuorAudioAPO::Process(float* input, const int& frames, float* output) {
  if (m_Handle == nullptr || m_QAAPO_Process == nullptr || !m_Initialized.load(std::memory_order_acquire)) return 0;
  // The library takes its frame count from the first input record: without
  // one, or with a count that does not fit it, there is nothing it could read.
  if (input == nullptr || output == nullptr || frames <= 0 || m_InputRecords.empty()) return 0;

  const std::size_t inChannels = m_InputFormat.channels;
  const std::size_t outChannels = m_OutputFormat.channels;
  int result = 1;
  for (int done = 0; done < frames;) {
    const int piece = std::min(frames - done, kMaxProcessFrames);
    float* in = input + static_cast<std::size_t>(done) * inChannels;
    float* out = output + static_cast<std::size_t>(done) * outChannels;
    for (std::size_t c = 0; c < m_InputRecords.size(); ++c) {
      m_InputRecords[c].buffer = in + c;
      m_InputRecords[c].frames = static_cast<std::uint32_t>(piece);
    }
    for (std::size_t c = 0; c < m_OutputRecords.size(); ++c) {
      m_OutputRecords[c].buffer = c < outChannels ? out + c : nullptr;
      m_OutputRecords[c].frames = static_cast<std::uint32_t>(piece);
    }
    if (m_QAAPO_Process(m_Handle, piece, m_InputRecords.data(), m_OutputRecords.data(), nullptr, nullptr) == 0)
      result = 0;
    done += piece;
  }
  return result;
}

int KCQuorAudioAPO::Uninitialize() {
  if (m_Handle == nullptr || m_QAAPO_Uninitialize == nullptr || !m_Initialized.load(std::memory_order_acquire))
    return 0;
  const bool released = m_QAAPO_Uninitialize(m_Handle);
  m_Initialized.store(false, std::memory_order_release);
  m_Handle = nullptr;
  return released ? 1 : 0;
}

bool KCQuorAudioAPO::IsInitialized() { return m_Initialized.load(std::memory_order_acquire); }
