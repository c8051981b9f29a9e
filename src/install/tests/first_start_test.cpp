// A first start of the installed system: the tree that `cmake --install`
// lays out serves as the system root, the store is empty, nothing writes
// parameters. KeltoLoop loads the DSP library, which registers the shipped
// "JkPreset.mps" through EnlistPreset; the headphones then play the tone
// processed by the renderer, audible and below full scale.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "defaults.h"
#include "paths.h"
#include "service_fixture.h"
#include "testsupport.h"
#include "vdriver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelto::test::service::RemoveIpcObjectsOf;
using kelto::test::service::WaitFor;
using kelto::test::service::WritePreferences;

// Starts a program by its path, since posix_spawn does not search PATH, with stdout opened for
// appending to `output` and stderr duplicated onto it. Returns its pid, or -1 if the spawn failed.
pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Sends SIGTERM first when `terminate` is set, then blocks in waitpid with no time limit. Returns
// the exit code for a normal exit, the negated signal number if a signal ended it, or -1000 for a
// bad pid or a failed wait.
int finish(pid_t pid, bool terminate) {
  if (pid <= 0) return -1000;
  if (terminate) ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Stereo 32-bit float samples of the simulated headphones' WAV file.
std::vector<float> samples(const std::string& path) {
  // Takes the first "data" found anywhere in the bytes instead of walking the chunks, and reads
  // everything after its 8-byte chunk header as floats. A trailing partial float is dropped: 1000
  // bytes with "data" at 36 gives (1000 - 36 - 8) / 4 = 239 samples.
  const std::string bytes = slurp(path);
  std::vector<float> out;
  const std::size_t data = bytes.find("data");
  if (data == std::string::npos || data + 8 > bytes.size()) return out;
  out.resize((bytes.size() - data - 8) / 4);
  std::memcpy(out.data(), bytes.data() + data + 8, out.size() * 4);
  return out;
}

TEST(FirstStart, TheInstalledTreeRegistersTheShippedPresetsAndPlaysUnclipped) {
  const std::string root = kelto::host::systemRoot();
  // With "/" as the root, the install and the store writes below would reach the real system.
  ASSERT_NE(root, "/") << "tests run under a root of their own";
  const std::string log = root + "/first-start.log";
  // The install's own output goes to the same log, so a failed install shows why.
  ASSERT_EQ(finish(spawn({KELTO_CMAKE_COMMAND, "--install", KELTO_BUILD_DIR, "--prefix", root}, log), false), 0)
      << slurp(log);
  const std::string bin = root + "/bin";
  for (const std::string& file : {bin + "/KeltoLoop", bin + "/kelto-vdriver-feed",
                                  kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk/EnlistPreset"),
                                  kelto::host::systemPath("/Library/Application Support/Kelto/Preset/JkPreset.mps")})
    ASSERT_TRUE(fs::exists(file)) << file;
  // Only the DSP library is optional; the files checked above must be present in every build.
  if (!fs::exists(kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk/libQuorAudioAPO.so")))
    GTEST_SKIP() << "the DSP library is not built";

  const std::string out = root + "/headphones.wav";
  const std::string devices = root + "/devices.txt";
  std::ofstream(devices) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:"
                         << out << "\noutput \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n";
  // The service's own setting (the application turns it off at start): the
  // sound goes through the DSP. No effect parameter is written anywhere.
  WritePreferences("", {}, /*bypass=*/false);
  ::setenv("KELTO_SIM_AUDIO_DEVICES", devices.c_str(), 1);
  ::setenv("KELTO_AUDIO_BACKEND", "sim", 1);
  ::setenv("KELTO_LOG_STDERR", "1", 1);

  const pid_t feeder = spawn({bin + "/kelto-vdriver-feed", "--tone", "1000", "--level", "-6", "--rate", "48000"},
                             root + "/feeder.log");
  ASSERT_GT(feeder, 0);
  // The virtual driver has to be registered before KeltoLoop starts, so the service finds "Jk
  // Headphones".
  ASSERT_TRUE(WaitFor([] {
    return kelto::host::vdriver::matchService(kelto::host::vdriver::kServiceClassName) ==
           kelto::host::vdriver::kVdSuccess;
  }));
  const pid_t service = spawn({bin + "/KeltoLoop"}, log);
  ASSERT_GT(service, 0);
  // 2 channels × 48000 frames × 4 = 384000 floats, which is four seconds of stereo.
  const bool played = WaitFor([&] { return samples(out).size() >= 2u * 48000u * 4u; }, 30.0);
  // 15 means a normal exit with status 15 after SIGTERM; a service killed by the signal would give
  // -15 instead.
  EXPECT_EQ(finish(service, true), 15);
  // Cleanup runs before the ASSERT below, so a failed wait still stops both processes and removes
  // the service's IPC objects.
  RemoveIpcObjectsOf(service);
  finish(feeder, true);
  ASSERT_TRUE(played) << slurp(log);

  // The store is read only after the service has ended, so every registration it made is already
  // in place.
  kelto::host::defaults::Suite suite("group.Kelto.Quor.Defaults");
  EXPECT_TRUE(suite.value("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default", "DefaultPreset"))
      << "EnlistPreset registered the shipped file";
  // Param2040 stays unset unless the renderer is on; the ASSERT stops the test before a missing
  // value is dereferenced.
  const auto active = suite.value("HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", "Param2040");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->asDouble(), 1.0) << "the renderer is on";

  // The last two seconds: a -6 dBFS tone rendered for the headphones.
  const std::vector<float> all = samples(out);
  // 2 × 96000 floats is 96000 stereo frames, the last two seconds at 48 kHz. The wait above
  // ensured at least four seconds had been written.
  const std::span<const float> tail(all.data() + all.size() - 2 * 96000, 2 * 96000);
  std::vector<float> left, right;
  // Interleaved samples: even indices are the left channel and odd ones the right.
  for (std::size_t i = 0; i + 1 < tail.size(); i += 2) left.push_back(tail[i]), right.push_back(tail[i + 1]);
  float peak = 0.0f;
  for (float v : tail) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
  }
  const double l = kelto::test::magnitudeAt(left, 1000.0, 48000.0);
  const double r = kelto::test::magnitudeAt(right, 1000.0, 48000.0);
  std::printf("first start: peak %.3f (%.1f dBFS), tone left %.1f dBFS, right %.1f dBFS\n", static_cast<double>(peak),
              20.0 * std::log10(static_cast<double>(peak)), 20.0 * std::log10(l), 20.0 * std::log10(r));
  EXPECT_LT(peak, 0.999f) << "not clipped";
  // magnitudeAt gives a linear amplitude, so 0.01 is -40 dBFS.
  EXPECT_GT(l, 0.01) << "audible on the left";
  EXPECT_GT(r, 0.01) << "audible on the right";
  // The feeder plays the same tone on both sides, so a left-to-right difference above 1e-3 shows
  // the renderer changed the sound.
  EXPECT_GT(kelto::test::compareBuffers(left, right).maxError, 1e-3) << "rendered, not the dry tone";
}

}  // namespace
