// Which channels of "Jk Headphones" a client's sound reaches.
//
// The session manager (WirePlumber 0.4) gives every client stream that plays
// into "Jk Headphones" the sink's own eight-channel layout, and the client's
// channel mixer then fills all eight: a mono stream is copied onto every
// channel, a stereo or quad one gets a made-up centre, LFE and surround pairs
// (its upmix). Nothing on the sink's side of PipeWire changes that, but the
// links from the client's ports to the sink's are the sink's business: the
// ones that leave a port the client's own layout does not have carry only
// those copies, and are removed. A mono client then reaches the centre
// channel alone, stereo the front pair, quad the front and rear pairs, 5.1
// its six, and 7.1 all eight. A client whose layout has a channel the sink
// lacks (a rear centre, a wide pair) needs its mixer's fold into the sink's
// channels and keeps every link; so does one whose layout is unknown.
//
// Thread contract: everything runs on the PipeWire loop thread (created and
// destroyed with the loop locked); nothing here is on the audio path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pw_core;

namespace kelto::host::vdriver {

// Whether a link that leaves the client's port at position `port` carries the
// client's own sound. `layout` is what the client plays, as PipeWire names
// positions ("FL", "MONO", "AUX0", ...); empty when not known.
bool carriesOwnChannel(const std::vector<std::string>& layout, const std::string& port);

class PipeWireSinkRouting {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  // Watches the links into the node named `sinkNodeName` on `core`.
  PipeWireSinkRouting(pw_core* core, std::string sinkNodeName, LogSink log);
  ~PipeWireSinkRouting();
  PipeWireSinkRouting(const PipeWireSinkRouting&) = delete;
  PipeWireSinkRouting& operator=(const PipeWireSinkRouting&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::host::vdriver
