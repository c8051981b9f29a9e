// The first start in both orders on the simulated devices: the feeder plays
// the tone into the virtual device's ring, KeltoLoop renders it for "Built-in
// Output", whose sound lands in a WAV file. Run under dbus-run-session.
#include "start_order.h"

namespace {

using namespace startorder;

class FirstStartOnSimulatedDevices : public ::testing::TestWithParam<Order> {};

TEST_P(FirstStartOnSimulatedDevices, RegistersTheShippedPresetsAndTheSwitchWorks) {
  ASSERT_NE(kelto::host::systemRoot(), "/") << "tests run under a root of their own";
  InstallSystemFiles();
  SimRig rig;
  FirstStart(rig, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Orders, FirstStartOnSimulatedDevices, ::testing::Values(Order::applicationFirst, Order::audioFirst, Order::valuesFirst),
                         [](const ::testing::TestParamInfo<Order>& p) { return OrderName(p.param); });

}  // namespace
