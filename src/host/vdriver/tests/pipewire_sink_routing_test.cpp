// Which links of a client into "Jk Headphones" carry the client's own sound.
#include "pipewire_sink_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelto::host::vdriver::carriesOwnChannel;

struct LayoutCase {
  const char* name;
  std::vector<std::string> layout;
  std::vector<std::string> linked;  // of the sink's eight, the ports that stay linked
};

const std::vector<std::string> kSinkPorts = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};

TEST(SinkRouting, OnlyTheClientsOwnChannelsStayLinked) {
  const LayoutCase cases[] = {
      {"mono", {"MONO"}, {"FC"}},
      {"one unpositioned channel", {"AUX0"}, {"FC"}},
      {"a single left channel", {"FL"}, {"FL"}},
      {"stereo", {"FL", "FR"}, {"FL", "FR"}},
      {"quad", {"FL", "FR", "RL", "RR"}, {"FL", "FR", "RL", "RR"}},
      {"5.1", {"FL", "FR", "FC", "LFE", "RL", "RR"}, {"FL", "FR", "FC", "LFE", "RL", "RR"}},
      {"5.1 with side pair", {"FL", "FR", "FC", "LFE", "SL", "SR"}, {"FL", "FR", "FC", "LFE", "SL", "SR"}},
      {"7.1", kSinkPorts, kSinkPorts},
      // The mixer folds a channel the sink lacks into the sink's: all stay.
      {"6.1 with a rear centre", {"FL", "FR", "FC", "LFE", "SL", "SR", "RC"}, kSinkPorts},
      {"unpositioned pair", {"AUX0", "AUX1"}, kSinkPorts},
      {"unknown layout", {}, kSinkPorts},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> linked;
    for (const std::string& port : kSinkPorts)
      if (carriesOwnChannel(c.layout, port)) linked.push_back(port);
    EXPECT_EQ(linked, c.linked);
  }
}

TEST(SinkRouting, PortsOfUnknownPositionStayLinked) {
  EXPECT_TRUE(carriesOwnChannel({"MONO"}, ""));
  EXPECT_TRUE(carriesOwnChannel({"FL", "FR"}, "AUX3"));
  EXPECT_TRUE(carriesOwnChannel({"FL", "FR"}, "MONO"));
}

}  // namespace
