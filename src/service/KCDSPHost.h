// KCQuorAudioAPO: the DSP host. Loads libQuorAudioAPO.so at run time from the
// system's library folder, binds QAAPO_Initialize, QAAPO_Process and
// QAAPO_Uninitialize by name and runs one DSP instance of the stream
// "APORenderC". Without the library (or an entry point) every operation is a
// no-op and IsInitialized stays false, so the playback engine plays the input
// unprocessed.
//
// Blocks of more than kMaxProcessFrames frames reach the library in pieces of
// at most that size: the library works allocation-free only within the
// buffers it prepares at initialisation.
//
// Thread contract (as I_QuorAudioAPO): the constructor, Initialize,
// Uninitialize and the destructor run on the command thread, never while a
// Process call is in flight; Process runs on the audio thread and neither
// allocates, locks, logs nor does I/O. IsInitialized from any thread.
#pragma once

#include "I_QuorAudioAPO.h"

#include <atomic>
#include <string>
#include <vector>

class KCQuorAudioAPO : public I_QuorAudioAPO {
 public:
  // Under the system root (kelto::host::systemPath).
  static constexpr const char* kLibraryPath = "/Library/Application Support/Kelto/KeltoJk/libQuorAudioAPO.so";
  static constexpr const char* kStreamName = "APORenderC";
  static constexpr int kMaxProcessFrames = 1024;

  // Entry points handed in directly instead of bound from a library.
  struct EntryPoints {
    QAAPO_InitializeFn initialize = nullptr;
    QAAPO_ProcessFn process = nullptr;
    QAAPO_UninitializeFn uninitialize = nullptr;
  };

  // Loads the library from its place under the system root.
  KCQuorAudioAPO();
  // Loads the library from this file.
  explicit KCQuorAudioAPO(const std::string& libraryFile);
  // Uses these entry points; nothing is loaded.
  explicit KCQuorAudioAPO(const EntryPoints& entryPoints);
  ~KCQuorAudioAPO() override;

  KCQuorAudioAPO(const KCQuorAudioAPO&) = delete;
  KCQuorAudioAPO& operator=(const KCQuorAudioAPO&) = delete;

  int Initialize(const unsigned int& inputChannels, const unsigned int& outputChannels,
                 const unsigned int& sampleRate, const unsigned int& maxFrames) override;
  int Process(float* input, const int& frames, float* output) override;
  int Uninitialize() override;
  bool IsInitialized() override;

  // Whether the library was loaded (false also for handed-in entry points).
  bool IsLoaded() const { return m_Library != nullptr; }
  const ALGFX_AUDIO_FORMAT_tag& InputFormat() const { return m_InputFormat; }
  const ALGFX_AUDIO_FORMAT_tag& OutputFormat() const { return m_OutputFormat; }

 private:
  void Load(const std::string& libraryFile);

  void* m_Library = nullptr;
  QAAPO_InitializeFn m_QAAPO_Initialize = nullptr;
  QAAPO_ProcessFn m_QAAPO_Process = nullptr;
  QAAPO_UninitializeFn m_QAAPO_Uninitialize = nullptr;
  void* m_Handle = nullptr;
  ALGFX_AUDIO_FORMAT_tag m_InputFormat{};
  ALGFX_AUDIO_FORMAT_tag m_OutputFormat{};
  // One record per channel; the output array holds at least the two records
  // the library always reads.
  std::vector<QAAPO_CHANNEL_INFO_tag> m_InputRecords;
  std::vector<QAAPO_CHANNEL_INFO_tag> m_OutputRecords;
  std::atomic<bool> m_Initialized{false};
};
