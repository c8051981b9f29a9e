// "Jk Headphones" on PipeWire: an Audio/Sink node with the eight channels of
// the virtual driver (FL FR FC LFE RL RR SL SR, 32-bit float) that
// applications choose like any other output. What they play is written into
// the driver's ring (vdriver.h) with writeLive, so the service's reader takes
// it through the same ring contract as from the simulated driver.
//
// Right after writing, the sink's process runs the service's output streams
// (PipeWireAudioSystem::runOwnSinkPlayback), so every cycle is written before
// it is read, in the cycle the graph plays it. The sink runs every cycle of
// its graph, with or without clients.
//
// A client narrower than the sink reaches only the channels it has (mono and
// stereo the front pair): the sink unlinks the copies its mixer makes for the
// others, and silences them until they are gone (pipewire_sink_routing.h).
//
// Volume and mute that a mixer sets on the sink are left to the audio system
// model (the service mirrors them to the headphones): the sink resets its own
// software volume and mute to unity, so the ring gets full scale. Levels the
// service mirrors onto the sink are set through the sink's own stream, with
// the software volume and mute at unity in the same write.
//
// Samples from clients are bad input: non-finite samples become 0 and the rest
// is clamped to +-kSampleLimit before they reach the ring.
//
// Thread contract: create and destroy on a control thread. The stream's
// process callback runs on PipeWire's data thread; the rest on its loop
// thread. The driver must outlive the sink.
#pragma once

#include <memory>
#include <string>

#include "pipewire_audio_system.h"
#include "vdriver.h"

namespace kelto::host::vdriver {

inline constexpr const char* kPipeWireSinkNodeName = "jk_headphones";
inline constexpr const char* kPipeWireSinkDescription = "Jk Headphones";
inline constexpr float kSampleLimit = 16.0f;

class PipeWireSink final : public kelto::host::hal::PipeWireSessionClient {
 public:
  // Creates the sink on the system's daemon (again after each reconnect).
  // `quantumFrames` is the block size the sink asks the graph for.
  static std::unique_ptr<PipeWireSink> create(std::shared_ptr<kelto::host::hal::PipeWireAudioSystem> system,
                                              VirtualDriver* driver, std::uint32_t quantumFrames,
                                              std::string* error);
  ~PipeWireSink() override;
  PipeWireSink(const PipeWireSink&) = delete;
  PipeWireSink& operator=(const PipeWireSink&) = delete;

  void pipeWireConnected(pw_core* core) override;
  void pipeWireDisconnected() override;
  bool setOwnNodeLevels(const std::string& nodeName, const float* volumes, std::uint32_t channels,
                        bool mute) override;

  struct Impl;

 private:
  PipeWireSink() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::host::vdriver
