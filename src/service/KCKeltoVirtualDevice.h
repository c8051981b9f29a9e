// The reader of the virtual audio driver's sample ring.
//
// Thread contract: Read runs on the audio thread (the output unit's render
// callback); it takes no lock, allocates nothing, logs nothing and makes no
// system call. Setup, Cleanup, Start, Stop and SetSampleRate are called from
// the command thread with the output unit halted, never at the same time as
// Read; NumChannels on either. The ring is shared with the driver process:
// every header word is read once per Read and checked against the mapping
// before any sample is touched. The driver's object may also be cut short
// under the mapping: touching a page beyond its new end raises SIGBUS, which a
// process-wide handler turns into a jump back into the guarded read (or
// Setup) that touched it. The ring then counts as lost: Read plays silence
// without touching it, and tries it again once every kLostRetryFrames frames
// (a driver that set the ring up again over the same object is heard again),
// or after the next Cleanup and Setup.
// What Read hands on passes KCUnderrunFade: a dropout (frames past the
// driver's write position, which the driver had nothing for) fades out and
// back in instead of stopping and starting in mid waveform; silence the
// driver wrote plays as it is.
#pragma once

#include "I_KeltoVirtualDevice.h"
#include "KCUnderrunFade.h"

#include <cstddef>
#include <cstdint>

class KCKeltoVirtualDevice : public I_KeltoVirtualDevice {
 public:
  // The virtual device's name in the audio system.
  static constexpr const char* kDeviceName = "Jk Headphones";

  // Status codes.
  static constexpr int kNotConnected = -7;
  static constexpr int kNoDriverService = -1002;
  static constexpr int kOpenFailed = -1008;
  static constexpr int kOpenCallFailed = -1011;
  static constexpr int kDriverRefused = -10;
  static constexpr int kMapFailed = -4009;
  static constexpr int kReportFailed = -1036;

  // Bytes of the driver's memory type 1 the reader maps: the 16-byte header
  // and 12,288 frames of 8 channels.
  static constexpr std::size_t kRingMapBytes = 0x60010;
  // How often a lost ring is tried again: about a tenth of a second.
  static constexpr std::uint32_t kLostRetryFrames = 4096;

  KCKeltoVirtualDevice() = default;
  KCKeltoVirtualDevice(const KCKeltoVirtualDevice&) = delete;
  KCKeltoVirtualDevice& operator=(const KCKeltoVirtualDevice&) = delete;

  int Read(float* buffer, unsigned int frames, unsigned long long hostTime) override;
  int SetSampleRate(unsigned long rate) override;
  int Setup() override;
  int Cleanup() override;
  int Start() override;
  int Stop() override;
  unsigned int NumChannels() override;
  // Leaves the connection open: it ends with the process.
  ~KCKeltoVirtualDevice() override {}

 private:
  int OpenDriverHandle();
  // *written: how many of the frames read the driver had written.
  int GuardedRead(float* buffer, unsigned int frames, unsigned long long hostTime, unsigned int* written);
  // Frames the driver has written from `cursor` on, as its write position
  // tells (ringFrames when it does not tell, 0 when the reader ran past it),
  // for a read of `frames`.
  std::uint32_t WrittenAhead(std::uint32_t cursor, std::uint32_t ringFrames, std::uint32_t frames) const;

  unsigned char* m_pRing = nullptr;  // header, then samples
  std::uint32_t m_Connection = 0;
  // What the mapping can hold, and the channel count the caller sized its
  // buffers from (latched at Setup; a ring that changes it later is not read).
  std::size_t m_RingBytes = 0;
  std::uint32_t m_Channels = 0;
  bool m_RingLost = false;  // a guarded access faulted
  std::uint32_t m_LostFrames = 0;  // frames played as silence since then
  KCUnderrunFade m_Fade;
};
