/*
 * Tests KCKeltoVirtualDevice, the reader of an interleaved ring of float frames that
 * vd::VirtualDriver publishes, either in this process or in a forked child. The Reader fixture
 * sends service log lines into a capture, publishes a driver, marks every ring sample with its own
 * frame and channel, and builds a reader that is set up before it starts, reads, stops and cleans
 * up. Reads copy from the header's cursor with wrap-around, zero what they took and report frames
 * and host time back to the driver. Damaged headers and truncated objects must give silence, and
 * only frames the driver never wrote are faded.
 */
#include "KCKeltoVirtualDevice.h"
#include "ServiceLog.h"
#include "audio_hal.h"
#include "log_capture.h"
#include "vdriver.h"

#include "testsupport.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vd = kelto::host::vdriver;

namespace {

// Every index below assumes a ring published with the driver's default size and channel count.
constexpr std::uint32_t kRing = vd::kDefaultRingFrames;
constexpr std::uint32_t kChannels = vd::kDefaultChannels;

// Sample value that names its frame and channel.
float mark(std::uint32_t frame, std::uint32_t channel) {
  // Channel c adds (c + 1) / 16 to the frame number, so mark(3, 1) is 3.125 and mark(0, 0) is
  // 0.0625. Sixteenths are exact in float for any frame in the ring, so tests compare with ==.
  return static_cast<float>(frame) + static_cast<float>(channel + 1) / 16.0f;
}

// Each test gets its own log capture, driver and reader; TearDown releases them in a fixed order.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before any publish or Setup so their log lines land in `lines`; the sink points at
    // this fixture's member, so TearDown must remove it.
    kelto::service::SetServiceLogSink(&kelto::test::LogLines::prioritySink, &lines);
  }
  void TearDown() override {
    // The reader goes before the driver, so no reader is left holding a mapping of a ring that is
    // being withdrawn.
    reader.reset();
    for (vd::Connection c : extraConnections) vd::closeService(c);
    driver.reset();
    kelto::service::SetServiceLogSink(nullptr, nullptr);
  }
  // A failed ASSERT here returns only from this helper, so the caller carries on past it.
  void publish(vd::DriverOptions options = {}) {
    std::string error;
    driver = vd::VirtualDriver::publish(options, &error);
    ASSERT_TRUE(driver) << error;
  }
  // Interleaved layout: frame f, channel c is at f * kChannels + c.
  void fillRing() {
    float* s = driver->samples();
    for (std::uint32_t f = 0; f < kRing; ++f)
      for (std::uint32_t c = 0; c < kChannels; ++c) s[std::size_t{f} * kChannels + c] = mark(f, c);
  }
  // Connected reader over a marked ring.
  void connect() {
    // The ring is marked before Setup so that the sample Setup logs is mark(0, 0).
    publish();
    fillRing();
    reader = std::make_unique<KCKeltoVirtualDevice>();
    ASSERT_EQ(reader->Setup(), 0);
    ASSERT_EQ(reader->NumChannels(), kChannels);
  }
  // Closing a reader's connection is not its business (the process ends it);
  // tests close what they opened so nothing outlives them.
  void forgetReader() {
    // Cleanup closes the connection the reader opened; reset alone would leave it to the process.
    reader->Cleanup();
    reader.reset();
  }

  // Collects every line the service logs while the test runs.
  kelto::test::LogLines lines;
  std::unique_ptr<vd::VirtualDriver> driver;
  std::unique_ptr<KCKeltoVirtualDevice> reader;
  // Connections a test opens itself; TearDown closes each one.
  std::vector<vd::Connection> extraConnections;
};

}  // namespace

// With nothing published, Setup still answers 0 but leaves zero channels. Every call that needs
// the ring answers kNotConnected, while Cleanup answers 0.
TEST_F(Reader, WithoutDriverStaysUnconnected) {
  reader = std::make_unique<KCKeltoVirtualDevice>();
  EXPECT_EQ(reader->Setup(), 0);
  EXPECT_EQ(reader->NumChannels(), 0u);
  float buffer[16] = {};
  EXPECT_EQ(reader->Read(buffer, 2, 5), KCKeltoVirtualDevice::kNotConnected);
  EXPECT_EQ(reader->Start(), KCKeltoVirtualDevice::kNotConnected);
  EXPECT_EQ(reader->Stop(), KCKeltoVirtualDevice::kNotConnected);
  EXPECT_EQ(reader->Cleanup(), 0);
  EXPECT_TRUE(lines.containsLine("OpenDriverHandle:--, -1002\n"));
  EXPECT_TRUE(lines.containsLine("Setup:--, 0\n"));
}

// openAnswer makes the driver refuse the open. The reader logs -10, stays unconnected and never
// sends a report.
TEST_F(Reader, DriverThatRefusesToOpenLeavesItUnconnected) {
  vd::DriverOptions options;
  options.openAnswer = 2;
  publish(options);
  reader = std::make_unique<KCKeltoVirtualDevice>();
  EXPECT_EQ(reader->Setup(), 0);
  EXPECT_EQ(reader->NumChannels(), 0u);
  EXPECT_EQ(reader->Start(), KCKeltoVirtualDevice::kNotConnected);
  EXPECT_TRUE(lines.containsLine("OpenDriverHandle:--, -10\n"));
  EXPECT_EQ(driver->reportState().reports, 0u);
}

TEST_F(Reader, MappingFailureReportsAndDisconnects) {
  // A driver whose ring is smaller than what the service maps: one that
  // answers at the rendezvous with an object of a control page and one page
  // of ring (this system's driver never offers less than the service maps).
  // Its control page is the one a driver of this system writes.
  std::vector<unsigned char> controlPage(vd::kControlBytes);
  // Kept open across driver.reset() below, so the object outlives the driver that made it.
  int object = -1;
  {
    // A real driver is published only to copy its control page out of the shared object, then
    // dropped.
    publish();
    object = ::open(vd::objectPathOf(::getpid()).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(object, 0);
    ASSERT_EQ(::pread(object, controlPage.data(), controlPage.size(), 0), static_cast<ssize_t>(controlPage.size()));
    driver.reset();
  }
  // Shrink the object to the control page plus one 4096-byte page, then put the copied control
  // page back at offset 0.
  ASSERT_EQ(::ftruncate(object, static_cast<off_t>(vd::kControlBytes + 4096)), 0);
  ASSERT_EQ(::pwrite(object, controlPage.data(), controlPage.size(), 0), static_cast<ssize_t>(controlPage.size()));
  // This socket stands at the rendezvous path in place of the driver, with the same 0600 mode.
  const std::string path = vd::rendezvousPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  // Accepts one connection and answers with the object's size as a 64-bit value, passing the
  // descriptor as SCM_RIGHTS ancillary data.
  std::thread small([listening, object] {
    const int peer = ::accept(listening, nullptr, nullptr);
    std::uint64_t bytes = vd::kControlBytes + 4096;
    iovec io{&bytes, sizeof bytes};
    // Sized by CMSG_SPACE for exactly one int and aligned for cmsghdr, as CMSG_FIRSTHDR requires.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &object, sizeof object);
    ::sendmsg(peer, &message, MSG_NOSIGNAL);
    ::close(peer);
  });
  // The open succeeds (logged as 0), but mapping an object smaller than the service maps fails.
  // Setup then returns kMapFailed (logged as -4009) and leaves the reader unconnected.
  reader = std::make_unique<KCKeltoVirtualDevice>();
  EXPECT_EQ(reader->Setup(), KCKeltoVirtualDevice::kMapFailed);
  EXPECT_EQ(reader->NumChannels(), 0u);
  EXPECT_EQ(reader->Stop(), KCKeltoVirtualDevice::kNotConnected);
  EXPECT_TRUE(lines.containsLine("OpenDriverHandle:--, 0\n"));
  EXPECT_TRUE(lines.containsLine("Setup:--, -4009\n"));
  // Joined only after Setup, because Setup's connection is the one the thread accepts.
  small.join();
  ::close(listening);
  ::close(object);
  ::unlink(path.c_str());
}

// The header log gives SampleFrames, Channels, cursor and cycleCount in the order setHeader takes
// them. A second Setup on a connected reader answers 0 without opening the driver handle again.
TEST_F(Reader, SetupLogsTheHeaderAndIsIdempotent) {
  connect();
  EXPECT_TRUE(lines.containsLine("Setup: SampleFrames = 12288, Channels = 8, cursor = 0, cycleCount = 0\n"));
  EXPECT_TRUE(lines.containsLine("0.062500 "));  // first sample, frame 0 channel 0
  lines.clear();
  EXPECT_EQ(reader->Setup(), 0);
  EXPECT_FALSE(lines.containsLine("OpenDriverHandle:++\n"));
  forgetReader();
}

// Start sends one report of zero frames at host time zero; Stop only answers and sends nothing.
// After Cleanup the reader is back to zero channels and kNotConnected.
TEST_F(Reader, StartReportsZeroAndStopOnlyAnswers) {
  connect();
  EXPECT_EQ(reader->Start(), 0);
  vd::ReportState r = driver->reportState();
  EXPECT_EQ(r.reports, 1u);
  EXPECT_EQ(r.startReports, 1u);
  EXPECT_EQ(r.lastFrames, 0u);
  EXPECT_EQ(r.lastHostTime, 0u);
  EXPECT_EQ(reader->Stop(), 0);
  EXPECT_EQ(driver->reportState().reports, 1u);
  EXPECT_EQ(reader->Cleanup(), 0);
  EXPECT_EQ(reader->NumChannels(), 0u);
  float buffer[8];
  EXPECT_EQ(reader->Read(buffer, 1, 1), KCKeltoVirtualDevice::kNotConnected);
  EXPECT_EQ(reader->Stop(), KCKeltoVirtualDevice::kNotConnected);
}

// Reads from a cursor; checks the frames taken, the zeros left in the ring,
// the report and where the cursor ends up.
struct ReadCase {
  const char* what;
  std::uint32_t cursor;
  std::uint32_t frames;
};

// Reuses the Reader fixture, with a ReadCase as the parameter.
class ReaderCopies : public Reader, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReaderCopies, TakesFramesFromTheCursorWithWrapAround) {
  const ReadCase rc = GetParam();
  connect();
  // The header's fields are ring frames, channels, cursor and cycle count.
  driver->setHeader({kRing, kChannels, rc.cursor, 0});
  // Putting the write index just past the frames asked for marks them as written, so no dropout
  // fade applies. Example: cursor kRing - 100 and 512 frames give a write index of 412.
  driver->setWriteIndex((rc.cursor + rc.frames) % kRing);  // the marks count as written
  // The 8 spare samples set to -1 show whether the reader wrote beyond the frames asked for.
  std::vector<float> buffer(std::size_t{rc.frames} * kChannels + 8, -1.0f);
  // An arbitrary host time that the report must carry back unchanged.
  ASSERT_EQ(reader->Read(buffer.data(), rc.frames, 0xABCDEF0123ull), 0);

  for (std::uint32_t i = 0; i < rc.frames; ++i) {
    // Wraps the ring index, so cursor kRing - 1 and i = 1 reads ring frame 0.
    const std::uint32_t frame = (rc.cursor + i) % kRing;
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      ASSERT_EQ(buffer[std::size_t{i} * kChannels + c], mark(frame, c)) << "frame " << i << " channel " << c;
      // Each ring frame the reader took is left zeroed.
      ASSERT_EQ(driver->samples()[std::size_t{frame} * kChannels + c], 0.0f) << "ring frame " << frame;
    }
  }
  EXPECT_EQ(buffer[std::size_t{rc.frames} * kChannels], -1.0f);  // nothing written past the frames asked for
  // Frames not taken are untouched.
  const std::uint32_t after = (rc.cursor + rc.frames) % kRing;
  EXPECT_EQ(driver->samples()[std::size_t{after} * kChannels], mark(after, 0));
  // For cursor 0 this is ring frame kRing - 1, the far end of the ring.
  const std::uint32_t before = (rc.cursor + kRing - 1) % kRing;
  EXPECT_EQ(driver->samples()[std::size_t{before} * kChannels], mark(before, 0));

  const vd::ReportState r = driver->reportState();
  EXPECT_EQ(r.lastFrames, rc.frames);
  EXPECT_EQ(r.lastHostTime, 0xABCDEF0123ull);
  // The cursor advances past the frames taken, wrapping to 0 in the case that ends exactly at the
  // ring's end.
  EXPECT_EQ(driver->header().cursor, after);
  forgetReader();
}

// The cases sit on the ring's boundaries: ending exactly at the end, crossing it, starting at its
// last frame, and a single frame.
INSTANTIATE_TEST_SUITE_P(Cursor, ReaderCopies,
                         ::testing::Values(ReadCase{"from the start", 0, 512},
                                           ReadCase{"in the middle", 4000, 1024},
                                           ReadCase{"up to the end exactly", kRing - 512, 512},
                                           ReadCase{"across the end", kRing - 100, 512},
                                           ReadCase{"last frame then wrap", kRing - 1, 32},
                                           ReadCase{"one frame", 77, 1}));

// Neither a zero frame count nor a null buffer copies or clears anything, but each still sends a
// report. Here the null-buffer report still carries 256 frames.
TEST_F(Reader, ZeroFramesOrNoBufferOnlyReports) {
  connect();
  driver->setHeader({kRing, kChannels, 10, 0});
  float buffer[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  struct Case {
    float* buffer;
    unsigned frames;
    unsigned long long hostTime;
  } cases[] = {{buffer, 0, 11}, {nullptr, 256, 22}};
  std::uint64_t reports = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(reader->Read(c.buffer, c.frames, c.hostTime), 0);
    const vd::ReportState r = driver->reportState();
    EXPECT_EQ(r.reports, ++reports);
    EXPECT_EQ(r.lastFrames, c.frames);
    EXPECT_EQ(r.lastHostTime, c.hostTime);
  }
  EXPECT_EQ(buffer[0], -1.0f);
  EXPECT_EQ(driver->samples()[10 * kChannels], mark(10, 0));  // nothing taken
  forgetReader();
}

// A driver that writes nonsense into the header: the reader plays silence for
// the frames asked for, touches nothing beyond the mapping, and still reports.
struct DamagedCase {
  const char* what;
  vd::RingHeader header;
};

class ReaderDamagedRing : public Reader, public ::testing::WithParamInterface<DamagedCase> {};

// Whatever the header claims, 512 frames of zeros are written, nothing past them, the report still
// goes out, and ring frame 0 is left as marked.
TEST_P(ReaderDamagedRing, PlaysSilenceAndStillReports) {
  connect();
  driver->setHeader(GetParam().header);
  std::vector<float> buffer(512 * kChannels + 8, -1.0f);
  ASSERT_EQ(reader->Read(buffer.data(), 512, 99), 0);
  for (std::size_t i = 0; i < 512 * kChannels; ++i) ASSERT_EQ(buffer[i], 0.0f) << i;
  EXPECT_EQ(buffer[512 * kChannels], -1.0f);
  EXPECT_EQ(driver->reportState().lastFrames, 512u);
  EXPECT_EQ(driver->reportState().lastHostTime, 99u);
  EXPECT_EQ(driver->samples()[0], mark(0, 0));
  forgetReader();
}

// Channel cases keep the ring inside the mapping, as kRing / 2 frames of 16 channels give the same
// sample count, so only the changed channel count is wrong.
INSTANTIATE_TEST_SUITE_P(Header, ReaderDamagedRing,
                         ::testing::Values(DamagedCase{"no frames", {0, kChannels, 0, 0}},
                                           DamagedCase{"cursor beyond the ring", {kRing, kChannels, kRing, 0}},
                                           DamagedCase{"cursor far out", {kRing, kChannels, 0xFFFFFFF0u, 0}},
                                           DamagedCase{"ring larger than the mapping", {kRing + 1, kChannels, 0, 0}},
                                           DamagedCase{"huge ring", {0xFFFFFFFFu, kChannels, 5, 0}},
                                           DamagedCase{"more channels than at set-up", {kRing / 2, 16, 0, 0}},
                                           DamagedCase{"fewer channels than at set-up", {kRing, 2, 0, 0}}));

TEST_F(Reader, ARingCutShortUnderTheReaderPlaysSilenceAndNeverFaults) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers signals to its own points of delivery, so the
  // reader's fault guard cannot jump out of a SIGBUS raised by a load.
  GTEST_SKIP() << "recovering from SIGBUS is not possible under ThreadSanitizer";
#endif
  // Each case truncates the object to objectBytes, while the header still claims a full ring at
  // `cursor`.
  struct Case {
    const char* what;
    std::size_t objectBytes;  // what another process leaves of the shared object
    std::uint32_t cursor;
  } cases[] = {
      {"nothing left", 0, 0},
      {"only the control page", vd::kControlBytes, 0},
      {"header and a few frames", vd::kControlBytes + 4096, 0},
      {"half of the ring, read from its end", vd::kControlBytes + vd::kServiceRingMapBytes / 2, kRing - 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    driver->setHeader({kRing, kChannels, c.cursor, 0});
    // Another process cuts the object while the reader has it mapped.
    const std::string object = vd::objectPathOf(::getpid());
    // A separate process truncates the object, so this process's mapping outlives its backing
    // pages. Loads past the new end raise SIGBUS, which Read must recover from.
    ASSERT_EQ(kelto::test::runInChild([&object, &c] {
                const int fd = ::open(object.c_str(), O_RDWR);
                return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(c.objectBytes)) == 0 ? 0 : 1;
              }),
              0);
    // Three rounds show that the reader keeps failing the same way, returning nonzero and writing
    // silence, instead of failing once.
    for (int round = 0; round < 3; ++round) {
      std::vector<float> buffer(512 * kChannels, -1.0f);
      EXPECT_NE(reader->Read(buffer.data(), 512, 7), 0);
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; })) << round;
    }
    forgetReader();
    // Nobody put the ring back: the driver goes with its object cut short.
    driver.reset();
  }
  // A new set-up over a whole ring reads again.
  connect();
  // A fresh connect after the cut objects reads marks again from frame 0.
  std::vector<float> buffer(512 * kChannels, -1.0f);
  EXPECT_EQ(reader->Read(buffer.data(), 512, 7), 0);
  EXPECT_EQ(buffer[0], mark(0, 0));
  forgetReader();
}

TEST_F(Reader, HearsTheDriverAgainOnceItRepublishesACutRing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "recovering from SIGBUS is not possible under ThreadSanitizer";
#endif
  // The object is cut to nothing, and the next Read answers nonzero with silence.
  connect();
  const std::string object = vd::objectPathOf(::getpid());
  ASSERT_EQ(kelto::test::runInChild([&object] {
              const int fd = ::open(object.c_str(), O_RDWR);
              return fd >= 0 && ::ftruncate(fd, 0) == 0 ? 0 : 1;
            }),
            0);
  std::vector<float> buffer(512 * kChannels, -1.0f);
  EXPECT_NE(reader->Read(buffer.data(), 512, 7), 0);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; }));

  // The driver builds a fresh ring. The loop then writes 0.25 in blocks of 512 until a Read
  // returns it, up to 64 blocks, counting the frames that were not yet heard.
  ASSERT_TRUE(driver->republishIfDamaged());
  std::vector<float> tone(512 * kChannels, 0.25f);
  std::uint32_t framesUntilHeard = 0;
  bool heard = false;
  for (int block = 0; block < 64 && !heard; ++block) {
    driver->write(tone.data(), 512);
    reader->Read(buffer.data(), 512, 7 + static_cast<unsigned long long>(block));
    heard = std::any_of(buffer.begin(), buffer.end(), [](float v) { return v > 0.2f; });
    if (!heard) framesUntilHeard += 512;
  }
  EXPECT_TRUE(heard);
  // One retry period and the writer's lead, with room for a block either way.
  EXPECT_LE(framesUntilHeard, KCKeltoVirtualDevice::kLostRetryFrames + vd::DriverOptions{}.latencyFrames + 1024);
  forgetReader();
}

TEST_F(Reader, AskingForMoreThanTheRingTakesOneRingAndSilencesTheRest) {
  connect();
  // The header claims a 256-frame ring with cursor 200. A 512-frame read takes all 256 frames (200
  // to 255, then 0 to 199) and fills the rest with silence.
  driver->setHeader({256, kChannels, 200, 0});
  std::vector<float> buffer(512 * kChannels, -1.0f);
  ASSERT_EQ(reader->Read(buffer.data(), 512, 1), 0);
  for (std::uint32_t i = 0; i < 256; ++i)
    ASSERT_EQ(buffer[std::size_t{i} * kChannels], mark((200 + i) % 256, 0)) << i;
  // The silence begins with the frames before it, reversed and fading out.
  const std::uint32_t fade = 240;  // 5 ms at 48 kHz
  for (std::uint32_t k = 0; k < fade; ++k) {
    // For k = 0 this is ring frame (200 + 255) % 256 = 199, the last frame taken, so the fade
    // starts at the value the sound stopped on.
    const float reversed = mark((200 + 255 - k) % 256, 0);
    const float v = buffer[std::size_t{256 + k} * kChannels];
    ASSERT_GE(v, 0.0f) << k;
    ASSERT_LE(v, reversed) << k;
  }
  EXPECT_EQ(buffer[std::size_t{256} * kChannels], mark((200 + 255) % 256, 0)) << "no step where the sound stops";
  for (std::size_t i = std::size_t{256 + fade} * kChannels; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0.0f) << i;
  forgetReader();
}

// Only where the driver wrote nothing (the reader went past its write
// position) is there a dropout to fade; whatever it wrote, silence, a lone
// click or an onset straight out of silence, plays exactly as written.
TEST_F(Reader, FadesWhereTheDriverWroteNothingAndNowhereElse) {
  // The ring is not marked here, so the reader hears only what driver->write puts there.
  publish();
  reader = std::make_unique<KCKeltoVirtualDevice>();
  ASSERT_EQ(reader->Setup(), 0);
  ASSERT_EQ(reader->Start(), 0);
  constexpr std::uint32_t kRead = 512;
  // The driver puts this many frames of written silence ahead of what it writes, and they must
  // pass unfaded.
  const std::uint32_t lead = vd::DriverOptions{}.latencyFrames;
  // Silence, a click, silence, a tone that starts at its peak; on channel 0.
  std::vector<float> sound(4096, 0.0f);
  sound[1000] = 0.9f;
  const std::vector<float> tone = kelto::test::sine(2048, 1000.0, 48000.0, 0.5, 0.5 * M_PI);
  std::copy(tone.begin(), tone.end(), sound.begin() + 2048);
  std::vector<float> frames(sound.size() * kChannels, 0.0f);
  for (std::size_t f = 0; f < sound.size(); ++f) frames[f * kChannels] = sound[f];
  // One write of 4096 frames. The loop below reads lead + 4096 + 2048 frames, so its last 2048 run
  // past the write position.
  driver->write(frames.data(), static_cast<std::uint32_t>(sound.size()));

  std::vector<float> heard;
  std::vector<float> buffer(std::size_t{kRead} * kChannels);
  for (std::uint32_t done = 0; done < lead + 4096 + 2048; done += kRead) {
    ASSERT_EQ(reader->Read(buffer.data(), kRead, done + 1), 0);
    for (std::uint32_t f = 0; f < kRead; ++f) heard.push_back(buffer[std::size_t{f} * kChannels]);
  }
  for (std::uint32_t f = 0; f < lead; ++f) ASSERT_EQ(heard[f], 0.0f) << "written silence, frame " << f;
  for (std::uint32_t f = 0; f < sound.size(); ++f) ASSERT_EQ(heard[lead + f], sound[f]) << "frame " << f;
  // Past the last written frame: the tone goes on without a step and fades out.
  const std::size_t end = lead + sound.size();
  // The first frame after the written sound is the dropout's edge and may differ from the last
  // written frame by less than 0.1.
  EXPECT_LT(std::fabs(heard[end] - heard[end - 1]), 0.1f);
  EXPECT_GT(std::fabs(heard[end + 10]), 0.0f) << "the dropout is bridged, not cut";
  // One fade length of 240 frames after the edge, everything is exact zero.
  for (std::size_t f = end + 240; f < heard.size(); ++f) ASSERT_EQ(heard[f], 0.0f) << "frame " << f;
  forgetReader();
}

// 64 frames of 1000 channels fit the mapping, yet Setup reports zero channels. Read then answers 0
// and writes nothing into the buffer.
TEST_F(Reader, ChannelCountIsBoundedAtSetup) {
  vd::DriverOptions options;
  options.ringFrames = 64;
  options.channels = 1000;  // fits the mapping, but no caller should size buffers from it
  publish(options);
  reader = std::make_unique<KCKeltoVirtualDevice>();
  ASSERT_EQ(reader->Setup(), 0);
  EXPECT_EQ(reader->NumChannels(), 0u);
  float buffer[4] = {-1, -1, -1, -1};
  EXPECT_EQ(reader->Read(buffer, 4, 1), 0);
  EXPECT_EQ(buffer[0], -1.0f);  // zero channels: nothing to write
  forgetReader();
}

TEST_F(Reader, ReadAllocatesNothing) {
  connect();
  std::vector<float> buffer(512 * kChannels);
  // The first Read happens outside the guard, so anything it allocates is not counted.
  ASSERT_EQ(reader->Read(buffer.data(), 512, 1), 0);
  {
    kelto::test::AllocationGuard guard;
    for (int i = 0; i < 200; ++i) reader->Read(buffer.data(), 512, static_cast<unsigned long long>(i) + 2);
    EXPECT_EQ(guard.count(), 0u);
  }
  forgetReader();
}

TEST_F(Reader, SetSampleRateReachesTheVirtualDevice) {
  // The simulated HAL holds an output device under kDeviceName, and SetSampleRate must change that
  // device's nominal rate.
  auto& sim = kelto::host::hal::sim();
  const kelto::host::hal::ObjectID device = sim.addOutputDevice(KCKeltoVirtualDevice::kDeviceName, {});
  reader = std::make_unique<KCKeltoVirtualDevice>();
  EXPECT_EQ(reader->SetSampleRate(96000), 0);
  double rate = 0;
  ASSERT_EQ(kelto::host::hal::getDouble(device,
                                        {kelto::host::hal::kPropNominalSampleRate, kelto::host::hal::kScopeGlobal,
                                         kelto::host::hal::kElementMain},
                                        &rate),
            kelto::host::hal::Status::ok);
  EXPECT_EQ(rate, 96000.0);
  EXPECT_TRUE(lines.containsLine("Sample Rate of the driver updated successfully = SetSampleRate -- 96000"));

  // After resetSim the device is gone, so SetSampleRate fails and logs exactly one line starting
  // with the failure text.
  kelto::host::hal::resetSim();
  lines.clear();
  EXPECT_NE(reader->SetSampleRate(48000), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.line(0).rfind("Couldn't Set Sample Rate = SetSampleRate -- ", 0), 0u) << lines.line(0);
}

// ---- the driver in another process ------------------------------------------------

TEST(ReaderAndDriverProcesses, FramesWrittenByTheDriverArriveInOrderAfterTheLatency) {
  // The child's driver puts this many frames of silence ahead of what it writes.
  constexpr std::uint32_t kLatency = 1024;
  constexpr std::uint32_t kWritten = 4096;
  // The child sends 'r' or 'x' once it has published, and 'w' once it has written. The parent
  // sends 'g' after Start and 'd' when it has read everything.
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    // Distinct exit codes name where the child went wrong; 5 means the driver did not see exactly
    // one start report.
    int rc = 0;
    {
      vd::DriverOptions options;
      options.latencyFrames = kLatency;
      std::string error;
      auto driver = vd::VirtualDriver::publish(options, &error);
      char byte = driver ? 'r' : 'x';
      // The child leaves with _exit, skipping destructors and the test runner's exit handlers
      // inherited from the parent.
      if (::write(toParent[1], &byte, 1) != 1 || !driver) ::_exit(1);
      // Wait until the reader has started, then play a ramp.
      if (::read(toChild[0], &byte, 1) != 1) ::_exit(2);
      std::vector<float> frames(std::size_t{kWritten} * kChannels);
      for (std::uint32_t f = 0; f < kWritten; ++f)
        for (std::uint32_t c = 0; c < kChannels; ++c) frames[std::size_t{f} * kChannels + c] = mark(f, c);
      driver->write(frames.data(), kWritten);
      byte = 'w';
      if (::write(toParent[1], &byte, 1) != 1) rc = 3;
      // Stay published until the reader is done.
      if (::read(toChild[0], &byte, 1) != 1) rc = 4;
      if (driver->reportState().startReports != 1) rc = 5;
    }
    ::_exit(rc);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  char byte = 0;
  ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'r');

  // Connects to the ring published by the child process.
  KCKeltoVirtualDevice reader;
  ASSERT_EQ(reader.Setup(), 0);
  ASSERT_EQ(reader.NumChannels(), kChannels);
  ASSERT_EQ(reader.Start(), 0);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'w');

  std::vector<float> all;
  std::vector<float> buffer(512 * kChannels);
  // kLatency + kWritten = 5120 frames, read in ten blocks of 512.
  for (std::uint32_t done = 0; done < kLatency + kWritten; done += 512) {
    ASSERT_EQ(reader.Read(buffer.data(), 512, 1000 + done), 0);
    all.insert(all.end(), buffer.begin(), buffer.end());
  }
  // Lets the child check its start reports and exit, which withdraws the ring.
  ASSERT_EQ(::write(toChild[1], "d", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (std::size_t i = 0; i < std::size_t{kLatency} * kChannels; ++i) ASSERT_EQ(all[i], 0.0f) << i;
  // The silence the driver put in front of its frames, then the frames
  // exactly as written.
  for (std::uint32_t f = 0; f < kWritten; ++f)
    for (std::uint32_t c = 0; c < kChannels; ++c)
      ASSERT_EQ(all[(std::size_t{kLatency} + f) * kChannels + c], mark(f, c)) << "frame " << f << " channel " << c;

  // The driver withdrew its ring; the reader's mapping stays valid until Cleanup.
  EXPECT_EQ(vd::matchService(vd::kServiceClassName), vd::kVdNotFound);
  EXPECT_EQ(reader.Read(buffer.data(), 512, 1), 0);
  EXPECT_EQ(reader.Cleanup(), 0);
  // A new reader finds no driver, so it ends up just as one set up with nothing published.
  KCKeltoVirtualDevice again;
  EXPECT_EQ(again.Setup(), 0);
  EXPECT_EQ(again.NumChannels(), 0u);
  ::close(toParent[0]);
  ::close(toChild[1]);
}
