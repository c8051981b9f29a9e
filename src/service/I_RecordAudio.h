// Capture of what the service plays into a sound file.
//
// Thread contract: Initialize and Uninitialize are called on the command
// thread; Record is called on the audio thread (one at a time) while capture
// is on and must not block it; IsInitialized may be called from any thread.
#pragma once

#include <string>

class I_RecordAudio {
 public:
  virtual ~I_RecordAudio() = default;

  // Opens a new file; 0 or -1.
  virtual int Initialize(const std::string& path, int mode, int format, int channels, int sampleRate) = 0;
  // Hands over one buffer of interleaved frames; the bytes taken, or -1.
  virtual int Record(const void* data, int bytes) = 0;
  // Closes the file; 0 or the library's close status.
  virtual int Uninitialize() = 0;
  virtual bool IsInitialized() = 0;
};
