// The service program for minutes (KELTO_SOAK_SECONDS, default 180) with,
// all at once:
// - a feeder playing a -12 dBFS 1 kHz tone into the ring;
// - a poisoner that every 3 s overwrites the ring's samples for half a second
//   with FLT_MAX, -FLT_MAX, 1e30, NaN and infinity;
// - a store writer that keeps rewriting effect parameters in the user-defaults
//   suite (when kelto-defaults is built);
// - a hostile client that floods connections, pipelines calls it never reads,
//   sends oversized and garbage messages, unknown device names and buffer
//   sizes the device refuses, and repeats one setting thousands of times;
//   a well-behaved query after each round counts whether the service still
//   answers.
// With the DSP library built, the service runs it (renderer on, not bypassed).
// Reported at the end: gaps in the played sound after the start silence,
// non-finite and out-of-range samples, the service's memory and descriptors,
// unanswered queries and the exit status at SIGTERM.
#include "I_KeltoLoop.h"
#include "KeltoLoop.capnp.h"
#include "KeltoLoopRemoteClient.h"
#include "ipc_cleanup.h"
#include "paths.h"
#include "vdriver.h"

#include <benchmark/benchmark.h>

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The child appends its stdout and stderr to logFile, creating it with mode 0600 if needed, then
// runs argv[0] as a path with no PATH search. If execv returns, the child ends with status 127,
// which Wait reports as 127. The parent gets the pid exactly as fork returned it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // execv takes a null-terminated array of non-const char pointers. The const_cast only fits
    // that signature, and the strings live until exec replaces the process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Returns the exit code after a normal exit and the negated signal number after a kill, so a
// default SIGTERM gives -15. It returns -1000 if waitpid does not report this pid.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The number after "VmRSS:" is in kB. std::stol skips the leading spaces and stops at " kB".
// Returns -1 if the file or the line is missing.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Counts the entries of /proc/<pid>/fd. An error while opening or advancing ends the count, so a
// process that has gone yields 0 or a partial figure.
long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Polls every 20 ms until done holds or the time is up, then asks once more. A condition that
// turns true during the last sleep therefore still counts.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// ---- the hostile client's raw messages ----

int ConnectRaw() {
  // A plain socket with no RPC layer, so bytes the client library would never send can be written.
  const std::string path = KeltoLoopSocketPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most the size minus one, so the zeroed addr keeps its terminator. A longer path is
  // cut short.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // On either failure, closes the socket if one was made and returns -1.
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Serialises the message in its flat framed form (segment table, then segments) as bytes ready for
// send.
std::vector<char> Flat(capnp::MessageBuilder& message) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::vector<char>(bytes.begin(), bytes.end());
}

// Asks for the peer's main interface as question 0. Every Call below targets the answer to that
// question.
std::vector<char> Bootstrap() {
  capnp::MallocMessageBuilder message;
  message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
  return Flat(message);
}

// Each call targets the promised answer of question 0, so it can follow the bootstrap at once
// without waiting for a reply. caps adds that many sender-hosted capability entries with export
// ids 1 to caps.
std::vector<char> Call(std::uint32_t question, unsigned caps) {
  capnp::MallocMessageBuilder message;
  auto call = message.initRoot<capnp::rpc::Message>().initCall();
  call.setQuestionId(question);
  call.initTarget().initPromisedAnswer().setQuestionId(0);
  call.setInterfaceId(capnp::typeId<kelto::wire::KeltoLoop>());
  call.setMethodId(2);  // GetCurrentSettings
  auto params = call.initParams();
  params.getContent().initAs<kelto::wire::KeltoLoop::GetCurrentSettingsParams>();
  auto table = params.initCapTable(caps);
  for (unsigned i = 0; i < caps; ++i) table[i].setSenderHosted(i + 1);
  return Flat(message);
}

// Sends until done, the peer closes, or it stops taking bytes for `stallMs`.
void SendHostile(int fd, const std::vector<char>& bytes, int stallMs) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Non-blocking, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
    // would end the bench.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // A full send buffer waits up to stallMs for room. A timeout or any other error gives up and
    // leaves the message partly sent.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, stallMs) <= 0) return;
  }
}

// Written by the client thread and read by the bench only after join. unansweredAfter is indexed
// by round % 5, in the order of the kinds named in the report.
struct HostileFigures {
  std::atomic<long> rounds{0};
  std::atomic<long> unansweredQueries{0};
  std::atomic<long> unansweredAfter[5] = {};  // by the kind of round before the query
  std::atomic<long> acceptedBadRequests{0};  // refused setters that answered 0
};

void HostileClient(const std::atomic<bool>& stop, HostileFigures& figures) {
  const std::vector<char> bootstrap = Bootstrap();
  std::vector<char> pipelined;
  // 20000 GetCurrentSettings calls with question ids 1 to 20000, joined into one stream so a
  // single send carries them all.
  for (std::uint32_t q = 1; q <= 20000; ++q) {
    const std::vector<char> call = Call(q, 0);
    pipelined.insert(pipelined.end(), call.begin(), call.end());
  }
  // The bootstrap followed by one call whose capability table has 400,000 entries.
  std::vector<char> oversized = bootstrap;
  {
    const std::vector<char> call = Call(1, 400000);
    oversized.insert(oversized.end(), call.begin(), call.end());
  }
  // 64 KiB from a fixed-seed linear congruential generator, keeping the top byte of each step, so
  // every run sends the same bytes.
  std::vector<char> garbage(65536);
  std::uint32_t seed = 99;
  for (char& c : garbage) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  // One ordinary client, reused across rounds, with a 5000 ms timeout.
  KeltoLoopRemoteClient client({"", std::chrono::milliseconds(5000)});
  // Rounds cycle through five kinds. stop is checked only between rounds and inside the loops of
  // kinds 3 and 4, so stopping can wait for the one-second sleeps and the send stalls.
  for (unsigned round = 0; !stop.load(); ++round) {
    switch (round % 5) {
      case 0: {  // more connections than the cap, held open and silent
        std::vector<int> fds;
        // Connections that fail are simply left out of fds.
        for (int i = 0; i < 48; ++i)
          if (const int fd = ConnectRaw(); fd >= 0) fds.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        for (int fd : fds) ::close(fd);
        break;
      }
      case 1: {  // calls it never reads the answers of
        if (const int fd = ConnectRaw(); fd >= 0) {
          // The replies to the bootstrap and the 20000 calls are never read.
          SendHostile(fd, bootstrap, 500);
          SendHostile(fd, pipelined, 500);
          std::this_thread::sleep_for(std::chrono::milliseconds(1000));
          ::close(fd);
        }
        break;
      }
      case 2: {  // one message with a 400,000-entry capability table, then garbage
        if (const int fd = ConnectRaw(); fd >= 0) {
          SendHostile(fd, oversized, 500);
          ::close(fd);
        }
        if (const int fd = ConnectRaw(); fd >= 0) {
          SendHostile(fd, garbage, 500);
          ::close(fd);
        }
        break;
      }
      case 3: {  // names of no device and sizes no device takes
        try {
          // Each of up to 100 steps tries a fresh unknown device name and a buffer size of 8192. A
          // result of 0 from either counts as a bad request taken. A client error ends the loop
          // early.
          for (int i = 0; i < 100 && !stop.load(); ++i) {
            if (client.SetRenderDevice("Nowhere " + std::to_string(round * 100 + static_cast<unsigned>(i))) == 0)
              ++figures.acceptedBadRequests;
            if (client.SetBufferSize(8192) == 0) ++figures.acceptedBadRequests;
          }
        } catch (const KeltoLoopRemoteError&) {
        }
        break;
      }
      case 4: {  // one setting repeated thousands of times, unchanged
        try {
          // 512 matches the BufferSize in the preferences written below, so no call changes
          // anything.
          for (int i = 0; i < 2000 && !stop.load(); ++i) client.SetBufferSize(512);
        } catch (const KeltoLoopRemoteError&) {
        }
        break;
      }
    }
    // One ordinary query after every round. A failure counts in the total and against the kind of
    // round just run.
    try {
      client.GetCurrentSettings();
    } catch (const KeltoLoopRemoteError&) {
      ++figures.unansweredQueries;
      ++figures.unansweredAfter[round % 5];
    }
    ++figures.rounds;
  }
}

// Every 3 s, half a second of values no application plays.
void Poisoner(const std::atomic<bool>& stop, std::atomic<long>& bursts, pid_t driver) {
  // Reached as any process of the user reaches it: through the driver's descriptor.
  const int fd = ::open(kelto::host::vdriver::objectPathOf(driver).c_str(), O_RDWR | O_CLOEXEC);
  // Any failure in open, fstat or mmap ends the thread quietly, so poison_bursts stays at 0.
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  // The whole object is mapped. Closing the descriptor afterwards leaves the mapping valid.
  const auto bytes = static_cast<std::size_t>(st.st_size);
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return;
  const std::size_t offset = kelto::host::vdriver::kControlBytes + kelto::host::vdriver::kRingHeaderBytes;
  auto* samples = reinterpret_cast<float*>(static_cast<char*>(base) + offset);
  // Every float from the end of the ring header to the end of the mapping.
  const std::size_t count = (bytes - offset) / sizeof(float);
  const float values[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e30f,
                          std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (unsigned burst = 0; !stop.load(); ++burst) {
    // The 3 s wait runs in 20 ms steps, so a stop is seen within about 20 ms.
    for (int i = 0; i < 3000 / 20 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Bursts cycle through the five values: burst 0 writes FLT_MAX, burst 4 writes infinity, and
    // burst 5 starts over with FLT_MAX.
    const float v = values[burst % std::size(values)];
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < end && !stop.load()) {
      // Relaxed atomic stores make each float write whole while the feeder and reader use the
      // ring. Rewriting every 5 ms for 500 ms covers samples the feeder writes in between.
      for (std::size_t i = 0; i < count; ++i) std::atomic_ref<float>(samples[i]).store(v, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ++bursts;
  }
  ::munmap(base, bytes);
}

#ifdef KELTO_DEFAULTS_PROGRAM
constexpr const char* kGeneralKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";

// Runs the defaults program to completion and returns its status as Wait reports it.
int WriteParameter(const std::string& name, const std::string& value, const std::string& log) {
  return Wait(Spawn({KELTO_DEFAULTS_PROGRAM, "write", "group.Kelto.Quor.Defaults", kGeneralKey, name, "-double", value},
                    log));
}

void StoreWriter(const std::atomic<bool>& stop, std::atomic<long>& writes, const std::string& log) {
  // Parameters a user turns while listening: gain and room of the renderer.
  const char* names[] = {"Param2046", "Param2047", "Param2041"};
  for (unsigned i = 0; !stop.load(); ++i) {
    // Values cycle from -3 to 3: i = 0 gives -3, i = 6 gives 3, i = 7 gives -3 again. With names
    // cycling every 3, the (name, value) pairs repeat every 21 writes.
    const std::string value = std::to_string(static_cast<int>(i % 7) - 3);
    if (WriteParameter(names[i % std::size(names)], value, log) == 0) ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
#endif

struct PlayedFigures {
  double seconds = 0;
  long gaps = 0;
  double gapSeconds = 0;
  long nonFinite = 0;
  long beyondCeiling = 0;
  double peak = 0;
};

// Gaps: runs of at least 5 ms of exact silence on both channels after the
// first sound (the start silence is the service's own).
PlayedFigures Analyse(const std::string& wavPath, double rate) {
  PlayedFigures f;
  std::ifstream in(wavPath, std::ios::binary);
  std::vector<char> header(44);
  // Skips a 44-byte header without checking it, then reads the rest as interleaved stereo 32-bit
  // floats.
  if (!in.read(header.data(), 44)) return f;
  std::vector<float> block(2 * 65536);
  bool started = false;
  long run = 0;
  long frames = 0;
  // At 48000 Hz a gap is at least 240 frames.
  const long minRun = static_cast<long>(rate * 0.005);
  // A silent run counts only after the first sound, so the service's start silence is ignored.
  // Shorter runs are dropped.
  auto endRun = [&] {
    if (started && run >= minRun) {
      ++f.gaps;
      f.gapSeconds += static_cast<double>(run) / rate;
    }
    run = 0;
  };
  while (in) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(float)));
    // Whole frames only; a partial frame at the end of the file is ignored.
    const auto got = static_cast<std::size_t>(in.gcount()) / (2 * sizeof(float));
    for (std::size_t i = 0; i < got; ++i) {
      const float l = block[2 * i], r = block[2 * i + 1];
      ++frames;
      for (float v : {l, r}) {
        // Non-finite samples are left out of the peak and the ceiling count. Because such a frame
        // is not exact zero, it also ends a silent run.
        if (!std::isfinite(v)) {
          ++f.nonFinite;
          continue;
        }
        f.peak = std::max(f.peak, static_cast<double>(std::fabs(v)));
        if (std::fabs(v) > 1.0625f) ++f.beyondCeiling;
      }
      if (l == 0.0f && r == 0.0f) {
        ++run;
      } else {
        endRun();
        started = true;
      }
    }
  }
  // A silent run that reaches the end of the file counts too.
  endRun();
  f.seconds = static_cast<double>(frames) / rate;
  return f;
}

void BM_ServiceSoak(benchmark::State& state) {
  double seconds = 180.0;
  // The floor is 10 s, and an unreadable value makes atof return 0, which also gives 10.
  if (const char* s = std::getenv("KELTO_SOAK_SECONDS")) seconds = std::max(10.0, std::atof(s));

  char tmpl[] = "/tmp/kelto-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl;
  ::setenv("KELTO_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("KELTO_IPC_NAMESPACE", ("soak" + std::to_string(::getpid())).c_str(), 1);
  // The segments its programs make are noted there, for the clean-up at the end.
  ::setenv(kelto::test::kIpcLedgerVariable, (dir + "/sysv-ledger").c_str(), 0);
  ::setenv("KELTO_LOG_STDERR", "1", 1);
  const std::string out = dir + "/out.wav", devices = dir + "/devices.txt", log = dir + "/service.log";
  // The built-in output is the default device and writes what it plays to out.wav, which Analyse
  // reads at the end. The 8-channel virtual device is the one the feeder fills.
  std::ofstream(devices) << "output \"Built-in Output\" transport=bltn jack=hdpn rate=48000 default alert sink=wav:"
                         << out << "\noutput \"USB DAC\" rate=48000\n"
                         << "output \"Jk Headphones\" channels=8 transport=virt volume=1 rate=48000\n";
  ::setenv("KELTO_SIM_AUDIO_DEVICES", devices.c_str(), 1);
  ::setenv("KELTO_AUDIO_BACKEND", "sim", 1);

  // True only if both parameter writes exit 0. It decides whether the preferences bypass the DSP.
  bool withDsp = false;
#if defined(KELTO_APO_LIBRARY) && defined(KELTO_DEFAULTS_PROGRAM)
  {
    const std::string folder = kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk");
    fs::create_directories(folder);
    fs::create_symlink(KELTO_APO_LIBRARY, folder + "/libQuorAudioAPO.so");
    fs::create_symlink(KELTO_SHELL_LIBRARY, folder + "/libQuorAudioShell.so");
    // Unmuted effect, renderer on.
    withDsp = WriteParameter("Param2", "0", dir + "/defaults.log") == 0 &&
              WriteParameter("Param2040", "1", dir + "/defaults.log") == 0;
  }
#endif
  {
    const std::string prefs = dir + "/home/Library/Preferences/Kelto Preferences";
    fs::create_directories(prefs);
    std::ofstream(prefs + "/KeltoLoop.Preferences")
        << "KeltoLoopPreferences:\n  Device: Built-in Output\n  SampleRate: 48000\n  BufferSize: 512\n"
        << "  Mute: false\n  RecordToFile: false\n  BypassAPOProcessing: " << (withDsp ? "false" : "true")
        << "\n  AlwaysSetVirtaulDeviceAsDefault: false\n  DeviceHistory: []\n";
  }

  // The feeder starts first and the bench waits up to 20 s for its driver to be found. The result
  // of that wait is not checked.
  const pid_t feeder =
      Spawn({KELTO_FEEDER_PROGRAM, "--tone", "1000", "--level", "-12", "--rate", "48000"}, dir + "/feeder.log");
  WaitFor(
      [] {
        return kelto::host::vdriver::matchService(kelto::host::vdriver::kServiceClassName) ==
               kelto::host::vdriver::kVdSuccess;
      },
      20);
  const pid_t service = Spawn({KELTO_SERVICE_PROGRAM}, log);
  KeltoLoopRemoteClient probe({"", std::chrono::milliseconds(2000)});
  // Serving means a query names "Built-in Output" within 30 s.
  const bool serving = WaitFor(
      [&] {
        try {
          return probe.GetCurrentSettings().m_Device == "Built-in Output";
        } catch (const KeltoLoopRemoteError&) {
          return false;
        }
      },
      30);
  // 8 * 48000 * 2 = 768,000 bytes past the header. At 8 bytes per stereo float frame that is
  // 96,000 frames, 2 s at 48 kHz.
  WaitFor([&] { return fs::exists(out) && fs::file_size(out) > 44 + 8 * 48000 * 2; }, 30);
  const long rssStart = ResidentKiB(service), fdsStart = OpenDescriptors(service);

  std::atomic<bool> stop{false};
  HostileFigures hostile;
  std::atomic<long> bursts{0}, writes{0};
  long rssPeak = rssStart, fdsPeak = fdsStart;
  // Iterations(1) makes this body run once, so the totals below cover one soak.
  for (auto _ : state) {
    std::thread client(HostileClient, std::cref(stop), std::ref(hostile));
    std::thread poisoner(Poisoner, std::cref(stop), std::ref(bursts), feeder);
#ifdef KELTO_DEFAULTS_PROGRAM
    std::thread writer(StoreWriter, std::cref(stop), std::ref(writes), dir + "/defaults.log");
#endif
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // Memory and descriptors are sampled once per second, keeping the peaks.
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rssPeak = std::max(rssPeak, ResidentKiB(service));
      fdsPeak = std::max(fdsPeak, OpenDescriptors(service));
    }
    // Every worker watches the same flag, so the joins below wait only for the current round or
    // burst to notice it.
    stop = true;
    client.join();
    poisoner.join();
#ifdef KELTO_DEFAULTS_PROGRAM
    writer.join();
#endif
  }
  // Let the connections the client left go before the last look.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssEnd = ResidentKiB(service), fdsEnd = OpenDescriptors(service);
  bool answersAtEnd = false;
  try {
    answersAtEnd = probe.GetCurrentSettings().m_Device == "Built-in Output";
  } catch (const KeltoLoopRemoteError&) {
  }
  ::kill(service, SIGTERM);
  // 0 after a clean shutdown, -15 if SIGTERM ended the service by its default action.
  const int exitStatus = Wait(service);
  ::kill(feeder, SIGTERM);
  Wait(feeder);
  kelto::test::RemoveIpcObjectsOf(service);
  // Read after the service has ended, so the recording is complete.
  const PlayedFigures played = Analyse(out, 48000.0);

  state.counters["with_dsp"] = withDsp ? 1 : 0;
  state.counters["serving_at_start"] = serving ? 1 : 0;
  state.counters["answers_at_end"] = answersAtEnd ? 1 : 0;
  state.counters["exit_status"] = exitStatus;
  state.counters["played_s"] = played.seconds;
  state.counters["gaps"] = static_cast<double>(played.gaps);
  state.counters["gap_s"] = played.gapSeconds;
  state.counters["non_finite_samples"] = static_cast<double>(played.nonFinite);
  state.counters["samples_beyond_ceiling"] = static_cast<double>(played.beyondCeiling);
  state.counters["peak"] = played.peak;
  state.counters["rss_start_KiB"] = static_cast<double>(rssStart);
  state.counters["rss_peak_KiB"] = static_cast<double>(rssPeak);
  state.counters["rss_end_KiB"] = static_cast<double>(rssEnd);
  state.counters["fds_start"] = static_cast<double>(fdsStart);
  state.counters["fds_peak"] = static_cast<double>(fdsPeak);
  state.counters["fds_end"] = static_cast<double>(fdsEnd);
  state.counters["hostile_rounds"] = static_cast<double>(hostile.rounds.load());
  state.counters["unanswered_queries"] = static_cast<double>(hostile.unansweredQueries.load());
  const char* kinds[] = {"flood", "unread", "oversized", "refused", "repeated"};
  for (int k = 0; k < 5; ++k)
    state.counters[std::string("unanswered_after_") + kinds[k]] = static_cast<double>(hostile.unansweredAfter[k].load());
  state.counters["bad_requests_taken"] = static_cast<double>(hostile.acceptedBadRequests.load());
  state.counters["poison_bursts"] = static_cast<double>(bursts.load());
  state.counters["store_writes"] = static_cast<double>(writes.load());
  std::error_code ec;
  // With KELTO_SOAK_KEEP set, the directory with its logs and recording stays for inspection.
  if (std::getenv("KELTO_SOAK_KEEP") == nullptr) fs::remove_all(dir, ec);
}

// Real time, because the work happens in the service process rather than in this thread.
BENCHMARK(BM_ServiceSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
