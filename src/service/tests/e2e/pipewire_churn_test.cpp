// KeltoLoop while clients come and die (the session and its helpers:
// pipewire_session.h).
#include "pipewire_session.h"
#include "vdriver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kelto::test::pipewire;
using namespace std::chrono_literals;

constexpr int kBursts = 20;
constexpr int kClientsPerBurst = 20;
constexpr int kRounds = 12;
constexpr int kClientsPerRound = 12;

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Links into "Jk Headphones" go away while the service's data thread runs:
// those the sink removes itself as a client starts, those of clients that
// end, and those of a client killed with its last cycle's data still in
// them. One client plays all along, so the sink runs through every burst of
// short clients, every fourth of which dies 50 ms after its start.
// Afterwards the service plays on and keeps nothing of the clients.
TEST_F(PipeWireService, ClientsKilledWhilePlayingLeaveTheServicePlayingAndHoldingNothingOfThem) {
  startService(ServiceOptions{});
  const std::string log = (dir_ / "clients.log").string();
  const std::string clip = file("clip.wav", tones(0.2, {{500, 0.3}, {600, 0.3}}), 2);
  const std::size_t descriptors = OpenDescriptors(service_);
  const pid_t along =
      spawn({"pw-play", "--target", "jk_headphones", file("along.wav", tones(90.0, {{300, 0.1}}), 2)}, log);

  std::vector<pid_t> clients;
  for (int burst = 0; burst < kBursts && serviceRuns(); ++burst) {
    std::vector<pid_t> killed;
    for (int i = 0; i < kClientsPerBurst; ++i) {
      clients.push_back(spawn({"pw-play", "--target", "jk_headphones", clip}, log));
      if (i % 4 == 3) killed.push_back(clients.back());
    }
    std::this_thread::sleep_for(50ms);
    for (pid_t p : killed) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(2s);
  }
  ::kill(along, SIGKILL);
  waitFor(along, 10s);
  for (pid_t p : clients) ::kill(p, SIGKILL);
  for (pid_t p : clients) waitFor(p, 10s);
  ASSERT_TRUE(serviceRuns()) << "the service died among the clients";
  EXPECT_TRUE(eventually([&] { return OpenDescriptors(service_) <= descriptors; }, 20s))
      << OpenDescriptors(service_) << " descriptors open, " << descriptors << " before the clients came";
  // Through the pulse server, whose stream keeps seconds of the tone ahead
  // of the graph, so a loaded machine does not starve it.
  const pid_t steady =
      spawn({"paplay", "-d", "jk_headphones", file("steady.wav", tones(30.0, {{700, 0.2}, {900, 0.2}}), 2)}, log);
  ASSERT_TRUE(eventually([] { return output("pw-link -l").find("paplay:output_FL") != std::string::npos; }, 20s))
      << "no client reaches \"Jk Headphones\" any more";
  std::this_thread::sleep_for(1s);
  const Recording r = record({"sleep", "3"});
  EXPECT_NEAR(r.level(0, 700, 0.5, 2.5), 0.2, 0.01) << "no sound after the clients";
  EXPECT_NEAR(r.level(1, 900, 0.5, 2.5), 0.2, 0.01) << "no sound after the clients";
  ::kill(steady, SIGKILL);
  waitFor(steady, 10s);

  stopService();
  std::ifstream in(dir_ / "service.log");
  std::stringstream text;
  text << in.rdbuf();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(text.str().find(report), std::string::npos) << "a sanitizer report: " << report;
}

// Short clients start while the service restarts its playback (a new
// buffer size) and while it puts back a ring that was cut short. Each ends
// once its sound has played, and the service keeps nothing of them.
TEST_F(PipeWireService, ShortClientsDuringPlaybackRestartsAndRingRepairsAllEnd) {
  startService({});
  const std::string log = (dir_ / "clients.log").string();
  const std::string clip = file("short.wav", tones(0.2, {{500, 0.3}, {600, 0.3}}), 2);
  const std::string ring = kelto::host::vdriver::objectPathOf(service_);
  ASSERT_FALSE(ring.empty());
  const std::size_t descriptors = OpenDescriptors(service_);
  KeltoLoopRemoteClient remote;
  const pid_t steady =
      spawn({"pw-play", "--target", "jk_headphones", file("steady.wav", tones(120.0, {{700, 0.2}, {900, 0.2}}), 2)}, log);

  std::vector<pid_t> clients;
  for (int round = 0; round < kRounds && serviceRuns(); ++round) {
    std::thread disturber([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
      if (round % 2 == 0) {
        const std::uint16_t frames = round % 4 == 0 ? 512 : 1024;
        EXPECT_TRUE(eventually(
            [&] {
              try {
                return remote.SetBufferSize(frames) == 0;
              } catch (const KeltoLoopRemoteError&) {
                return false;
              }
            },
            60s));
      } else {
        const int fd = ::open(ring.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
          EXPECT_EQ(::ftruncate(fd, 0), 0);
          ::close(fd);
        }
      }
    });
    for (int i = 0; i < kClientsPerRound; ++i) {
      clients.push_back(spawn({"pw-play", "--target", "jk_headphones", clip}, log));
      std::this_thread::sleep_for(50ms);
      if (i % 4 == 3) ::kill(clients.back(), SIGKILL);
    }
    disturber.join();
    std::this_thread::sleep_for(500ms);
  }
  // Each has had a minute by the time the last one is given up on.
  std::vector<pid_t> running = clients;
  eventually(
      [&] {
        std::erase_if(running, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
        return running.empty();
      },
      60s);
  const std::size_t hung = running.size();
  ::kill(steady, SIGKILL);
  waitFor(steady, 10s);
  for (pid_t p : running) {
    ::kill(p, SIGKILL);
    waitFor(p, 10s);
  }
  EXPECT_EQ(hung, 0u) << "of " << clients.size() << " clients, these did not end";
  ASSERT_TRUE(serviceRuns());
  EXPECT_TRUE(eventually([&] { return OpenDescriptors(service_) <= descriptors; }, 20s))
      << OpenDescriptors(service_) << " descriptors open, " << descriptors << " before the clients came";
}

}  // namespace
