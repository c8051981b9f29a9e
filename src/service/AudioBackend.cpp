#include "AudioBackend.h"

#include "KeltoLoop.h"
#include "ServiceLog.h"
#include "audio_hal.h"
#include "dispatch.h"
#include "output_unit.h"
#include "pipewire_audio_system.h"
#include "pipewire_sink.h"
#include "vdriver.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace hal = kelto::host::hal;
namespace vd = kelto::host::vdriver;

namespace {

// The block the sink asks the graph for while nothing plays. While the
// service plays, its output stream sets the graph's cycle to the service's
// own buffer size.
constexpr std::uint32_t kSinkQuantumFrames = 1024;

// After a reconnect the daemon's devices are new objects: once they have
// been read, the device-list check picks the render device and playback
// starts again on it.
class Reconnector final : public hal::PipeWireSessionClient {
 public:
  void pipeWireConnected(pw_core*) override {
    if (!m_SeenFirst) {
      m_SeenFirst = true;
      return;
    }
    kelto::host::dispatch::mainQueue().after(std::chrono::seconds(1), [] {
      KeltoLoop* core = KeltoLoop::GetKeltoLoop();
      core->PushCommand([core] {
        MyOutputDebug("KeltoLoop:%s: PipeWire is back; playback restarts\n", "Reconnect");
        core->SerializedDeviceListChanged();
        if (I_Playback* playback = core->Playback()) playback->RestartPlayback();
      });
    });
  }
  void pipeWireDisconnected() override {}

 private:
  bool m_SeenFirst = false;  // loop thread only
};

struct PipeWireParts {
  std::shared_ptr<hal::PipeWireAudioSystem> system;
  std::unique_ptr<vd::VirtualDriver> driver;
  std::unique_ptr<vd::PipeWireSink> sink;
  Reconnector reconnector;
  // Checks the ring a few times a second on the main queue.
  std::shared_ptr<kelto::host::dispatch::Timer> ringCheck;
  // Logs the sink's fill control when its counters move, once a second.
  std::shared_ptr<kelto::host::dispatch::Timer> liveLog;
};

PipeWireParts* g_parts = nullptr;

void Log(const std::string& line) { MyOutputDebug("KeltoLoop:%s: %s\n", "AudioBackend", line.c_str()); }

AudioBackendStart StartSimulated(std::string* message, const std::string& why) {
  std::string error;
  if (!hal::configureSimFromEnvironment(&error))
    MyOutputDebug("KeltoLoop:%s: could not set up the audio devices: %s\n", "main", error.c_str());
  *message = "simulated audio devices (" + why + ")";
  return AudioBackendStart::simulated;
}

}  // namespace

AudioBackendStart StartAudioBackend(std::string* message) {
  std::string local;
  if (!message) message = &local;
  const char* choice = std::getenv("KELTO_AUDIO_BACKEND");
  if (choice && std::strcmp(choice, "sim") == 0) return StartSimulated(message, "KELTO_AUDIO_BACKEND=sim");
  const bool required = choice && std::strcmp(choice, "pipewire") == 0;

  std::string error;
  auto parts = std::make_unique<PipeWireParts>();
  parts->system = hal::PipeWireAudioSystem::connect(Log, &error);
  if (!parts->system) {
    if (required) {
      *message = "KELTO_AUDIO_BACKEND=pipewire, but " + error;
      return AudioBackendStart::refused;
    }
    return StartSimulated(message, error);
  }
  // The sink is checked for before the ring is taken: a second service must
  // not disturb the ring of the first.
  if (parts->system->hasNodeNamed(vd::kPipeWireSinkNodeName)) {
    *message = "\"Jk Headphones\" already exists on this PipeWire: another KeltoLoop is running";
    return AudioBackendStart::anotherService;
  }
  // Writer (the sink) and reader live in this process: the ring is handed
  // from one to the other and published nowhere.
  vd::DriverOptions options;
  options.reach = vd::Reach::thisProcess;
  std::string notice;
  parts->driver = vd::VirtualDriver::publish(options, &error, &notice);
  if (!parts->driver) {
    *message = "the virtual driver's ring: " + error;
    return AudioBackendStart::refused;
  }
  if (!notice.empty()) Log("the virtual driver's ring: " + notice);
  parts->sink = vd::PipeWireSink::create(parts->system, parts->driver.get(), kSinkQuantumFrames, &error);
  if (!parts->sink) {
    *message = error;
    // Another service may have made its sink since the check above.
    return parts->system->hasNodeNamed(vd::kPipeWireSinkNodeName) ? AudioBackendStart::anotherService
                                                                    : AudioBackendStart::refused;
  }
  parts->system->addClient(&parts->reconnector);
  // Another process of the user may cut the ring short, grow it or open its
  // mode; the sink's writer survives that and all of it is put back here
  // within a quarter of a second, so sound comes back.
  vd::VirtualDriver* driver = parts->driver.get();
  parts->ringCheck = kelto::host::dispatch::Timer::schedule(
      kelto::host::dispatch::mainQueue(), std::chrono::milliseconds(250), true, [driver](kelto::host::dispatch::Timer&) {
        if (std::string what; driver->republishIfDamaged(&what)) Log("the virtual driver's ring: " + what);
      });
  parts->liveLog = kelto::host::dispatch::Timer::schedule(
      kelto::host::dispatch::mainQueue(), std::chrono::seconds(1), true,
      [driver, last = vd::VirtualDriver::LiveStats{}](kelto::host::dispatch::Timer&) mutable {
        if (const std::string line = driver->describeLiveStatsChange(&last); !line.empty()) Log(line);
      });
  hal::setBackend(parts->system);
  hal::setUnitIOFactory(parts->system->unitIOFactory());
  if (parts->system->waitForDevice(vd::kPipeWireSinkNodeName, 5000) == hal::kUnknownObject)
    Log("\"Jk Headphones\" did not appear in time; the service goes on without it");
  *message = "PipeWire (\"Jk Headphones\" is a sink of this session)";
  g_parts = parts.release();
  return AudioBackendStart::pipeWire;
}

void StopAudioBackend() {
  if (!g_parts) return;
  if (g_parts->ringCheck) g_parts->ringCheck->invalidate();
  if (g_parts->liveLog) g_parts->liveLog->invalidate();
  hal::setUnitIOFactory({});
  g_parts->system->removeClient(&g_parts->reconnector);
  g_parts->sink.reset();
  hal::setBackend(nullptr);
  g_parts->system.reset();
  g_parts->driver.reset();
  delete g_parts;
  g_parts = nullptr;
}
