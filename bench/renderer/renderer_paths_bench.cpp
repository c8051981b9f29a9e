// The renderer's cost on each kernel path, and (when built with OpenAL Soft)
// the cost ratio against OpenAL Soft's HRTF mixer measured in the same run.
//
// The scene: 7.1 noise at 48 kHz (L -30, R +30, C 0, LFE 0, Ls -110, Rs +110,
// Lb -150, Rb +150 degrees), the head turning +-30 degrees at 0.25 Hz with a
// new pose every block. The renderer gets the interleaved 8 channels and a
// head record per block; OpenAL gets 8 world-fixed mono sources and a new
// listener orientation per block. Only the render loop is timed, in CPU time
// of this thread, and for every block size and repetition each path's run
// follows its own OpenAL run, so that load on the machine hits both alike.
//
//   bench_renderer_paths [--seconds S (20)] [--reps R (3)] [--blocks 64,128,512,1024]
//                        [--paths avx2,sse2 (every available one)]
//
// Prints, per path and block size, the median real-time multiple and the
// median cost ratio ours/OpenAL (below 1: ours is cheaper).
#include "Ambisonics.h"
#include "AmbisonicsV2Kernels.h"

#ifdef KELTO_BENCH_OPENAL
#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#endif

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 8;
constexpr double kPi = 3.14159265358979323846;
constexpr double kAzimuthDeg[kChannels] = {-30, 30, 0, 0, -110, 110, -150, 150};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_renderer_paths: %s\n", what);
  std::exit(1);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double YawDeg(long frame) { return 30.0 * std::sin(2.0 * kPi * 0.25 * static_cast<double>(frame) / kRate); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// CPU seconds of the whole input rendered block by block; render(pos, frames,
// out) writes frames x 2 samples. Also checks that something came out.
template <class Render>
double TimeRun(long totalFrames, int block, Render&& render) {
  std::vector<float> out(2 * static_cast<std::size_t>(block));
  double energy = 0.0;
  const double t0 = ThreadCpuSeconds();
  for (long pos = 0; pos < totalFrames; pos += block) {
    const int n = static_cast<int>(std::min<long>(block, totalFrames - pos));
    render(pos, n, out.data());
    for (int i = 0; i < 2 * n; ++i) {
      const double y = out[static_cast<std::size_t>(i)];
      energy += y * y;
    }
  }
  const double cpu = ThreadCpuSeconds() - t0;
  if (!(energy > 0.0)) Fail("silent output");
  return cpu;
}

class Ours {
 public:
  Ours(const std::vector<float>& in, long totalFrames)
      : in_(in), total_(totalFrames), h_(AmbisonicsInit(kRate, kChannels, 2)) {
    if (!h_) Fail("AmbisonicsInit failed");
  }
  ~Ours() { AmbisonicsRelease(h_); }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  double run(int block) {
    const double cpu = TimeRun(total_, block, [&](long pos, int n, float* out) {
      const double yawDeg = YawDeg(pos);
      const double half = 0.5 * yawDeg * kPi / 180.0;
      float head[12] = {};
      head[0] = static_cast<float>(static_cast<double>(before_ + pos) * 1e6 / kRate);  // microseconds
      head[1] = static_cast<float>(std::cos(half));  // a turn about the vertical axis
      head[4] = static_cast<float>(std::sin(half));
      head[8] = 1.0f;  // a live pose
      head[9] = static_cast<float>(yawDeg);
      AmbisonicsProcessAudio(h_, in_.data() + pos * kChannels, out, n, head);
    });
    before_ += total_;  // time stamps keep rising from run to run
    return cpu;
  }

 private:
  const std::vector<float>& in_;
  long total_;
  AMBISONICS_HANDLE h_;
  long before_ = 0;
};

#ifdef KELTO_BENCH_OPENAL
class OpenAlPeer {
 public:
  OpenAlPeer(const std::vector<float>& in, long totalFrames) : total_(totalFrames) {
    if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback")) Fail("OpenAL: no loopback device");
    dev_ = alcLoopbackOpenDeviceSOFT(nullptr);
    if (!dev_) Fail("OpenAL: cannot open a loopback device");
    const ALCint attrs[] = {ALC_FREQUENCY, kRate, ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT,
                            ALC_FLOAT_SOFT, ALC_HRTF_SOFT, ALC_TRUE, 0};
    ctx_ = alcCreateContext(dev_, attrs);
    if (!ctx_ || !alcMakeContextCurrent(ctx_)) Fail("OpenAL: cannot make a context");
    ALCint status = 0;
    alcGetIntegerv(dev_, ALC_HRTF_STATUS_SOFT, 1, &status);
    if (status != ALC_HRTF_ENABLED_SOFT && status != ALC_HRTF_REQUIRED_SOFT &&
        status != ALC_HRTF_HEADPHONES_DETECTED_SOFT) {
      Fail("OpenAL: HRTF is off");
    }
    std::printf("peer: OpenAL Soft %s, HRTF on\n", alGetString(AL_VERSION));
    alDistanceModel(AL_NONE);
    alGenBuffers(kChannels, buffers_);
    alGenSources(kChannels, sources_);
    std::vector<float> mono(static_cast<std::size_t>(total_));
    for (int c = 0; c < kChannels; ++c) {
      for (long i = 0; i < total_; ++i) mono[static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(i * kChannels + c)];
      alBufferData(buffers_[c], AL_FORMAT_MONO_FLOAT32, mono.data(), static_cast<ALsizei>(total_ * 4), kRate);
      const double az = kAzimuthDeg[c] * kPi / 180.0;
      alSource3f(sources_[c], AL_POSITION, static_cast<float>(std::sin(az)), 0.0f, static_cast<float>(-std::cos(az)));
      alSourcei(sources_[c], AL_BUFFER, static_cast<ALint>(buffers_[c]));
    }
    if (alGetError() != AL_NO_ERROR) Fail("OpenAL: source setup failed");
  }
  ~OpenAlPeer() {
    alDeleteSources(kChannels, sources_);
    alDeleteBuffers(kChannels, buffers_);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(ctx_);
    alcCloseDevice(dev_);
  }
  OpenAlPeer(const OpenAlPeer&) = delete;
  OpenAlPeer& operator=(const OpenAlPeer&) = delete;

  double run(int block) {
    alSourceRewindv(kChannels, sources_);
    face(YawDeg(0));
    alSourcePlayv(kChannels, sources_);
    return TimeRun(total_, block, [&](long pos, int n, float* out) {
      face(YawDeg(pos));
      alcRenderSamplesSOFT(dev_, out, n);
    });
  }

 private:
  // x right, y up, -z ahead; a positive yaw turns to the right.
  static void face(double yawDeg) {
    const double y = yawDeg * kPi / 180.0;
    const ALfloat atUp[6] = {static_cast<float>(std::sin(y)), 0.0f, static_cast<float>(-std::cos(y)), 0.0f, 1.0f, 0.0f};
    alListenerfv(AL_ORIENTATION, atUp);
  }

  long total_;
  ALCdevice* dev_ = nullptr;
  ALCcontext* ctx_ = nullptr;
  ALuint buffers_[kChannels] = {};
  ALuint sources_[kChannels] = {};
};
#endif

std::vector<int> ParseBlocks(const char* s) {
  std::vector<int> blocks;
  while (*s) {
    char* end = nullptr;
    const long b = std::strtol(s, &end, 10);
    if (end == s || b < 1 || b > 65536) return {};
    blocks.push_back(static_cast<int>(b));
    s = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return {};
  }
  return blocks;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20.0;
  int reps = 3;
  std::vector<int> blocks = {64, 128, 512, 1024};
  std::string only;  // comma-separated path names; empty: all
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--seconds") && hasValue) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--reps") && hasValue) {
      reps = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--blocks") && hasValue) {
      blocks = ParseBlocks(argv[++i]);
    } else if (!std::strcmp(argv[i], "--paths") && hasValue) {
      only = "," + std::string(argv[++i]) + ",";
    } else {
      blocks.clear();
      break;
    }
  }
  if (!(seconds >= 1.0 && seconds <= 600.0) || reps < 1 || blocks.empty()) {
    std::fprintf(stderr, "usage: %s [--seconds S (20)] [--reps R (3)] [--blocks 64,128,512,1024] [--paths a,b]\n",
                 argv[0]);
    return 2;
  }

  const long total = static_cast<long>(seconds * kRate);
  std::vector<float> in(static_cast<std::size_t>(total) * kChannels);
  std::uint32_t state = 0x12345678u;
  for (float& x : in) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    x = static_cast<float>(static_cast<std::int32_t>(state)) * (0.25f / 2147483648.0f);
  }

  std::vector<RenderKernelPath> paths;
  for (RenderKernelPath p :
       {RenderKernelPath::kAvx512, RenderKernelPath::kAvx2, RenderKernelPath::kSse2, RenderKernelPath::kNeon,
        RenderKernelPath::kScalar}) {
    const bool wanted = only.empty() || only.find("," + std::string(RenderKernelPathName(p)) + ",") != std::string::npos;
    if (wanted && IsRenderKernelPathAvailable(p)) paths.push_back(p);
  }
  if (paths.empty()) {
    std::fprintf(stderr, "bench_renderer_paths: none of the paths asked for runs here\n");
    return 2;
  }
  std::printf("%.0f s of 7.1 noise at %d Hz, head turning +-30 deg at 0.25 Hz, %d reps; fastest path %s\n", seconds,
              kRate, reps, RenderKernelPathName(BestRenderKernelPath()));

  Ours ours(in, total);
#ifdef KELTO_BENCH_OPENAL
  OpenAlPeer peer(in, total);
#else
  std::printf("peer: none (built without OpenAL Soft); real-time multiples only\n");
#endif
  const RenderKernelPath chosen = ActiveRenderKernelPath();
  // (path, block) -> per-repetition figures.
  std::map<std::pair<int, int>, std::vector<double>> realtime, ratio;
  for (int block : blocks) {
    for (int r = 0; r < reps; ++r) {
      for (RenderKernelPath p : paths) {
#ifdef KELTO_BENCH_OPENAL
        const double peerCpu = peer.run(block);
#endif
        SetRenderKernelPath(p);
        const double cpu = ours.run(block);
        const auto key = std::make_pair(static_cast<int>(p), block);
        realtime[key].push_back(seconds / cpu);
#ifdef KELTO_BENCH_OPENAL
        ratio[key].push_back(cpu / peerCpu);
        realtime[std::make_pair(-1, block)].push_back(seconds / peerCpu);
#endif
      }
    }
  }
  SetRenderKernelPath(chosen);

  // decimals: 0 for real-time multiples, 2 for ratios.
  auto row = [&](const char* name, int path, const std::map<std::pair<int, int>, std::vector<double>>& figures,
                 int decimals) {
    std::printf("| %-8s |", name);
    for (int block : blocks) std::printf(" %6.*f |", decimals, Median(figures.at(std::make_pair(path, block))));
    std::printf("\n");
  };
  auto header = [&](const char* title) {
    std::printf("\n%s\n| path     |", title);
    for (int block : blocks) std::printf(" %6d |", block);
    std::printf("\n|----------|");
    for (std::size_t i = 0; i < blocks.size(); ++i) std::printf("-------:|");
    std::printf("\n");
  };
  header("real-time multiple (median), frames per block:");
  for (RenderKernelPath p : paths) row(RenderKernelPathName(p), static_cast<int>(p), realtime, 0);
#ifdef KELTO_BENCH_OPENAL
  row("openal", -1, realtime, 0);
  header("cost ratio ours/openal (median), frames per block:");
  for (RenderKernelPath p : paths) row(RenderKernelPathName(p), static_cast<int>(p), ratio, 2);
#endif
  return 0;
}
