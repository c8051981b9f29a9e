// Which links of a client into "Jk Headphones" carry the client's own sound.
#include "pipewire_sink_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelto::host::vdriver::carriesOwnChannel;
using kelto::host::vdriver::linkedChannels;
using kelto::host::vdriver::needsPlainMixer;

struct LayoutCase {
  const char* name;
  std::vector<std::string> layout;
  std::vector<std::string> linked;  // of the sink's eight, the ports that stay linked
  bool plainMixer;                  // the client's upmix has to be off
};

const std::vector<std::string> kSinkPorts = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};

TEST(SinkRouting, OnlyTheClientsOwnChannelsAndTheirFoldsStayLinked) {
  const LayoutCase cases[] = {
      // Mono is copied everywhere, but only the front pair unfiltered.
      {"mono", {"MONO"}, {"FL", "FR"}, false},
      {"one unpositioned channel", {"AUX0"}, {"FL", "FR"}, false},
      {"a single left channel", {"FL"}, {"FL"}, false},
      {"a single centre channel", {"FC"}, {"FC"}, false},
      {"stereo", {"FL", "FR"}, {"FL", "FR"}, false},
      {"3.0", {"FL", "FR", "FC"}, {"FL", "FR", "FC"}, false},
      {"quad", {"FL", "FR", "RL", "RR"}, {"FL", "FR", "RL", "RR"}, false},
      {"5.1", {"FL", "FR", "FC", "LFE", "RL", "RR"}, {"FL", "FR", "FC", "LFE", "RL", "RR"}, false},
      {"5.1 with side pair", {"FL", "FR", "FC", "LFE", "SL", "SR"}, {"FL", "FR", "FC", "LFE", "SL", "SR"}, false},
      {"7.1", kSinkPorts, kSinkPorts, false},
      // A channel the sink lacks reaches it through the mixer's fold; where
      // the fold lands on a channel the upmix would fill, the upmix goes.
      {"front pair and a rear centre", {"FL", "FR", "RC"}, {"FL", "FR", "RL", "RR"}, true},
      {"6.1 with a rear centre", {"FL", "FR", "FC", "LFE", "SL", "SR", "RC"}, kSinkPorts, true},
      {"7.1 with a rear centre", {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR", "RC"}, kSinkPorts, false},
      {"front pair of centre", {"FL", "FR", "FLC", "FRC"}, {"FL", "FR"}, false},
      // The mixer has no place for a wide pair: only the front pair sounds.
      {"front and wide pairs", {"FL", "FR", "FLW", "FRW"}, {"FL", "FR"}, false},
      {"unpositioned pair", {"AUX0", "AUX1"}, kSinkPorts, false},
      {"unknown layout", {}, kSinkPorts, false},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkedChannels(c.layout), c.linked);
    std::vector<std::string> linked;
    for (const std::string& port : kSinkPorts)
      if (carriesOwnChannel(c.layout, port)) linked.push_back(port);
    EXPECT_EQ(linked, c.linked);
    EXPECT_EQ(needsPlainMixer(c.layout), c.plainMixer);
  }
}

TEST(SinkRouting, PortsOfUnknownPositionStayLinked) {
  EXPECT_TRUE(carriesOwnChannel({"MONO"}, ""));
  EXPECT_TRUE(carriesOwnChannel({"FL", "FR"}, "AUX3"));
  EXPECT_TRUE(carriesOwnChannel({"FL", "FR"}, "MONO"));
}

}  // namespace
