// The core object's life: start-up sequence, command framework, shutdown.
#include "KeltoLoop.h"

#include "KCAudioDeviceChangeNotificationServer.h"
#include "KCKeltoLoopImpl.h"
#include "KCKeltoVirtualDevice.h"
#include "KCPlayback.h"
#include "ServiceLog.h"
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

void KCKeltoLoopException::PrintMessage() const {
  MyOutputDebug("KeltoLoop:%s: %s\n", "PrintMessage", m_Message.c_str());
}

KeltoLoop* KeltoLoop::GetKeltoLoop() {
  static KeltoLoop objKeltoLoop;
  return &objKeltoLoop;
}

KeltoLoop::TimePoint KeltoLoop::Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

KeltoLoop::KeltoLoop() : KeltoLoop(Setup{}) {}

KeltoLoop::KeltoLoop(Setup setup)
    : m_Preferences(setup.preferencesFile.empty() ? nullptr : setup.preferencesFile.c_str()),
      m_RecheckDelay(setup.recheckDelay),
      m_Alive(std::make_shared<Alive>()) {
  m_Alive->core = this;

  if (setup.makePlayback) m_pPlayback = setup.makePlayback(m_Preferences);
  if (!m_pPlayback) m_pPlayback = std::make_unique<KCPlayback>(m_Preferences);

  // From here on remote calls can arrive; setters wait for the end of this
  // constructor, queries answer at once.
  m_pKeltoLoopImpl = std::make_unique<KCKeltoLoopImpl>(m_Preferences, *m_pPlayback, *this);

  m_PhysicalVolumeGuard = Now();
  m_VirtualVolumeGuard = Now();

  if (m_Preferences.m_ActiveDevice.empty()) {
    // First start: the built-in output becomes the chosen device and the device in use.
    const std::string builtIn = KCUtils::GetDeviceName(KCUtils::GetBuiltInOutputDeviceId());
    PushCommand([this, builtIn] { m_pKeltoLoopImpl->SerializedSetRenderDevice(builtIn, true); });
  }

  // The marker lies in a folder every user shares: each user has a name of
  // their own there, and only a marker this user made is taken, so no one
  // else can switch this user's default output.
  const std::string marker = kelto::host::perUserPath(kMarkerFile);
  struct stat st {};
  const bool present = ::lstat(marker.c_str(), &st) == 0;
  if (present && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    MyOutputDebug("KeltoLoop: %s The marker file %s is not a file of this user (owner uid %u); it is ignored.\n",
                  "KeltoLoop", marker.c_str(), static_cast<unsigned>(st.st_uid));
  } else if (present && ::access(marker.c_str(), R_OK) == 0) {
    PushCommand([this] { m_pKeltoLoopImpl->SetKeltoDefaultDevice(); });
    if (::unlink(marker.c_str()) != 0)
      MyOutputDebug("KeltoLoop: %s Could not delete file /var/tmp/MakeKeltoJkAsDefaultDevice!\n", "KeltoLoop");
  }

  OnDeviceListChanged();

  KCUtils::SetSpeakerLayout71Surround(KCUtils::GetDeviceID(KCKeltoVirtualDevice::kDeviceName));

  const std::string active = m_Preferences.m_ActiveDevice;
  // No device in use yet (first start): the render-device command queued
  // above makes the device it takes the alert device; an empty name here
  // could only fail.
  if (!active.empty() && KCUtils::SelectDeviceAsDefaultSystemOutputDevice(active) != 0)
    MyOutputDebug("KeltoLoop:%s could not set %s device as default system output device.\n", "KeltoLoop",
                  active.c_str());

  // From here on the audio system's notification thread may call back.
  m_pAudioDevChangeNotificationServer = std::make_unique<KCAudioDevChangeNotificationServer>(active, this, true);

  {
    const KCUtils::DeviceID physical = KCUtils::GetDeviceID(active);
    const KCUtils::DeviceID virt = KCUtils::GetDeviceID(KCKeltoVirtualDevice::kDeviceName);
    KCUtils::ControlList physicalVolume = KCUtils::GetOutputControls(physical, KCUtils::kVolumeControlClass);
    KCUtils::ControlList virtualVolume = KCUtils::GetOutputControls(virt, KCUtils::kVolumeControlClass);
    KCUtils::ControlList physicalMute = KCUtils::GetOutputControls(physical, KCUtils::kMuteControlClass);
    KCUtils::ControlList virtualMute = KCUtils::GetOutputControls(virt, KCUtils::kMuteControlClass);
    std::lock_guard<std::mutex> lock(m_ControlsMutex);
    m_PhysicalVolumeControls = std::move(physicalVolume);
    m_VirtualVolumeControls = std::move(virtualVolume);
    m_PhysicalMuteControls = std::move(physicalMute);
    m_VirtualMuteControls = std::move(virtualMute);
  }

  // The virtual device takes over the physical volume from the start.
  OnVolumeChangedOfPhysicalDevice(kAllControls, KCUtils::GetMaxVolumeOfPhysicalDevice(PhysicalVolumeControls()));

  {
    std::lock_guard<std::mutex> lock(m_StartMutex);
    m_Started = true;
  }
  m_StartCondition.notify_all();
}

KeltoLoop::~KeltoLoop() { Shutdown(); }

void KeltoLoop::Shutdown() {
  std::call_once(m_ShutdownOnce, [this] {
    // No queued command may run once the servant (which they refer to) is gone.
    m_CommandFramework.shutdown();
    {
      std::lock_guard<std::mutex> lock(m_Alive->mutex);
      m_Alive->core = nullptr;
    }
    m_pKeltoLoopImpl.reset();
    m_pAudioDevChangeNotificationServer.reset();
    m_pPlayback.reset();
  });
}

void KeltoLoop::WaitUntilStarted() {
  std::unique_lock<std::mutex> lock(m_StartMutex);
  m_StartCondition.wait(lock, [this] { return m_Started; });
}

int KeltoLoop::PushCommand(std::function<void()> command) {
  m_CommandFramework.push_wraper().push(std::move(command));
  return 0;
}

int KeltoLoop::RunCommandFramework() {
  m_CommandFramework.run();
  return 0;
}

int KeltoLoop::Initialize() {
  try {
    if (m_pPlayback) m_pPlayback->RestartPlayback();
  } catch (const KCKeltoLoopException& e) {
    e.PrintMessage();
  }
  return 0;
}

int KeltoLoop::StopKeltoLoop() {
  m_CommandFramework.push_wraper().push_stop();
  m_CommandFramework.stopper().stop();
  return 0;
}

KeltoLoop::Controls KeltoLoop::CurrentControls() const {
  std::lock_guard<std::mutex> lock(m_ControlsMutex);
  return {m_PhysicalVolumeControls, m_VirtualVolumeControls, m_PhysicalMuteControls, m_VirtualMuteControls};
}

KCUtils::ControlList KeltoLoop::PhysicalVolumeControls() const {
  std::lock_guard<std::mutex> lock(m_ControlsMutex);
  return m_PhysicalVolumeControls;
}

KCUtils::ControlList KeltoLoop::VirtualVolumeControls() const {
  std::lock_guard<std::mutex> lock(m_ControlsMutex);
  return m_VirtualVolumeControls;
}

KCUtils::ControlList KeltoLoop::PhysicalMuteControls() const {
  std::lock_guard<std::mutex> lock(m_ControlsMutex);
  return m_PhysicalMuteControls;
}

KCUtils::ControlList KeltoLoop::VirtualMuteControls() const {
  std::lock_guard<std::mutex> lock(m_ControlsMutex);
  return m_VirtualMuteControls;
}
