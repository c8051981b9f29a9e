// kelto-vdriver-feed: stands in for the applications that play into
// "Jk Headphones". It publishes the virtual driver's ring (readers of the
// user's other processes get it through the rendezvous socket) and writes a
// WAV file or a test tone into it at real-time pace until the end of the
// sound, the time limit or SIGINT/SIGTERM; on the way out it withdraws the
// ring.
#include "paths.h"
#include "vdriver.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#if defined(KELTO_FEED_HAS_SNDFILE)
#include <sndfile.h>
#endif

namespace {

// The handler only stores into this volatile sig_atomic_t, and the main loop polls it between
// chunks and sleeps.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

constexpr const char* kUsage =
    "usage: kelto-vdriver-feed [options] [FILE.wav]\n"
    "  Publishes the \"Jk Headphones\" sample ring and plays FILE.wav, or a test\n"
    "  tone when no file is given, into it at real-time pace.\n"
    "  --tone HZ         tone frequency (default 1000)\n"
    "  --level DBFS      tone level (default -12)\n"
    "  --to LIST         ring channels of the tone, e.g. 0,1 (default 0,1)\n"
    "  --rate HZ         pace of the tone (default 48000); a file plays at its own rate\n"
    "  --seconds S       stop after S seconds (default: end of file, or never for the tone)\n"
    "  --loop            start the file again at its end\n"
    "  --idle            publish the ring and write silence\n"
    "  --latency FRAMES  how far ahead of the reader new frames land (default 3072)\n"
    "  --chunk FRAMES    frames per write (default 256)\n";

struct Options {
  double toneHz = 1000.0;
  double levelDb = -12.0;
  std::vector<unsigned> toneChannels{0, 1};
  double rate = 48000.0;
  // A negative value means no time limit, because the loop checks the limit only when seconds is
  // at least 0.
  double seconds = -1.0;
  bool loop = false;
  bool idle = false;
  unsigned latency = 3072;
  unsigned chunk = 256;
  // Empty means no file was given, so the tone plays unless --idle is set.
  std::string file;
};

// Fails without touching *out on a missing value (null), overflow reported through errno, no
// digits, trailing characters ("12abc"), inf or nan, or a value outside [lo, hi].
bool parseNumber(const char* text, double lo, double hi, double* out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Parses a comma-separated list of whole channel numbers in [0, channels-1]. An empty item ("0,,1"
// or a trailing comma) fails, because parseNumber rejects empty text, and *out is left untouched
// on any failure.
bool parseChannels(const char* text, unsigned channels, std::vector<unsigned>* out) {
  if (text == nullptr) return false;
  std::vector<unsigned> list;
  std::string s(text);
  std::size_t pos = 0;
  // Using <= lets the loop reach the last item after the final comma.
  while (pos <= s.size()) {
    const std::size_t comma = s.find(',', pos);
    const std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    double v = 0;
    // Comparing with floor rejects fractions such as "1.5".
    if (!parseNumber(item.c_str(), 0, channels - 1, &v) || v != std::floor(v)) return false;
    list.push_back(static_cast<unsigned>(v));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  *out = std::move(list);
  return !out->empty();
}

// Returns 0 to run, 1 after printing help (main turns that into exit 0), or 2 on a bad argument.
// An option whose value fails to parse falls through to the bad-argument branch, so "--tone 0" is
// an error rather than being ignored. ++i consumes the value only on success.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    double n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    } else if (a == "--tone" && parseNumber(v, 1.0, 96000.0, &n)) {
      o->toneHz = n, ++i;
    } else if (a == "--level" && parseNumber(v, -200.0, 0.0, &n)) {
      o->levelDb = n, ++i;
    } else if (a == "--to" && parseChannels(v, kelto::host::vdriver::kDefaultChannels, &o->toneChannels)) {
      ++i;
    } else if (a == "--rate" && parseNumber(v, 8000.0, 384000.0, &n)) {
      o->rate = n, ++i;
    } else if (a == "--seconds" && parseNumber(v, 0.0, 1e9, &n)) {
      o->seconds = n, ++i;
    } else if (a == "--latency" && parseNumber(v, 1.0, kelto::host::vdriver::kDefaultRingFrames / 2.0, &n)) {
      o->latency = static_cast<unsigned>(n), ++i;
    } else if (a == "--chunk" && parseNumber(v, 1.0, 4096.0, &n)) {
      o->chunk = static_cast<unsigned>(n), ++i;
    } else if (a == "--loop") {
      o->loop = true;
    } else if (a == "--idle") {
      o->idle = true;
    } else if (!a.empty() && a[0] != '-' && o->file.empty()) {
      o->file = a;
    } else {
      std::fprintf(stderr, "kelto-vdriver-feed: bad argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  return 0;
}

// The sound source: fills `frames` ring frames; answers how many it produced
// (fewer only at the end of a file that does not loop).
class Source {
 public:
  virtual ~Source() = default;
  virtual unsigned fill(float* ring, unsigned frames, unsigned ringChannels) = 0;
  virtual double rate() const = 0;
};

class Silence final : public Source {
 public:
  explicit Silence(double rate) : rate_(rate) {}
  unsigned fill(float* ring, unsigned frames, unsigned ringChannels) override {
    std::fill(ring, ring + std::size_t{frames} * ringChannels, 0.0f);
    return frames;
  }
  double rate() const override { return rate_; }

 private:
  double rate_;
};

class Tone final : public Source {
 public:
  // step_ is the phase advance per frame: 1000 Hz at 48000 Hz gives about 0.1309 rad. The
  // amplitude is 10^(dB/20), so -12 dBFS is about 0.251.
  Tone(double hz, double levelDb, std::vector<unsigned> channels, double rate)
      : step_(2.0 * std::numbers::pi * hz / rate),
        amplitude_(std::pow(10.0, levelDb / 20.0)),
        channels_(std::move(channels)),
        rate_(rate) {}
  unsigned fill(float* ring, unsigned frames, unsigned ringChannels) override {
    for (unsigned f = 0; f < frames; ++f) {
      const float s = static_cast<float>(amplitude_ * std::sin(phase_));
      phase_ += step_;
      // Wrapping keeps the phase small, so sin keeps its precision over long runs.
      if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
      float* frame = ring + std::size_t{f} * ringChannels;
      // Channels not in the list stay silent. A listed channel beyond the ring's channel count is
      // skipped, since the ring may have fewer channels than the option allowed.
      std::fill(frame, frame + ringChannels, 0.0f);
      for (unsigned c : channels_)
        if (c < ringChannels) frame[c] = s;
    }
    return frames;
  }
  double rate() const override { return rate_; }

 private:
  double phase_ = 0.0;
  double step_;
  double amplitude_;
  std::vector<unsigned> channels_;
  double rate_;
};

#if defined(KELTO_FEED_HAS_SNDFILE)
class WavFile final : public Source {
 public:
  static std::unique_ptr<WavFile> open(const std::string& path, bool loop, std::string* error) {
    // libsndfile requires a zeroed SF_INFO when opening for reading; a failed open's reason comes
    // from sf_strerror(nullptr).
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
      *error = sf_strerror(nullptr);
      return nullptr;
    }
    // Zero channels or rate are refused, so the frame stride and the division by rate() in main
    // are never zero.
    if (info.channels <= 0 || info.samplerate <= 0) {
      sf_close(f);
      *error = "no channels or no sample rate";
      return nullptr;
    }
    return std::unique_ptr<WavFile>(new WavFile(f, info, loop));
  }
  ~WavFile() override { sf_close(file_); }

  unsigned fill(float* ring, unsigned frames, unsigned ringChannels) override {
    const auto fileChannels = static_cast<unsigned>(info_.channels);
    scratch_.resize(std::size_t{frames} * fileChannels);
    unsigned got = 0;
    while (got < frames) {
      // Reads go into scratch_ in the file's own channel layout, continuing after frames already
      // read.
      const sf_count_t n = sf_readf_float(file_, scratch_.data() + std::size_t{got} * fileChannels, frames - got);
      if (n > 0) {
        got += static_cast<unsigned>(n);
        continue;
      }
      // At the end of the file, a looping source rewinds and reads on. The frames == 0 check keeps
      // an empty file from rewinding forever, and a failed seek also ends the fill short.
      if (!loop_ || info_.frames == 0 || sf_seek(file_, 0, SEEK_SET) < 0) break;
    }
    for (unsigned f = 0; f < got; ++f) {
      float* frame = ring + std::size_t{f} * ringChannels;
      const float* in = scratch_.data() + std::size_t{f} * fileChannels;
      std::fill(frame, frame + ringChannels, 0.0f);
      // A file with more channels than the ring drops the extra ones, and one with fewer leaves
      // the remaining ring channels at zero.
      if (fileChannels == 1) {
        // Mono plays on the front pair.
        frame[0] = in[0];
        if (ringChannels > 1) frame[1] = in[0];
      } else {
        for (unsigned c = 0; c < std::min(fileChannels, ringChannels); ++c) frame[c] = in[c];
      }
    }
    return got;
  }
  double rate() const override { return info_.samplerate; }

 private:
  WavFile(SNDFILE* f, const SF_INFO& info, bool loop) : file_(f), info_(info), loop_(loop) {}
  SNDFILE* file_;
  SF_INFO info_;
  bool loop_;
  std::vector<float> scratch_;
};
#endif

// Expects a non-negative duration and carries whole seconds out of the nanoseconds: tv_nsec at
// 0.9e9 plus 0.2 s becomes 0.1e9 with tv_sec one higher.
void addSeconds(timespec* t, double seconds) {
  const auto whole = static_cast<long>(seconds);
  t->tv_sec += whole;
  t->tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    ++t->tv_sec;
  }
}

// Positive when b is later than a.
double secondsBetween(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = parse(argc, argv, &o); rc != 0) return rc == 1 ? 0 : rc;

  // Precedence: --idle wins over a file, and a file wins over the tone.
  std::unique_ptr<Source> source;
  if (o.idle) {
    source = std::make_unique<Silence>(o.rate);
  } else if (!o.file.empty()) {
#if defined(KELTO_FEED_HAS_SNDFILE)
    std::string error;
    source = WavFile::open(o.file, o.loop, &error);
    if (!source) {
      std::fprintf(stderr, "kelto-vdriver-feed: cannot read \"%s\": %s\n", o.file.c_str(), error.c_str());
      return 1;
    }
#else
    std::fprintf(stderr, "kelto-vdriver-feed: built without libsndfile, cannot read \"%s\"\n", o.file.c_str());
    return 1;
#endif
  } else {
    source = std::make_unique<Tone>(o.toneHz, o.levelDb, o.toneChannels, o.rate);
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // Its socket has no place another user could not take first.
  if (std::string why; kelto::host::privateRuntimeFolder(&why).empty()) {
    std::fprintf(stderr, "kelto-vdriver-feed: %s; not starting\n", why.c_str());
    return 1;
  }

  kelto::host::vdriver::DriverOptions dopt;
  dopt.latencyFrames = o.latency;
  dopt.reach = kelto::host::vdriver::Reach::userProcesses;
  std::string error;
  std::string notice;
  auto driver = kelto::host::vdriver::VirtualDriver::publish(dopt, &error, &notice);
  if (!driver) {
    std::fprintf(stderr, "kelto-vdriver-feed: %s\n", error.c_str());
    return 1;
  }
  if (!notice.empty()) std::fprintf(stderr, "kelto-vdriver-feed: %s\n", notice.c_str());
  // Sources fill frames as wide as the ring itself, which is what write() takes.
  const unsigned channels = driver->channels();
  std::fprintf(stderr, "kelto-vdriver-feed: ring ready at %s (%u frames, %u channels), %s at %.0f Hz\n",
               kelto::host::vdriver::rendezvousPath().c_str(), driver->ringFrames(), channels,
               o.idle ? "silence" : (o.file.empty() ? "tone" : o.file.c_str()), source->rate());

  std::vector<float> buffer(std::size_t{o.chunk} * channels);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  // next is the absolute deadline of the next chunk. Sleeping to absolute deadlines keeps time
  // spent filling and writing from adding up as drift.
  timespec next = start;
  double played = 0.0;
  // 256 frames at 48000 Hz is about 5.33 ms per chunk.
  const double chunkSeconds = o.chunk / source->rate();
  while (g_stop == 0) {
    // The limit is checked before each chunk, so playback can overshoot by part of a chunk:
    // --seconds 1 with 256-frame chunks at 48000 Hz stops after 188 chunks, about 1.0027 s.
    if (o.seconds >= 0.0 && played >= o.seconds) break;
    const unsigned got = source->fill(buffer.data(), o.chunk, channels);
    // Zero frames means the file ended exactly on a chunk boundary.
    if (got == 0) break;
    driver->write(buffer.data(), got);
    // Another process of the user may have cut the ring short, grown it,
    // opened its mode or taken its rendezvous away; the writer survives that,
    // and here all of it is put back so sound comes back.
    if (std::string what; driver->republishIfDamaged(&what))
      std::fprintf(stderr, "kelto-vdriver-feed: %s\n", what.c_str());
    played += got / source->rate();
    // A short chunk is the end of a file that does not loop, so the loop stops without sleeping.
    if (got < o.chunk) break;

    addSeconds(&next, chunkSeconds);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // After a long stall keep the pace from now instead of catching up in a burst.
    if (secondsBetween(next, now) > 1.0) next = now;
    // clock_nanosleep returns the error number itself. After a signal the loop sleeps again unless
    // stopping was asked for.
    while (g_stop == 0 && ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  // On the way out, the state reported back through the driver is printed along with the seconds
  // written.
  const auto reports = driver->reportState();
  std::fprintf(stderr, "kelto-vdriver-feed: played %.2f s; reader reports %llu (%u starts)\n", played,
               static_cast<unsigned long long>(reports.reports), reports.startReports);
  return 0;
}
