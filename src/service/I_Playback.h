// The playback engine: plays the virtual device's sound on the real output
// device the user chose. One implementation, KCPlayback.
//
// Thread contract: everything runs on the command thread except
// GetPeakCPUUsage (any thread) and EmergencyThreadSafeStop (the audio
// system's notification thread, or any other).
#pragma once

class I_Playback {
 public:
  // Starts the output unit; its status, -1 without a unit.
  virtual int PlayAudioStream() = 0;
  virtual ~I_Playback() {}
  // Stops, sets everything up again on the stored device, buffer size and
  // sample rate, and starts; 0 or the failing status.
  virtual int RestartPlayback() = 0;
  // Closes the capture file in progress and, when `on`, opens a new one.
  virtual int SetRecordToFile(bool on) = 0;
  // The render device's nominal rate changed.
  virtual void OnSampleRateChanged(int rate) = 0;
  // The virtual device's nominal rate changed.
  virtual void OnSampleRateChangedOfKeltoVirtualDevice(int rate) = 0;
  // Longest recent render cycle in percent of one buffer period.
  virtual int GetPeakCPUUsage() = 0;
  // Stops the output unit at once (the render device died).
  virtual void EmergencyThreadSafeStop() = 0;
  // The system's default output device changed.
  virtual void OnDefaultDeviceChanged(unsigned int deviceId) = 0;
};
