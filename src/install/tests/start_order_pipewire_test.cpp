// The first start in both orders on a private PipeWire session
// (scripts/pw-session: its own bus, pipewire, wireplumber, pipewire-pulse and
// a null sink "CI Headphones" as the headphones): pw-play plays the tone into
// "Jk Headphones", pw-record records the headphones.
#include "pipewire_rig.h"
#include "start_order.h"

namespace {

using namespace startorder;

class FirstStartOnPipeWire : public ::testing::TestWithParam<Order> {};

TEST_P(FirstStartOnPipeWire, RegistersTheShippedPresetsAndTheSwitchWorks) {
  ASSERT_NE(kelto::host::systemRoot(), "/") << "tests run under a root of their own";
  InstallSystemFiles();
  PipeWireRig rig;
  ASSERT_TRUE(rig.SessionUp());
  FirstStart(rig, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Orders, FirstStartOnPipeWire, ::testing::Values(Order::applicationFirst, Order::audioFirst),
                         [](const ::testing::TestParamInfo<Order>& p) { return OrderName(p.param); });

}  // namespace
