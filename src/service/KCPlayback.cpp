/*
 * Plays the virtual device's ring through a system output unit: each render cycle reads the ring,
 * optionally runs the DSP, folds the channels to a stereo pair, limits it and hands the result to
 * the unit and the recorder. Control calls (RestartPlayback, Stop, Pause, the change handlers) run
 * on command threads and rebuild state in a fixed order: Stop, Init, AllocateBuffers, DSP setup,
 * reader rate, then PlayAudioStream. m_UnitMutex guards the unit, m_DspMutex guards DSP setup, and
 * atomics pass state to the audio thread. A watch thread resets a DSP that produced non-finite
 * output and logs those buffers at most once a second.
 */
#include "KCPlayback.h"

#include "KCDSPHost.h"
#include "KCKeltoVirtualDevice.h"
#include "KCRecordAudio.h"
#include "KCUtils.h"
#include "ServiceLog.h"
#include "realtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace hal = kelto::host::hal;

namespace {

// Reported when creating the unit returned success yet left no unit behind.
constexpr hal::OSStatus kNoComponent = static_cast<hal::OSStatus>(hal::fourCC("what"));

// Flush-to-zero and denormals-are-zero, once per audio thread.
void EnsureFlushToZero() {
  // thread_local, so a render thread that replaces the old one after a device change sets the
  // flags on itself too.
  static thread_local bool done = false;
  if (!done) {
    kelto::rt::FlushDenormals();
    done = true;
  }
}

// Counts the buffers in about 1.5 s of audio, used as the start-up silence countdown; e.g. rate
// 48000 and 512 frames give 48000 * 1.5 / 512 = 140.6, so 140.
std::uint32_t SilentBuffers(std::int32_t rate, std::uint32_t frames) {
  // Guards the division and a nonpositive rate: no silence is asked for then.
  if (rate <= 0 || frames == 0) return 0;
  return static_cast<std::uint32_t>(static_cast<double>(rate) * 1.5 / frames);
}

}  // namespace

KCPlayback::KCPlayback(KCPreferences& preferences) : KCPlayback(preferences, Parts{}) {}

KCPlayback::KCPlayback(KCPreferences& preferences, Parts parts) : m_Preferences(preferences) {
  // Property listeners of this process then run on the audio system's own
  // notification thread.
  hal::setProperty(hal::kSystemObject, {hal::kPropRunLoop, hal::kScopeGlobal, hal::kElementMain}, std::uint32_t{0});
  // Any part left empty in Parts gets the production implementation.
  m_pReader = parts.reader ? std::move(parts.reader) : std::make_unique<KCKeltoVirtualDevice>();
  m_pDSP = parts.dsp ? std::move(parts.dsp) : std::make_unique<KCQuorAudioAPO>();
  m_pRecorder = parts.recorder ? std::move(parts.recorder) : std::make_unique<KCRecordAudio>();
  m_CycleClock = parts.cycleClock ? parts.cycleClock : &hal::hostTimeNow;
  // Started last, once the DSP and the flags it polls exist.
  m_WatchThread = std::thread([this] { Watch(); });
}

// Stop comes first so no callback is in flight; the watch thread is joined before the DSP is freed
// because ResetPoisonedDsp uses it; the reader and buffers go only after the unit is disposed of,
// so no callback can reach them.
KCPlayback::~KCPlayback() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(m_WatchMutex);
    m_WatchStop = true;
  }
  m_WatchWake.notify_all();
  m_WatchThread.join();
  m_pRecorder.reset();
  m_pDSP.reset();
  {
    std::lock_guard<std::mutex> lock(m_UnitMutex);
    m_pOutputUnit.reset();  // disposing of the unit stops it
  }
  m_pReader.reset();
  m_ProcessedBuffer.reset();
  m_ReadBuffer.reset();
}

std::uint32_t KCPlayback::EffectiveFrames(std::uint16_t stored) {
  // A stored 0 stands for kDefaultFramesPerBuffer.
  return stored == 0 ? kDefaultFramesPerBuffer : stored;
}

bool KCPlayback::IsPlaying() const {
  std::lock_guard<std::mutex> lock(m_UnitMutex);
  return m_pOutputUnit && m_pOutputUnit->isRunning();
}

// ---- control ------------------------------------------------------------------------

int KCPlayback::RestartPlayback() {
  bool haveUnit = false;
  {
    std::lock_guard<std::mutex> lock(m_UnitMutex);
    haveUnit = m_pOutputUnit != nullptr;
  }
  if (haveUnit) Stop();
  // Cleared so that when Init fails before the unit takes a size, the frame count below falls back
  // to the stored one.
  m_UnitFrames = 0;
  if (!Init()) MyOutputDebug("Couldn't set up the AUHAL. %s -- %d", "RestartPlayback", 0);
  // After Init, because the reader's Setup decides NumChannels, which sizes the buffers.
  AllocateBuffers();

  const std::uint16_t stored = m_Preferences.m_BufferSize.load();
  // The size the unit accepted wins over the stored one, since SetBufferSize may have fallen back
  // to the default.
  const std::uint32_t frames = m_UnitFrames != 0 ? m_UnitFrames : EffectiveFrames(stored);
  const std::int32_t rate = m_Preferences.m_SampleRate.load();
  {
    std::lock_guard<std::mutex> lock(m_DspMutex);
    // Without a ring there is nothing to process.
    if (m_pDSP && !m_pDSP->IsInitialized() && m_SourceChannels > 0) {
      m_DspChannels = m_SourceChannels;
      m_DspRate = static_cast<unsigned int>(std::max(rate, 0));
      m_DspFrames = frames;
      m_pDSP->Initialize(m_DspChannels, m_DspChannels, m_DspRate, m_DspFrames);
    }
    // Cleared under m_DspMutex so a pending ResetPoisonedDsp finds the flag down and leaves the
    // fresh instance alone.
    m_DspPoisoned.store(false, std::memory_order_release);
  }

  int status = m_pReader->SetSampleRate(static_cast<unsigned long>(std::max(rate, 0)));
  if (stored == 0) MyOutputDebug("%s: BufferSize was set to zero!, Defaulting to %d", "RestartPlayback", 512);
  // Render skips any cycle whose frame count differs from this value.
  m_FramesPerBuffer.store(frames, std::memory_order_release);
  // Render counts this down by one per output buffer, playing silence until it reaches 0.
  m_SilenceCountdown.store(SilentBuffers(rate, frames), std::memory_order_release);

  if (status == 0) {
    status = PlayAudioStream();
    if (status == 0) return 0;
  }
  MyOutputDebug("Couldn't start Playback. %s -- %d", "RestartPlayback", status);
  return status;
}

void KCPlayback::AllocateBuffers() {
  m_SourceChannels = m_pReader->NumChannels();
  const std::uint32_t channels = std::max(m_SourceChannels, kMinBufferChannels);
  // Buffers only grow: a smaller or equal channel count keeps the existing ones.
  if (m_ReadBuffer && m_ProcessedBuffer && channels <= m_BufferChannels) return;
  // Only while stopped: no callback can be looking at the old buffers.
  const std::size_t floats = std::size_t{channels} * kBufferCapacityFrames;
  m_ProcessedBuffer = std::make_unique<float[]>(floats);
  m_ReadBuffer = std::make_unique<float[]>(floats);
  m_BufferChannels = channels;
}

bool KCPlayback::Stop() {
  hal::OSStatus resetStatus = 0;
  {
    std::lock_guard<std::mutex> lock(m_UnitMutex);
    if (m_pOutputUnit) {
      const hal::OSStatus stopped = m_pOutputUnit->stop();
      if (stopped != 0) MyOutputDebug("Couldn't Stop Audio. %s -- err = %d", "Stop", stopped);
      resetStatus = m_pOutputUnit->reset(hal::kUnitScopeInput, 0);
      if (resetStatus != 0) MyOutputDebug("Couldn't Retset Audio. %s -- err = %d", "Stop", resetStatus);
    }
  }
  while (m_InFlight.load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A failed reset returns here, leaving the DSP initialized and the reader running.
  if (resetStatus != 0) return false;
  {
    std::lock_guard<std::mutex> lock(m_DspMutex);
    if (m_pDSP && m_pDSP->IsInitialized()) m_pDSP->Uninitialize();
  }
  // Reached with the unit stopped and no callback in flight, the condition the reader's Stop
  // requires.
  m_pReader->Stop();
  return true;
}

bool KCPlayback::Pause() {
  m_pReader->Stop();
  m_pReader->Start();
  std::lock_guard<std::mutex> lock(m_UnitMutex);
  // With no unit there is nothing to halt, which counts as success; the reset's status is not
  // checked.
  if (!m_pOutputUnit) return true;
  const hal::OSStatus stopped = m_pOutputUnit->stop();
  m_pOutputUnit->reset(hal::kUnitScopeInput, 0);
  return stopped == 0;
}

bool KCPlayback::Init() {
  // The unit is halted before the reader unmaps its ring in Cleanup.
  Pause();
  m_pReader->Cleanup();
  TearDownAUHAL();
  // Setup maps the ring again and latches its channel count, which AllocateBuffers reads next.
  m_pReader->Setup();
  const KCUtils::DeviceID device = KCUtils::GetDeviceID(m_Preferences.m_ActiveDevice);
  // Stored even when no device matched, so later rate calls use the same value SetupAUHAL would.
  m_RenderDeviceId.store(device, std::memory_order_release);
  if (device == KCUtils::kNoDevice) return false;
  return SetupAUHAL();
}

void KCPlayback::TearDownAUHAL() {
  std::lock_guard<std::mutex> lock(m_UnitMutex);
  // Only uninitializes: the unit object is kept and SetupAUHAL reuses it instead of creating
  // another.
  if (!m_pOutputUnit) return;
  const hal::OSStatus status = m_pOutputUnit->uninitialize();
  if (status != 0) MyOutputDebug("AudioUnitUninitialize failed. %s -- err = %d", "TearDownAUHAL", status);
}

bool KCPlayback::SetupAUHAL() {
  const hal::ComponentDescription description{hal::kComponentTypeOutput, hal::kComponentSubTypeHALOutput,
                                              hal::kComponentManufacturerApple, 0, 0};
  const hal::AudioComponent* component = hal::findComponent(nullptr, description);
  if (component == nullptr) {
    MyOutputDebug("Couldn't find AUHAL Component. %s -- err = %d", "SetupAUHAL", 0);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_UnitMutex);
    // Created once; later setups configure the existing unit.
    if (!m_pOutputUnit) {
      const hal::OSStatus created = hal::OutputUnit::create(component, &m_pOutputUnit);
      if (created != 0 || !m_pOutputUnit) {
        MyOutputDebug("Couldn't open AUHAL Component. %s -- err = %d", "SetupAUHAL", created != 0 ? created : kNoComponent);
        m_pOutputUnit.reset();
        return false;
      }
    }
    // Any failure from here on returns false with the unit created but not initialized.
    hal::OSStatus status = m_pOutputUnit->setEnableIO(hal::kUnitScopeOutput, 0, 1);
    if (status != 0) {
      MyOutputDebug("Couldn't Enable IO. %s -- err = %d", "SetupAUHAL", status);
      return false;
    }
    status = m_pOutputUnit->setCurrentDevice(m_RenderDeviceId.load(std::memory_order_acquire));
    if (status != 0) {
      MyOutputDebug("Couldn't Set Device to use. %s -- err = %d", "SetupAUHAL", status);
      return false;
    }
  }
  // Sets a device property rather than touching the unit, so the lock is dropped for it and taken
  // again below.
  if (SetSampleRate() != 0) return false;
  std::lock_guard<std::mutex> lock(m_UnitMutex);
  hal::OSStatus status = m_pOutputUnit->setRenderQuality(127);
  if (status != 0) {
    MyOutputDebug("Couldn't Set Convertor Quality. %s -- err = %d", "SetupAUHAL", status);
    return false;
  }
  // SetBufferSize and GetAndSetAudioStreamFormat both need m_UnitMutex held, as it is here.
  if (SetBufferSize() != 0) return false;
  if (GetAndSetAudioStreamFormat() != 0) return false;
  // this is passed as the reference that AudioIOProc casts back to its KCPlayback.
  status = m_pOutputUnit->setRenderCallback(hal::kUnitScopeInput, 0, {&KCPlayback::AudioIOProc, this});
  if (status != 0) {
    MyOutputDebug("Couldn't Set Render Callback. %s -- err = %d", "SetupAUHAL", status);
    return false;
  }
  // Initialization comes last, after every property above is in place.
  status = m_pOutputUnit->initialize();
  if (status != 0) {
    MyOutputDebug("Couldn't Init Audio Unit. %s -- err = %d", "SetupAUHAL", status);
    return false;
  }
  return true;
}

hal::OSStatus KCPlayback::SetSampleRate() {
  const double rate = static_cast<double>(m_Preferences.m_SampleRate.load());
  // Sets the preferred rate as the render device's nominal rate, in its output scope.
  const hal::OSStatus status = hal::toOSStatus(hal::setProperty(
      m_RenderDeviceId.load(std::memory_order_acquire),
      {hal::kPropNominalSampleRate, hal::kScopeOutput, hal::kElementMain}, rate));
  if (status != 0) MyOutputDebug("Couldn't Set Sample Rate = %s -- %f", "SetSampleRate", rate);
  return status;
}

// Called with m_UnitMutex held.
hal::OSStatus KCPlayback::SetBufferSize() {
  // A stored 0 means the default, for the device as for the engine.
  const std::uint32_t wanted = EffectiveFrames(m_Preferences.m_BufferSize.load());
  hal::OSStatus status = m_pOutputUnit->setBufferFrameSize(wanted);
  if (status != 0) MyOutputDebug("Couldn't Set Buffer Size of AUHAL. %s-- error code: %d ", "SetBufferSize", status);
  // m_UnitFrames records the size the unit took, or 0 when it refused.
  m_UnitFrames = status == 0 ? wanted : 0;
  // Example: a stored 4096 that the device refuses is retried as kDefaultFramesPerBuffer; if that
  // also fails, the status stays nonzero and SetupAUHAL gives up. A refused default is not
  // retried.
  if (status != 0 && wanted != kDefaultFramesPerBuffer) {
    // A stored size this device refuses would keep the service silent at
    // every start; the stored choice stays for a device that takes it.
    status = m_pOutputUnit->setBufferFrameSize(kDefaultFramesPerBuffer);
    if (status == 0) {
      m_UnitFrames = kDefaultFramesPerBuffer;
      MyOutputDebug("%s: the device refused %u frames, playing with %u\n", "SetBufferSize",
                    static_cast<unsigned>(wanted), static_cast<unsigned>(kDefaultFramesPerBuffer));
    }
  }
  // Zeroes the buffers so a new session starts clean; on the first start they do not exist yet,
  // and AllocateBuffers later creates them zero-initialized.
  const std::size_t floats = std::size_t{m_BufferChannels} * kBufferCapacityFrames;
  if (m_ProcessedBuffer) std::fill_n(m_ProcessedBuffer.get(), floats, 0.0f);
  if (m_ReadBuffer) std::fill_n(m_ReadBuffer.get(), floats, 0.0f);
  return status;
}

// Called with m_UnitMutex held.
hal::OSStatus KCPlayback::GetAndSetAudioStreamFormat() {
  hal::StreamFormat device;
  // The device's format is read only for its sample rate, so the unit converts nothing but the
  // layout.
  hal::OSStatus status = m_pOutputUnit->getStreamFormat(hal::kUnitScopeOutput, 0, &device);
  if (status != 0) {
    MyOutputDebug("Couldn't Get AUHAL Stream Format. %s -- %d", "GetAndSetAudioStreamFormat", status);
    return status;
  }
  hal::StreamFormat client;
  client.sampleRate = device.sampleRate;
  client.formatID = hal::kFormatLinearPCM;
  client.formatFlags = hal::kFormatFlagIsFloat | hal::kFormatFlagIsPacked;
  // Interleaved stereo 32-bit float: 2 channels * 4 bytes = 8 bytes per frame and per packet, the
  // layout Render writes.
  client.bytesPerPacket = 8;
  client.framesPerPacket = 1;
  client.bytesPerFrame = 8;
  client.channelsPerFrame = 2;
  client.bitsPerChannel = 32;
  status = m_pOutputUnit->setStreamFormat(hal::kUnitScopeInput, 0, client);
  if (status != 0) MyOutputDebug("Couldn't Set AUHAL Stream Format. %s -- %d", "GetAndSetAudioStreamFormat", status);
  return status;
}

int KCPlayback::PlayAudioStream() {
  // The reader starts before the unit, so the first callback finds it running.
  m_pReader->Start();
  std::lock_guard<std::mutex> lock(m_UnitMutex);
  if (!m_pOutputUnit) return -1;
  const std::int32_t stored = m_Preferences.m_SampleRate.load();
  // A nonpositive stored rate falls back to 44100 for the timing values below only.
  const double rate = stored > 0 ? static_cast<double>(stored) : 44100.0;
  // Kept at 1 or more so the divisions below never divide by zero.
  const std::uint32_t frames = std::max<std::uint32_t>(m_FramesPerBuffer.load(std::memory_order_acquire), 1);
  m_FoldReduction.store(0.0f, std::memory_order_relaxed);
  // Per-sample decay factor of the limiter's reduction: after kFoldReleaseSeconds of samples the
  // reduction has fallen to 1/e of its start.
  m_FoldRelease.store(static_cast<float>(std::exp(-1.0 / (kFoldReleaseSeconds * rate))), std::memory_order_relaxed);
  for (auto& entry : m_CycleTicks) entry.store(0, std::memory_order_relaxed);
  m_RingWriteIndex.store(0, std::memory_order_relaxed);
  // One buffer's duration, e.g. 512 frames at 48000 Hz gives about 10,666,667 ns, converted to
  // host ticks as the denominator of GetPeakCPUUsage.
  const auto nanos = static_cast<std::uint64_t>(static_cast<double>(frames) * 1000000000.0 / rate);
  m_BufferPeriod.store(static_cast<std::uint32_t>(hal::nanosToHostTime(nanos)), std::memory_order_release);
  // The cycle ring covers about 1.5 s of cycles, capped at kCycleRingEntries; 48000 Hz with 512
  // frames gives 140 entries.
  const auto length = static_cast<std::uint32_t>(std::min(rate * 1.5 / frames, double{kCycleRingEntries}));
  m_RingLength.store(std::max<std::uint32_t>(length, 1), std::memory_order_release);
  return m_pOutputUnit->start();
}

int KCPlayback::SetRecordToFile(bool on) {
  // Any recording in progress is closed first, so turning recording on again starts a new file.
  if (m_pRecorder && m_pRecorder->IsInitialized()) m_pRecorder->Uninitialize();
  if (on && m_pRecorder) {
    // Made without a shell: the home folder's path is never read as a command.
    std::error_code ignored;
    std::string folder = KCRecordAudio::CaptureFolder();
    std::filesystem::create_directories(folder, ignored);
    // Captures are the user's alone: their folder is closed to others.
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The check and the chmod both go through one descriptor, so they act on the same directory.
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
      struct stat st {};
      // Tightened to 0700 only when the folder is owned by the effective user and any group or
      // other bit is set.
      if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0700);
      ::close(fd);
    }
    // The file name comes from the current time, so each start gets its own capture.
    const std::string path = KCRecordAudio::CaptureFilePath(std::time(nullptr));
    if (m_pRecorder->Initialize(path, KCRecordAudio::kModeWrite, KCRecordAudio::kFormatWavFloat, 2,
                                m_Preferences.m_SampleRate.load()) != 0)
      MyOutputDebug("KeltoLoop:%s: Could not Record to file as initialization failed.\n", "SetRecordToFile");
  }
  // Reports success even when the recorder failed to initialize; the failure is only logged.
  return 0;
}

void KCPlayback::OnSampleRateChanged(int rate) {
  // An unchanged rate neither saves nor restarts.
  if (m_Preferences.m_SampleRate.load() == rate) return;
  m_Preferences.SetSampleRate(rate);
  RestartPlayback();
}

void KCPlayback::OnSampleRateChangedOfKeltoVirtualDevice(int rate) {
  // A rate that could not be read would leave playback paused for good.
  if (rate <= 0) return;
  const KCUtils::DeviceID device = m_RenderDeviceId.load(std::memory_order_acquire);
  // Nothing to do when the render device already runs at that rate.
  if (KCUtils::GetSampleRate(device) == rate) return;
  // On success playback stays paused here; the rate-change notification restarts it.
  Pause();
  const KCUtils::OSStatus status = KCUtils::SetSampleRate(device, static_cast<unsigned int>(rate));
  if (status != 0) {
    // The render device refused the rate: no notification will restart
    // playback, so go on at the rate in force.
    MyOutputDebug("Couldn't Set Sample Rate = %s -- %d", "OnSampleRateChangedOfKeltoVirtualDevice", status);
    RestartPlayback();
  }
}

void KCPlayback::OnDefaultDeviceChanged(unsigned int deviceId) {
  // Reasserts the virtual device as default only when the preference asks for it and a different
  // device took over.
  if (!m_Preferences.m_AlwaysSetVirtaulDeviceAsDefault.load()) return;
  if (deviceId == KCUtils::GetDeviceID(KCKeltoVirtualDevice::kDeviceName)) return;
  std::string replaced;
  // The name of the device that was replaced is not used.
  KCUtils::SelectKeltoVirtualAsDefaulDevice(replaced);
  RestartPlayback();
}

void KCPlayback::EmergencyThreadSafeStop() {
  std::lock_guard<std::mutex> lock(m_UnitMutex);
  // Only stops the unit: no reset, no wait for the callback and no DSP teardown.
  if (m_pOutputUnit) m_pOutputUnit->stop();
}

int KCPlayback::GetPeakCPUUsage() {
  // Taken into a local copy first, since the audio thread keeps writing the ring.
  std::array<std::uint32_t, kCycleRingEntries> copy;
  for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = m_CycleTicks[i].load(std::memory_order_relaxed);
  const std::uint32_t length = std::min(m_RingLength.load(std::memory_order_acquire), kCycleRingEntries);
  std::uint32_t peak = 0;
  for (std::uint32_t i = 0; i < length; ++i) peak = std::max(peak, copy[i]);
  std::uint32_t period = m_BufferPeriod.load(std::memory_order_acquire);
  // Before PlayAudioStream the period is 0; 1 avoids dividing by zero.
  if (period == 0) period = 1;
  // Example: a peak of 2,000,000 ticks against a period of 10,000,000 gives 20 percent.
  return static_cast<int>(static_cast<double>(peak) / period * 100.0);
}

// ---- watch thread ------------------------------------------------------------------------

void KCPlayback::Watch() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastLog{};
  bool logged = false;
  std::uint64_t reported = 0;
  std::unique_lock<std::mutex> lock(m_WatchMutex);
  while (!m_WatchStop) {
    // Wakes every 20 ms, or at once when the destructor notifies.
    m_WatchWake.wait_for(lock, std::chrono::milliseconds(20));
    if (m_WatchStop) break;
    // The lock is released during the work so the destructor can set m_WatchStop meanwhile.
    lock.unlock();
    if (m_DspPoisoned.load(std::memory_order_acquire)) ResetPoisonedDsp();
    const std::uint64_t bad = m_NonFiniteBuffers.load(std::memory_order_acquire);
    const Clock::time_point now = Clock::now();
    // The first report goes out at once; later ones wait at least a second and show the count
    // since the last report.
    if (bad != reported && (!logged || now - lastLog >= std::chrono::seconds(1))) {
      MyOutputDebug("%s: %llu buffers held non-finite samples and played as silence; DSP resets so far: %llu\n",
                    "AudioIOProc", static_cast<unsigned long long>(bad - reported),
                    static_cast<unsigned long long>(m_DspResets.load(std::memory_order_acquire)));
      reported = bad;
      lastLog = now;
      logged = true;
    }
    lock.lock();
  }
}

void KCPlayback::ResetPoisonedDsp() {
  std::lock_guard<std::mutex> lock(m_DspMutex);
  // The audio thread has not called the DSP since it raised the flag, and a
  // restart in between made a fresh instance and cleared it.
  if (!m_DspPoisoned.load(std::memory_order_acquire)) return;
  if (m_pDSP && m_pDSP->IsInitialized()) {
    m_pDSP->Uninitialize();
    m_pDSP->Initialize(m_DspChannels, m_DspChannels, m_DspRate, m_DspFrames);
    // Counted only when a DSP was actually rebuilt; the flag is cleared in either case.
    m_DspResets.fetch_add(1, std::memory_order_acq_rel);
  }
  m_DspPoisoned.store(false, std::memory_order_release);
}

// ---- audio thread -----------------------------------------------------------------------

hal::OSStatus KCPlayback::AudioIOProc(void* refCon, hal::AudioUnitRenderActionFlags*,
                                      const hal::AudioTimeStamp* timeStamp, std::uint32_t, std::uint32_t frames,
                                      hal::AudioBufferList* data) {
  auto* self = static_cast<KCPlayback*>(refCon);
  // Returns success in every case, so the unit keeps calling back.
  if (self == nullptr) return 0;
  EnsureFlushToZero();
  // The timed span includes the whole of Render, recorder included.
  const std::uint64_t t0 = self->m_CycleClock();
  self->Render(frames, timeStamp, data);
  self->RecordCycle(self->m_CycleClock() - t0);
  return 0;
}

void KCPlayback::Render(std::uint32_t frames, const hal::AudioTimeStamp* timeStamp, hal::AudioBufferList* data) {
  float* const read = m_ReadBuffer.get();
  float* const processed = m_ProcessedBuffer.get();
  // These early returns leave the unit's buffers untouched and skip m_InFlight, so Stop does not
  // wait for them.
  if (read == nullptr || processed == nullptr || !m_pReader || data == nullptr) return;
  if (frames != m_FramesPerBuffer.load(std::memory_order_acquire) || frames > kBufferCapacityFrames) return;

  // From here until the decrement at the end, Stop waits before tearing down the reader, buffers
  // or DSP.
  m_InFlight.fetch_add(1, std::memory_order_acq_rel);
  // With no timestamp the reader gets host time 0.
  m_pReader->Read(read, frames, timeStamp != nullptr ? timeStamp->hostTime : 0);

  const std::uint32_t sourceChannels = m_SourceChannels;
  // The ring's frames are interleaved with its channel count; with no ring, the kMinBufferChannels
  // stride matches how the buffer was sized.
  const std::uint32_t stride = sourceChannels > 0 ? sourceChannels : kMinBufferChannels;
  const std::size_t samples = std::size_t{frames} * stride;
  for (std::size_t i = 0; i < samples; ++i) {
    const float x = read[i];
    // Non-finite samples become 0 and the rest are clamped to plus or minus kInputLimit, so the
    // DSP always receives finite input.
    read[i] = std::isfinite(x) ? std::clamp(x, -kInputLimit, kInputLimit) : 0.0f;
  }

  const float* source = read;
  const bool useDsp = m_pDSP && m_pDSP->IsInitialized() &&
                      !m_Preferences.m_BypassAPOProcessing.load(std::memory_order_relaxed);
  // While a poisoned DSP waits for its reset, silence rather than a sudden
  // switch to the unprocessed sound.
  const bool dspPoisoned = useDsp && m_DspPoisoned.load(std::memory_order_acquire);
  if (useDsp && !dspPoisoned) {
    m_pDSP->Process(read, static_cast<int>(frames), processed);
    source = processed;
  }

  const bool mute = m_Preferences.m_Mute.load(std::memory_order_relaxed) || dspPoisoned;
  const std::uint32_t used = std::min(sourceChannels, kMinBufferChannels);
  // The buffer count is capped at kMaxAudioBuffers.
  const std::uint32_t buffers = std::min(data->numberBuffers, hal::kMaxAudioBuffers);
  // The DSP bounds its own output; the unprocessed fold goes through the
  // limiter. Every buffer of the list starts from the cycle's state, so all
  // get the same sound.
  const bool limit = source == read;
  const float ceiling = limit ? kFoldCeiling : kOutputCeiling;
  const float release = m_FoldRelease.load(std::memory_order_relaxed);
  const float startReduction = m_FoldReduction.load(std::memory_order_relaxed);
  float endReduction = startReduction;
  for (std::uint32_t b = 0; b < buffers; ++b) {
    hal::AudioBuffer& buffer = data->buffers[b];
    if (buffer.data == nullptr) continue;
    auto* out = static_cast<float*>(buffer.data);
    const std::uint32_t channels = buffer.numberChannels;
    // 4 bytes per float sample; e.g. 2 channels in 4096 bytes give 512 frames.
    const std::uint32_t bufferFrames = channels != 0 ? buffer.dataByteSize / (channels * 4u) : 0;
    const std::uint32_t countdown = m_SilenceCountdown.load(std::memory_order_relaxed);
    if (mute || countdown > 0) {
      std::memset(out, 0, buffer.dataByteSize);
      // Counted per buffer, not per cycle: with two buffers in the list the countdown falls by 2
      // each cycle.
      if (countdown > 0) m_SilenceCountdown.store(countdown - 1, std::memory_order_relaxed);
      endReduction = 0.0f;  // nothing was heard to hold the level down for
    } else if (channels != 0) {
      const std::uint32_t n = std::min(bufferFrames, frames);
      bool finite = true;
      // Each buffer starts from the cycle's stored reduction, so every buffer gets the same gain
      // curve.
      float reduction = limit ? startReduction : 0.0f;
      for (std::uint32_t f = 0; f < n; ++f) {
        // Zero-filled so channels the ring lacks add nothing to the fold.
        float s[kMinBufferChannels] = {};
        const float* frame = source + std::size_t{f} * stride;
        for (std::uint32_t c = 0; c < used; ++c) s[c] = frame[c];
        // Channel 2 goes into both sides scaled by 1/sqrt(2); e.g. s[0] = 0.5 and s[2] = 0.2 give
        // left = 0.5 + 0.1414 = 0.6414. Channel 3 is not used.
        const auto k = static_cast<float>(static_cast<double>(s[2]) * 0.7071067811865476);
        // Fixed addition order, so left and right are summed identically on every cycle.
        float left = ((s[0] + k) + s[4]) + s[6];
        float right = ((k + s[1]) + s[5]) + s[7];
        finite = finite && std::isfinite(left) && std::isfinite(right);
        if (limit) {
          const float peak = std::max(std::fabs(left), std::fabs(right));
          // Instant attack: the reduction jumps so the peak lands exactly on the ceiling; a peak
          // of twice kFoldCeiling gives a reduction of 0.5.
          if (peak * (1.0f - reduction) > kFoldCeiling) reduction = 1.0f - kFoldCeiling / peak;
          if (reduction > 0.0f) {
            const float gain = 1.0f - reduction;
            left *= gain;
            right *= gain;
            // The reduction itself decays (a gain stepped towards 1 would
            // stall on float rounding short of it), down to where the gain
            // is exactly 1 and the fold exact again.
            reduction *= release;
            // Once 1 - reduction rounds to 1 the reduction is dropped to exactly 0.
            if (1.0f - reduction == 1.0f) reduction = 0.0f;
          }
        }
        float* o = out + std::size_t{f} * channels;
        // The clamp still applies after the limiter, as a hard bound; a mono buffer gets only the
        // left sum.
        o[0] = std::clamp(left, -ceiling, ceiling);
        if (channels > 1) o[1] = std::clamp(right, -ceiling, ceiling);
        // Channels past the stereo pair are written as silence.
        for (std::uint32_t c = 2; c < channels; ++c) o[c] = 0.0f;
      }
      endReduction = reduction;
      // One non-finite frame silences the whole buffer; only DSP output raises the poison flag.
      if (!finite) {
        // Only the DSP can make them (its input is finite): silence now, and a
        // reset by the watch thread before the DSP is used again.
        std::memset(out, 0, buffer.dataByteSize);
        m_NonFiniteBuffers.fetch_add(1, std::memory_order_acq_rel);
        if (source == processed) m_DspPoisoned.store(true, std::memory_order_release);
      } else if (n < bufferFrames) {
        // Frames beyond the cycle's count are zeroed instead of left stale.
        std::memset(out + std::size_t{n} * channels, 0, std::size_t{bufferFrames - n} * channels * sizeof(float));
      }
    }
    // The recorder gets exactly what was played, silence included.
    if (m_pRecorder) m_pRecorder->Record(buffer.data, static_cast<int>(buffer.dataByteSize));
  }
  // The last buffer's end state carries into the next cycle.
  m_FoldReduction.store(endReduction, std::memory_order_relaxed);
  m_InFlight.fetch_sub(1, std::memory_order_acq_rel);
}

void KCPlayback::RecordCycle(std::uint64_t ticks) {
  const std::uint32_t length = std::max<std::uint32_t>(
      std::min(m_RingLength.load(std::memory_order_relaxed), kCycleRingEntries), 1);
  // Taken modulo the current length, so a ring shortened by PlayAudioStream stays in range.
  const std::uint32_t index = m_RingWriteIndex.load(std::memory_order_relaxed) % length;
  // Ticks are truncated to 32 bits.
  m_CycleTicks[index].store(static_cast<std::uint32_t>(ticks), std::memory_order_relaxed);
  m_RingWriteIndex.store((index + 1) % length, std::memory_order_relaxed);
}
