// The audio system on PipeWire: the object model of audio_hal.h over a
// PipeWire daemon, and output units that play as PipeWire playback streams.
//
// Devices are the daemon's Audio/Sink nodes: name (node.description), uid
// (node.name), output channels, nominal rate, running state (the node's
// state), volume and mute (the node's Props: the scalar is the cube root of
// the largest channel volume, as desktop mixers show it), the default output
// ("default.audio.sink" of the "default" metadata). Writes of the default
// output, a volume or a mute go to the daemon as well. A device's buffer size
// and nominal rate are kept by the model and reach the daemon when playback
// starts: the playback stream forces the graph's cycle to the buffer size and
// asks for the rate (node.force-quantum, node.rate).
// PipeWire has no alert-sound output and no preferred speaker layout: those
// two are kept by the model only. PipeWire reports no headphone jack for a sink here:
// devices have no data source, so the jack value a listener knows stays.
//
// The model itself is a SimAudioSystem that the registry events drive, so the
// addressing rules, listeners and notification thread are the simulation's.
//
// A daemon that goes away: every device is removed (listeners hear them die),
// the clients are told, and the system connects again every second until the
// daemon answers; then devices come back with new ids.
//
// Thread contract: the Backend members may be called from any thread except
// the PipeWire loop thread; listeners run on the model's notification thread.
// Session clients are called on the loop thread with the loop locked. Unit IO
// render callbacks run on PipeWire's data thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio_hal.h"
#include "output_unit.h"

struct pw_core;
struct pw_thread_loop;

namespace kelto::host::hal {

class PipeWireSessionClient {
 public:
  virtual ~PipeWireSessionClient() = default;
  // The daemon answered (again): create what lives on this core.
  virtual void pipeWireConnected(pw_core* core) = 0;
  // The connection ends: destroy everything made on its core.
  virtual void pipeWireDisconnected() = 0;
  // A volume or mute written to a node this client exports itself: such a
  // node takes its properties from the client that owns it, never through a
  // proxy of the client's own node. `volumes` are the per-channel values as
  // the daemon keeps them (cubic). True when the client owns `nodeName`.
  virtual bool setOwnNodeLevels(const std::string& nodeName, const float* volumes, std::uint32_t channels,
                                bool mute) {
    (void)nodeName;
    (void)volumes;
    (void)channels;
    (void)mute;
    return false;
  }
};

class PipeWireAudioSystem final : public Backend {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  // Connects to the daemon of this session (XDG_RUNTIME_DIR) and reads its
  // sinks. Null, with the reason in *error, when no daemon answers.
  static std::shared_ptr<PipeWireAudioSystem> connect(LogSink log, std::string* error);
  ~PipeWireAudioSystem() override;
  PipeWireAudioSystem(const PipeWireAudioSystem&) = delete;
  PipeWireAudioSystem& operator=(const PipeWireAudioSystem&) = delete;

  // ---- Backend ----
  bool hasProperty(ObjectID object, const PropertyAddress& address) override;
  Status isSettable(ObjectID object, const PropertyAddress& address, bool* settable) override;
  Status get(ObjectID object, const PropertyAddress& address, PropertyValue* out) override;
  Status getQualified(ObjectID object, const PropertyAddress& address, const std::vector<std::uint32_t>& qualifier,
                      PropertyValue* out) override;
  Status set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) override;
  Status addListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                     void* client) override;
  Status removeListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                        void* client) override;

  // ---- PipeWire side ----
  bool connected() const;
  // Whether any node of the daemon has this node.name.
  bool hasNodeNamed(const std::string& nodeName);
  // The device of a sink, kUnknownObject when there is none; waits up to
  // timeoutMs for it to appear.
  ObjectID waitForDevice(const std::string& nodeName, int timeoutMs);
  // The node.name of a device, empty for none.
  std::string nodeNameOf(ObjectID device);
  // The sink this process serves itself: playback streams are never linked
  // to it, and its transport is virtual.
  void setOwnSinkNodeName(const std::string& nodeName);
  // Clients are told about the current connection at once.
  void addClient(PipeWireSessionClient* client);
  void removeClient(PipeWireSessionClient* client);
  // Output units that play as playback streams (output_unit.h). While a sink
  // of this process is set (setOwnSinkNodeName), they play that sink's
  // sound: the graph does not run them by itself; the sink runs them.
  UnitIOFactory unitIOFactory();
  // Data thread, from the process of the sink this process serves, once a
  // cycle after the sink has taken its input: the playback streams run now,
  // in the same cycle, with `cycleTime` (the graph's clock time of the
  // cycle) as their time stamp. Allocates nothing, takes no lock.
  void runOwnSinkPlayback(std::uint64_t cycleTime);
  void log(const std::string& line);

  struct Impl;

 private:
  PipeWireAudioSystem();
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::host::hal
