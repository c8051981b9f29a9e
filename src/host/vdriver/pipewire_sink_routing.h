// Which channels of "Jk Headphones" a client's sound reaches.
//
// The session manager (WirePlumber 0.4) gives every client stream that plays
// into "Jk Headphones" the sink's own eight-channel layout, and the client's
// channel mixer then fills all eight: a mono stream is copied onto every
// channel (its centre and LFE copies through low-pass filters), a stereo or
// quad one gets a made-up centre, LFE and surround pairs (its upmix). Nothing
// on the sink's side of PipeWire changes that, but the links from the
// client's ports to the sink's are the sink's business: the ones that carry
// only such copies are removed. A mono client then reaches the front pair
// (the unfiltered copies, as the same sound played in stereo would), stereo
// the front pair, quad the front and rear pairs, 5.1 its six and 7.1 all
// eight. A channel the sink lacks is folded by the mixer: a rear centre into
// the rear pair, the front pair of centre into the front pair, and those
// links stay; where the mixer would also make up sound on such a channel, the
// client's mixer is asked to leave out its upmix. Layouts the mixer cannot
// place (unpositioned channels, or none known) keep every link.
//
// A link that is about to go can carry a cycle or two of copies before the
// daemon has removed it. Until then the sink silences that channel, unless a
// link that stays (another client's) plays on it too: the gate handed to the
// sink names those channels.
//
// Thread contract: everything runs on the PipeWire loop thread (created and
// destroyed with the loop locked); nothing here is on the audio path. The
// gate callback is called on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pw_core;

namespace kelto::host::vdriver {

// The sink's channels, in the order of its ports and of the ring's frames.
inline constexpr const char* kSinkChannelNames[] = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};

// The sink's channels whose links from a client that plays `layout` (as
// PipeWire names positions: "FL", "MONO", "AUX0", ...; empty when not known)
// carry the client's own sound or the mixer's fold of it. Never empty: a
// client must keep at least one link, or the graph stops driving it.
std::vector<std::string> linkedChannels(const std::vector<std::string>& layout);

// Whether a link that leaves the client's port at position `port` stays.
bool carriesOwnChannel(const std::vector<std::string>& layout, const std::string& port);

// Whether the client's mixer would make up sound on a channel that carries
// its fold of a channel the sink lacks, so that its upmix has to be off.
bool needsPlainMixer(const std::vector<std::string>& layout);

class PipeWireSinkRouting {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  // Bit i: the sink's channel kSinkChannelNames[i] is to be silenced.
  using GateSink = std::function<void(std::uint32_t silencedChannels)>;

  // Watches the links into the node named `sinkNodeName` on `core`.
  PipeWireSinkRouting(pw_core* core, std::string sinkNodeName, LogSink log, GateSink gate = {});
  ~PipeWireSinkRouting();
  PipeWireSinkRouting(const PipeWireSinkRouting&) = delete;
  PipeWireSinkRouting& operator=(const PipeWireSinkRouting&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::host::vdriver
