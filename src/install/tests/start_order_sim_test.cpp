// The first start in both orders on the simulated devices: the feeder plays
// the tone into the virtual device's ring, KeltoLoop renders it for "Built-in
// Output", whose sound lands in a WAV file. Run under dbus-run-session.
#include "start_order.h"
#include "vdriver.h"

namespace {

using namespace startorder;
using kelto::test::service::WaitFor;

class SimRig : public Rig {
 public:
  ~SimRig() override {
    Finish(service_, SIGTERM);
    Finish(feeder_, SIGTERM);
    RemoveWhatTheProgramsLeft();
    if (::testing::Test::HasFailure()) {
      const std::string log = Slurp(log_);
      std::printf("---- service log (end) ----\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
  }

  void StartAudio() override {
    const std::string devices = root_ + "/devices.txt";
    {
      FILE* file = std::fopen(devices.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fprintf(file,
                   "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:%s\n"
                   "output \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n",
                   out_.c_str());
      std::fclose(file);
    }
    // The service's own setting (the application turns it off at start): the
    // sound goes through the DSP.
    kelto::test::service::WritePreferences("", {}, /*bypass=*/false);
    ::setenv("KELTO_SIM_AUDIO_DEVICES", devices.c_str(), 1);
    ::setenv("KELTO_AUDIO_BACKEND", "sim", 1);
    ::setenv("KELTO_LOG_STDERR", "1", 1);
    feeder_ = Spawn({KELTO_FEEDER, "--tone", "1000", "--level", "-12", "--rate", "48000"}, root_ + "/feeder.log");
    ASSERT_GT(feeder_, 0);
    Started().push_back(feeder_);
    ASSERT_TRUE(WaitFor([] {
      return kelto::host::vdriver::matchService(kelto::host::vdriver::kServiceClassName) ==
             kelto::host::vdriver::kVdSuccess;
    }));
    service_ = Spawn({KELTO_SERVICE_PROGRAM}, log_);
    ASSERT_GT(service_, 0);
    Started().push_back(service_);
    ASSERT_TRUE(WaitFor([&] { return Frames() >= static_cast<std::size_t>(kRate); }, 30.0)) << "nothing played";
  }

  Levels Listen() override {
    const std::size_t start = Frames();
    const auto wanted = start + static_cast<std::size_t>(1.5 * kRate);
    if (!WaitFor([&] { return Frames() >= wanted; }, 30.0)) return {-200.0, -200.0};
    const std::vector<float> all = ReadWav(out_);
    // The first half of the stretch lets a change that is still on its way settle.
    const double from = static_cast<double>(start) / kRate + 0.75;
    const double to = static_cast<double>(wanted) / kRate;
    return {MedianDb(all, 0, from, to), MedianDb(all, 1, from, to)};
  }

 private:
  // Stereo frames in the headphones' file so far (its header is small).
  std::size_t Frames() const {
    std::error_code ec;
    const auto bytes = fs::file_size(out_, ec);
    return ec || bytes < 64 ? 0 : static_cast<std::size_t>((bytes - 64) / 8);
  }

  const std::string root_ = kelto::host::systemRoot();
  const std::string out_ = root_ + "/headphones.wav";
  const std::string log_ = root_ + "/service.log";
  pid_t feeder_ = -1;
  pid_t service_ = -1;
};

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
