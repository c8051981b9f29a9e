// The service's input: the virtual audio driver's sample ring behind
// "Jk Headphones". One implementation, KCKeltoVirtualDevice.
//
// Thread contract: Read runs on the audio thread and must stay real-time safe;
// every other operation runs on the command thread while no Read is running.
#pragma once

class I_KeltoVirtualDevice {
 public:
  // Copies `frames` interleaved frames out of the ring, then reports the read
  // (frame count and host time of the output cycle) to the driver.
  virtual int Read(float* buffer, unsigned int frames, unsigned long long hostTime) = 0;
  // Sets the virtual device's nominal sample rate.
  virtual int SetSampleRate(unsigned long rate) = 0;
  // Connects to the driver and maps the ring.
  virtual int Setup() = 0;
  // Forgets the ring and closes the connection.
  virtual int Cleanup() = 0;
  // Sends the start report {0, 0}.
  virtual int Start() = 0;
  virtual int Stop() = 0;
  // Interleaved channels of the ring; 0 without a ring.
  virtual unsigned int NumChannels() = 0;
  virtual ~I_KeltoVirtualDevice() {}
};
