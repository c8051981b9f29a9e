// The service's settings as the remote-control interface reports them.
//
// A plain value type, copied whole; compiled into the service and into the
// control application. Thread contract: none of its own (a value).
#pragma once

#include <cstdint>
#include <string>

struct KeltoVirtualDriverSettings {
  std::string m_Device;          // real output device in use, UTF-8; empty while none is chosen
  std::uint16_t m_BufferSize = 0;  // playback buffer size in frames
  bool m_Mute = false;
  bool m_RecordToFile = false;

  friend bool operator==(const KeltoVirtualDriverSettings&, const KeltoVirtualDriverSettings&) = default;
};
