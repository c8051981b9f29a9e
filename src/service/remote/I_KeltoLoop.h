// The remote-control interface of the KeltoLoop service.
//
// One declaration for both ends: the service implements I_KeltoLoop (its
// servant) and serves it with KeltoLoopRemoteServer; the control application
// reaches it through KeltoLoopRemoteClient, which implements the same
// interface. The method ids below are the wire ordinals of KeltoLoop.capnp:
// a client built from an older list keeps working only while ids keep their
// meaning, so methods are only ever appended.
//
// Thread contract: the server calls every member of a servant on its one
// server thread, one call at a time; a servant member may block (the calls of
// other clients wait meanwhile). Members return the service's answer; a servant
// may throw std::exception to make the call fail at the client.
#pragma once

#include "KeltoVirtualDriverSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The headphone jack of the service's output device, as id 6 answers it in
// full. Only a jack that was read can say the headphones are out: a device
// the service cannot read a jack from (a PipeWire sink, a device that is
// gone) says nothing either way.
enum class KeltoLoopJack : std::uint8_t {
  headphones,  // the jack reads headphones
  other,       // the jack reads another output (the internal speakers, say)
  unreadable,  // no jack could be read
};

class I_KeltoLoop {
 public:
  virtual ~I_KeltoLoop() = default;

  virtual std::vector<std::string> GetListOfRenderDevices() = 0;       // id 0
  virtual std::int32_t SetRenderDevice(std::string name) = 0;          // id 1
  virtual KeltoVirtualDriverSettings GetCurrentSettings() = 0;         // id 2
  virtual std::int32_t SetBufferSize(std::uint16_t frames) = 0;        // id 3
  virtual std::int32_t SetMute(bool mute) = 0;                         // id 4
  virtual std::int32_t SetRecordToFile(bool record) = 0;               // id 5
  virtual bool IsJackInserted() = 0;                                   // id 6
  // Id 6's whole answer; IsJackInserted() is true exactly for headphones. A
  // servant that cannot tell an unreadable jack keeps this default.
  virtual KeltoLoopJack ReadJack() { return IsJackInserted() ? KeltoLoopJack::headphones : KeltoLoopJack::other; }
  virtual bool IsPlaybackStarted() = 0;                                // id 7
  virtual std::int32_t SetBypassAPOProcessing(bool bypass) = 0;        // id 8
  virtual std::string GetDefaultDevice() = 0;                          // id 9
  virtual std::string SetKeltoDefaultDevice() = 0;                     // id 10
  virtual std::int32_t GetAudioCycleCPUUsage() = 0;                    // id 11
};

// A setter's answer (ids 1, 3, 4, 5 and 8): 0 when the change is queued,
// else one of these.
// - Refused: the service does not take the value (a device it does not
//   know, a buffer size the device refuses); nothing changes.
// - NotKept, DiskFull: the service cannot save its preferences (the second
//   because the disk is full). A device or buffer size is then not changed at
//   all; mute, capture and bypass change until the service stops, and are
//   lost then.
inline constexpr std::int32_t kKeltoLoopRefused = -1;
inline constexpr std::int32_t kKeltoLoopNotKept = -2;
inline constexpr std::int32_t kKeltoLoopDiskFull = -3;

enum class KeltoLoopMethodId : std::uint16_t {
  GetListOfRenderDevices = 0,
  SetRenderDevice = 1,
  GetCurrentSettings = 2,
  SetBufferSize = 3,
  SetMute = 4,
  SetRecordToFile = 5,
  IsJackInserted = 6,
  IsPlaybackStarted = 7,
  SetBypassAPOProcessing = 8,
  GetDefaultDevice = 9,
  SetKeltoDefaultDevice = 10,
  GetAudioCycleCPUUsage = 11,
};
inline constexpr int kKeltoLoopMethodCount = 12;

// The interface's name, as diagnostics show it.
inline constexpr const char* kKeltoLoopInterfaceName = "I_KeltoLoop";

// Name of the method with that id ("GetCurrentSettings"), or nullptr for an id
// that names no method.
const char* KeltoLoopMethodName(int id);

// "R0" or "R1": every method returns a value; the digit counts its parameters.
// nullptr for an id that names no method.
const char* KeltoLoopMethodArity(int id);

// The socket's system path, "/tmp/com.kelto.loopback.remotecontrolpipe.v1".
inline constexpr const char* kKeltoLoopSocketPath = "/tmp/com.kelto.loopback.remotecontrolpipe.v1";

// Where the socket lives on this host: the system path under $KELTO_ROOT, its
// file name carrying the IPC namespace when one is set. Both ends call this.
std::string KeltoLoopSocketPath();

// Longest device name (bytes of UTF-8) the service accepts from a client.
inline constexpr std::size_t kKeltoLoopMaxNameBytes = 4096;
