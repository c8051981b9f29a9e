#include "KCKeltoVirtualDevice.h"

#include "KCUtils.h"
#include "ServiceLog.h"
#include "audio_hal.h"
#include "vdriver.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

namespace vd = kelto::host::vdriver;
namespace hal = kelto::host::hal;

namespace {

// Far above the 8 channels the driver offers; bounds what a caller allocates
// from NumChannels() whatever another process writes into the header.
constexpr std::uint32_t kMaxChannels = 32;

std::uint32_t headerWord(const unsigned char* ring, std::size_t index) {
  // The driver process writes the header at any time: one atomic load per word.
  auto* word = reinterpret_cast<std::uint32_t*>(const_cast<unsigned char*>(ring)) + index;
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

// The jump target of the guarded access in progress on this thread, if any.
thread_local sigjmp_buf* t_Guard = nullptr;
struct sigaction g_PreviousBusAction {};

// Async-signal-safe: it only jumps, or hands the signal on.
void OnBusError(int signalNumber, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = t_Guard) {
    t_Guard = nullptr;
    siglongjmp(*guard, 1);
  }
  if ((g_PreviousBusAction.sa_flags & SA_SIGINFO) != 0 && g_PreviousBusAction.sa_sigaction != nullptr) {
    g_PreviousBusAction.sa_sigaction(signalNumber, info, context);
    return;
  }
  if (g_PreviousBusAction.sa_handler != SIG_DFL && g_PreviousBusAction.sa_handler != SIG_IGN &&
      g_PreviousBusAction.sa_handler != nullptr) {
    g_PreviousBusAction.sa_handler(signalNumber);
    return;
  }
  // Not a fault of ours: the faulting access runs again and ends the process
  // as it would have without this handler.
  ::signal(SIGBUS, SIG_DFL);
}

// Once per process, before any ring is mapped.
void InstallBusErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnBusError;
    // SA_NODEFER: the jump leaves the handler without restoring the mask.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_PreviousBusAction);
  });
}

}  // namespace

int KCKeltoVirtualDevice::OpenDriverHandle() {
  MyOutputDebug("%s:++\n", "OpenDriverHandle");
  m_Connection = 0;
  if (vd::matchService(vd::kServiceClassName) != vd::kVdSuccess) return kNoDriverService;
  vd::Connection connection = 0;
  std::string why;
  if (const int opened = vd::openService(vd::kUserClientType, &connection, &why); opened != vd::kVdSuccess) {
    if (!why.empty()) MyOutputDebug("%s: %s\n", "OpenDriverHandle", why.c_str());
    return kOpenFailed;
  }
  m_Connection = connection;
  std::uint32_t answer = 0;
  std::size_t answerBytes = sizeof answer;
  if (vd::callStructMethod(connection, vd::kSelectorOpen, nullptr, 0, &answer, &answerBytes) != vd::kVdSuccess ||
      answerBytes != sizeof answer)
    return kOpenCallFailed;
  return answer == 1 ? 0 : kDriverRefused;
}

int KCKeltoVirtualDevice::Setup() {
  MyOutputDebug("%s:++\n", "Setup");
  int result = 0;
  if (m_Connection == 0) {
    const int opened = OpenDriverHandle();
    if (opened != 0) {
      if (m_Connection != 0) vd::closeService(m_Connection);
      m_Connection = 0;
      MyOutputDebug("%s:--, %d\n", "OpenDriverHandle", opened);
      // The reader stays unconnected and the service plays silence.
      result = 0;
    } else {
      MyOutputDebug("%s:--, %d\n", "OpenDriverHandle", 0);
      void* address = nullptr;
      std::size_t mapped = 0;
      if (vd::mapMemory(m_Connection, vd::kMemoryTypeRing, kRingMapBytes, &address, &mapped) != vd::kVdSuccess ||
          address == nullptr || mapped < vd::kRingHeaderBytes + 10 * sizeof(float)) {
        vd::closeService(m_Connection);
        m_Connection = 0;
        result = kMapFailed;
      } else {
        InstallBusErrorHandler();
        auto* ring = static_cast<unsigned char*>(address);
        std::uint32_t header[4] = {};
        float first[10] = {};
        sigjmp_buf guard;
        bool readable = false;
        if (sigsetjmp(guard, 0) == 0) {
          t_Guard = &guard;
          for (std::size_t i = 0; i < 4; ++i) header[i] = headerWord(ring, i);
          std::memcpy(first, ring + vd::kRingHeaderBytes, sizeof first);
          readable = true;
        }
        t_Guard = nullptr;
        if (!readable) {
          // The object was cut short between opening and reading it.
          vd::closeService(m_Connection);
          m_Connection = 0;
          result = kMapFailed;
        } else {
          m_pRing = ring;
          m_RingBytes = mapped;
          m_RingLost = false;
          const std::uint32_t frames = header[0];
          const std::uint32_t channels = header[1];
          const bool fits = channels >= 1 && channels <= kMaxChannels &&
                            vd::kRingHeaderBytes + std::uint64_t{frames} * channels * sizeof(float) <= m_RingBytes;
          m_Channels = fits ? channels : 0;
          m_Fade.Prepare(m_Channels);
          MyOutputDebug("%s: SampleFrames = %d, Channels = %d, cursor = %d, cycleCount = %d\n", "Setup",
                        static_cast<int>(frames), static_cast<int>(channels), static_cast<int>(header[2]),
                        static_cast<int>(header[3]));
          for (float sample : first) MyOutputDebug("%f ", static_cast<double>(sample));
          MyOutputDebug("\n");
          result = 0;
        }
      }
    }
  }
  MyOutputDebug("%s:--, %d\n", "Setup", result);
  return result;
}

int KCKeltoVirtualDevice::Read(float* buffer, unsigned int frames, unsigned long long hostTime) {
  if (m_Connection == 0) return kNotConnected;

  const std::size_t total = buffer != nullptr ? std::size_t{frames} * m_Channels : 0;
  if (m_RingLost) {
    // The driver may set the ring up again over the same object; try it
    // again now and then, and play silence in between.
    m_LostFrames += frames;
    if (m_LostFrames < kLostRetryFrames) {
      if (total > 0) std::memset(buffer, 0, total * sizeof(float));
      if (total > 0) m_Fade.Process(buffer, frames, 0);
      return kReportFailed;
    }
    m_LostFrames = 0;
  }
  // Every access to the shared object below may fault if it has been cut
  // short; the handler then lands here with a non-zero value.
  sigjmp_buf guard;
  int status = 0;
  unsigned int written = 0;
  if (sigsetjmp(guard, 0) != 0) {
    m_RingLost = true;
    if (total > 0) std::memset(buffer, 0, total * sizeof(float));
    written = 0;
    status = kReportFailed;
  } else {
    t_Guard = &guard;
    status = GuardedRead(buffer, frames, hostTime, &written);
    t_Guard = nullptr;
    m_RingLost = false;
  }
  if (total > 0) m_Fade.Process(buffer, frames, written);
  return status;
}

int KCKeltoVirtualDevice::GuardedRead(float* buffer, unsigned int frames, unsigned long long hostTime,
                                      unsigned int* written) {
  *written = 0;
  if (buffer != nullptr && frames > 0 && m_pRing != nullptr) {
    // One snapshot of the header; nothing past the mapping is ever touched.
    const std::uint32_t ringFrames = headerWord(m_pRing, 0);
    const std::uint32_t channels = headerWord(m_pRing, 1);
    const std::uint32_t cursor = headerWord(m_pRing, 2);
    const bool usable = ringFrames > 0 && channels == m_Channels && channels > 0 && cursor < ringFrames &&
                        vd::kRingHeaderBytes + std::uint64_t{ringFrames} * channels * sizeof(float) <= m_RingBytes;
    std::size_t copied = 0;
    if (usable) {
      float* samples = reinterpret_cast<float*>(m_pRing + vd::kRingHeaderBytes);
      // More than the ring holds would read frames twice; take one ring's worth.
      const std::uint32_t wanted = std::min(frames, ringFrames);
      *written = std::min(wanted, WrittenAhead(cursor, ringFrames, wanted));
      std::uint32_t first = wanted;
      std::uint32_t second = 0;
      if (cursor + std::uint64_t{wanted} >= ringFrames) {
        first = ringFrames - cursor;
        second = wanted - first;
      }
      const std::size_t firstCount = std::size_t{first} * channels;
      float* from = samples + std::size_t{cursor} * channels;
      std::memcpy(buffer, from, firstCount * sizeof(float));
      std::memset(from, 0, firstCount * sizeof(float));
      if (second > 0) {
        const std::size_t secondCount = std::size_t{second} * channels;
        std::memcpy(buffer + firstCount, samples, secondCount * sizeof(float));
        std::memset(samples, 0, secondCount * sizeof(float));
      }
      copied = std::size_t{wanted} * channels;
    }
    // What could not be taken plays as silence, never as the previous buffer.
    const std::size_t total = std::size_t{frames} * m_Channels;
    if (copied < total) std::memset(buffer + copied, 0, (total - copied) * sizeof(float));
  }

  unsigned char report[vd::kReportInputBytes];
  const std::uint32_t reportedFrames = frames;
  const std::uint64_t reportedTime = hostTime;
  std::memcpy(report, &reportedFrames, sizeof reportedFrames);
  std::memcpy(report + 4, &reportedTime, sizeof reportedTime);
  if (vd::callStructMethod(m_Connection, vd::kSelectorReport, report, sizeof report, nullptr, nullptr) !=
      vd::kVdSuccess)
    return kReportFailed;
  return 0;
}

std::uint32_t KCKeltoVirtualDevice::WrittenAhead(std::uint32_t cursor, std::uint32_t ringFrames,
                                                 std::uint32_t frames) const {
  std::uint32_t position = 0;
  std::size_t bytes = sizeof position;
  // A driver that does not tell: everything at the cursor counts as written.
  if (vd::callStructMethod(m_Connection, vd::kSelectorWritePosition, nullptr, 0, &position, &bytes) !=
          vd::kVdSuccess ||
      bytes != sizeof position || position >= ringFrames)
    return ringFrames;
  const std::uint32_t ahead = (position + ringFrames - cursor) % ringFrames;
  // A reader that went past the write position in its last read stands less
  // than a read behind it, round the ring: nothing ahead was written. (Once
  // it is further past, what lies ahead is the silence it left there, and
  // silence in a dropout belongs to the dropout.)
  return std::uint64_t{ahead} + frames >= ringFrames ? 0 : ahead;
}

int KCKeltoVirtualDevice::Cleanup() {
  MyOutputDebug("%s:++\n", "Cleanup");
  if (m_Connection != 0) {
    m_pRing = nullptr;
    m_RingBytes = 0;
    m_Channels = 0;
    m_RingLost = false;
    m_LostFrames = 0;
    // Closing the connection also ends its mapping of the ring.
    vd::closeService(m_Connection);
    m_Connection = 0;
  }
  MyOutputDebug("%s:--, %d\n", "Cleanup", 0);
  return 0;
}

int KCKeltoVirtualDevice::Start() {
  MyOutputDebug("%s:++\n", "Start");
  const int result = m_Connection != 0 ? Read(nullptr, 0, 0) : kNotConnected;
  MyOutputDebug("%s:--, %d\n", "Start", result);
  return result;
}

int KCKeltoVirtualDevice::Stop() {
  MyOutputDebug("%s:++\n", "Stop");
  const int result = m_Connection != 0 ? 0 : kNotConnected;
  MyOutputDebug("%s:--, %d\n", "Stop", result);
  return result;
}

unsigned int KCKeltoVirtualDevice::NumChannels() { return m_pRing != nullptr ? m_Channels : 0; }

int KCKeltoVirtualDevice::SetSampleRate(unsigned long rate) {
  // The frames read come at this rate from now on, whatever the device answers.
  m_Fade.SetSampleRate(rate);
  const hal::ObjectID device = KCUtils::GetDeviceID(kDeviceName);
  const hal::Status status = hal::setProperty(
      device, {hal::kPropNominalSampleRate, hal::kScopeGlobal, hal::kElementMain}, static_cast<double>(rate));
  const int code = hal::toOSStatus(status);
  if (code != 0)
    MyOutputDebug("Couldn't Set Sample Rate = %s -- %d", "SetSampleRate", code);
  else
    MyOutputDebug("Sample Rate of the driver updated successfully = %s -- %ld", "SetSampleRate",
                  static_cast<long>(rate));
  return code;
}
