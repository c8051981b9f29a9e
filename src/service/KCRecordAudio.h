// Writes what the service plays into a WAV file through libsndfile, which is
// loaded at run time ("libsndfile.so.1"); without it capture is unavailable
// and everything else goes on.
//
// Record never touches the file on the audio thread: it copies the buffer into
// a ring allocated by Initialize, and a writer thread of the open file passes
// the bytes to libsndfile in the order they were played. Uninitialize stops
// taking buffers, waits for a Record in progress to leave, lets the writer
// drain everything taken and only then closes the file, so no write ever
// reaches a file that is being closed. A buffer that finds the ring full (the
// disk stalled for seconds) is refused with -1 and counted.
//
// Thread contract: Initialize, Uninitialize and the destructor on the command
// thread; Record on the audio thread (a single caller at a time): it neither
// allocates, locks, logs nor does I/O; IsInitialized and DroppedBuffers from any
// thread.
#pragma once

#include "I_RecordAudio.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class KCRecordAudio final : public I_RecordAudio {
 public:
  static constexpr char kLibraryName[] = "libsndfile.so.1";
  static constexpr int kModeWrite = 0x20;         // libsndfile's write mode
  static constexpr int kFormatWavFloat = 0x10006;  // WAV with 32-bit float samples

  explicit KCRecordAudio(const char* libraryName = kLibraryName);
  ~KCRecordAudio() override;

  KCRecordAudio(const KCRecordAudio&) = delete;
  KCRecordAudio& operator=(const KCRecordAudio&) = delete;

  int Initialize(const std::string& path, int mode, int format, int channels, int sampleRate) override;
  int Record(const void* data, int bytes) override;
  int Uninitialize() override;
  bool IsInitialized() override;

  // Buffers refused since the current file was opened because the writer had
  // fallen behind by more than the ring holds.
  std::uint64_t DroppedBuffers() const;

  // "$HOME/Documents/Kelto VD capture/".
  static std::string CaptureFolder();
  // A file in CaptureFolder() named by the local time ("%Y-%m-%d-%H-%M-%S.wav");
  // when that name is taken (two captures within one second) a "-1", "-2", ...
  // is added so that no earlier capture is overwritten.
  static std::string CaptureFilePath(std::time_t when);

 private:
  struct Session;
  using SfOpen = void* (*)(const char*, int, void*);
  using SfWriteRaw = std::int64_t (*)(void*, const void*, std::int64_t);
  using SfClose = int (*)(void*);

  // libsndfile's SF_INFO, as its header lays it out.
  struct FileInfo {
    std::int64_t frames = 0;
    int samplerate = 0;
    int channels = 0;
    int format = 0;
    int sections = 0;
    int seekable = 0;
  };

  void StopSession();

  void* m_Library = nullptr;
  SfOpen m_sf_open = nullptr;
  SfWriteRaw m_sf_write_raw = nullptr;
  SfClose m_sf_close = nullptr;
  void* m_File = nullptr;
  FileInfo m_Info;
  std::atomic<bool> m_Initialized{false};

  std::unique_ptr<Session> m_OwnedSession;      // command thread
  std::atomic<Session*> m_Session{nullptr};     // what Record sees
  std::atomic<int> m_ActiveRecorders{0};        // Records inside the session
  std::atomic<std::uint64_t> m_DroppedBuffers{0};
};
