/*
 * Keeps audio-system property listeners in place for the render device, the virtual device and the
 * system object, and forwards each change, already read out, to one client. The per-device
 * listeners are recorded in m_Installed so RegisterDeviceNotifications and the destructor can
 * remove exactly what was added; the default-output and device-list listeners are tracked by their
 * own flags. The device ids and control lists live in one Devices snapshot that is replaced whole
 * under m_Mutex, and each static listener takes a copy of it together with the client before
 * calling out. Once m_Closing is set, nothing can add a listener any more, and this is what lets
 * the destructor leave none behind.
 */
#include "KCAudioDeviceChangeNotificationServer.h"

#include <algorithm>

#include "KCKeltoVirtualDevice.h"
#include "KCUtils.h"
#include "ServiceLog.h"

namespace hal = kelto::host::hal;

namespace {

// Matched exactly in SampleRateListener, so only a change at global scope and the main element is
// forwarded.
constexpr hal::PropertyAddress kRateAddress{hal::kPropNominalSampleRate, hal::kScopeGlobal, hal::kElementMain};
// Wildcard scope and element cover a control wherever it sits; VolumeListener and MuteListener
// therefore compare only the selector.
constexpr hal::PropertyAddress kVolumeAddress{hal::kPropLevelScalarValue, hal::kScopeWildcard, hal::kElementWildcard};
constexpr hal::PropertyAddress kMuteAddress{hal::kPropBooleanValue, hal::kScopeWildcard, hal::kElementWildcard};
constexpr hal::PropertyAddress kDefaultOutputAddress{hal::kPropDefaultOutputDevice, hal::kScopeGlobal,
                                                     hal::kElementMain};
constexpr hal::PropertyAddress kJackAddress{hal::kPropDataSource, hal::kScopeOutput, hal::kElementMain};
constexpr hal::PropertyAddress kPlayingAddress{hal::kPropDeviceIsRunningSomewhere, hal::kScopeGlobal,
                                               hal::kElementMain};
// Listened for on any scope and element, but read back through kAliveReadAddress, which names the
// global scope and main element.
constexpr hal::PropertyAddress kAliveAddress{hal::kPropDeviceIsAlive, hal::kScopeWildcard, hal::kElementWildcard};
constexpr hal::PropertyAddress kAliveReadAddress{hal::kPropDeviceIsAlive, hal::kScopeGlobal, hal::kElementMain};
constexpr hal::PropertyAddress kDevicesAddress{hal::kPropDevices, hal::kScopeWildcard, hal::kElementWildcard};

// Turns a hal status into the integer that is logged and handed back through AddDeviceListener's
// status.
int os(hal::Status s) { return hal::toOSStatus(s); }

// Linear search; the listeners use it to tell whether a control belongs to the render lists or the
// virtual lists.
bool contains(const std::vector<std::uint32_t>& list, std::uint32_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

KCAudioDevChangeNotificationServer::KCAudioDevChangeNotificationServer(const std::string& deviceName,
                                                                       I_AudioDevChangeNotificationClient* client,
                                                                       bool forwardDefaultDevice)
    : m_pAudioDevChangeNotificationClient(client), m_ForwardDefaultDevice(forwardDefaultDevice) {
  // The virtual device and its controls are looked up once, here; later registrations copy these
  // fields forward and never look them up again.
  auto devices = std::make_shared<Devices>();
  devices->virtualDeviceId = KCUtils::GetDeviceID(KCKeltoVirtualDevice::kDeviceName);
  devices->virtualVolumeControls = KCUtils::GetOutputControls(devices->virtualDeviceId, KCUtils::kVolumeControlClass);
  devices->virtualMuteControls = KCUtils::GetOutputControls(devices->virtualDeviceId, KCUtils::kMuteControlClass);
  m_Devices = std::move(devices);

  // The result is ignored: when the device is not found, renderDeviceId stays 0 and neither the
  // per-device listeners nor the default-output listener are added.
  RegisterDeviceNotifications(deviceName);

  hal::Status s;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // Adding the listener and setting the flag under one lock keeps the flag in step with what the
    // destructor will remove.
    s = hal::addPropertyListener(hal::kSystemObject, kDevicesAddress, DeviceListListener, this);
    m_DeviceListListening = s == hal::Status::ok;
  }
  // Logged after the lock is released, so logging never happens while other threads wait on
  // m_Mutex.
  if (s != hal::Status::ok) MyOutputDebug("Couldn't Setup Device List Property Listner, error = %d", os(s));
}

KCAudioDevChangeNotificationServer::~KCAudioDevChangeNotificationServer() {
  {
    // From here on no registration adds a listener, so the removals below
    // leave none behind even while the client re-registers from a callback.
    std::lock_guard<std::mutex> l(m_Mutex);
    // This must come before the removals; otherwise a registration running at the same time could
    // add listeners after they were taken out.
    m_Closing = true;
  }
  RemoveDeviceListeners();
  bool defaultListening = false, listListening = false;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // Swapping takes each flag and clears it in one step, so each system listener is removed at
    // most once and outside the lock.
    std::swap(defaultListening, m_DefaultOutputListening);
    std::swap(listListening, m_DeviceListListening);
  }
  if (defaultListening) {
    const hal::Status s =
        hal::removePropertyListener(hal::kSystemObject, kDefaultOutputAddress, DefaultOutputListener, this);
    if (s != hal::Status::ok)
      MyOutputDebug("Couldn't Cleanup Default Device Change Property Listner, error = %d", os(s));
  }
  if (listListening) {
    const hal::Status s = hal::removePropertyListener(hal::kSystemObject, kDevicesAddress, DeviceListListener, this);
    if (s != hal::Status::ok) MyOutputDebug("Couldn't Cleanup Device List Property Listner, error = %d", os(s));
  }
}

void KCAudioDevChangeNotificationServer::AddDeviceListener(std::uint32_t object,
                                                           const hal::PropertyAddress& address,
                                                           hal::PropertyListener proc, Kind kind, int* status) {
  // This stays badObject when closing, so the caller sees a failure even though no add was
  // attempted.
  hal::Status s = hal::Status::badObject;
  {
    // Added and recorded in one step, so a destruction that begins meanwhile
    // either finds the listener recorded or keeps it from being added.
    std::lock_guard<std::mutex> l(m_Mutex);
    // The add happens under the lock that also guards m_Closing, which closes the gap between the
    // check and the add.
    if (!m_Closing) {
      s = hal::addPropertyListener(object, address, proc, this);
      if (s == hal::Status::ok) m_Installed.push_back({object, address, proc, kind});
    }
  }
  *status = os(s);
  if (s == hal::Status::ok) return;
  switch (kind) {
    case Kind::rateRender:
      MyOutputDebug("Couldn't Setup SR Property Listner, error = %d", *status);
      break;
    case Kind::rateVirtual:
      MyOutputDebug("Couldn't Setup SR Property Listner for Kelto Jk Driver, error = %d", *status);
      break;
    case Kind::volumeRender:
      MyOutputDebug("Couldn't Setup Volume Changed Property Listner for control id = %d, error = %d",
                    static_cast<int>(object), *status);
      break;
    case Kind::volumeVirtual:
      MyOutputDebug(
          "Couldn't Setup Volume Changed Property Listner for Kelto Jk Driver master volume control id = %d, error = "
          "%d",
          static_cast<int>(object), *status);
      break;
    case Kind::muteRender:
      MyOutputDebug("Couldn't Setup Mute Changed Property Listner for control id = %d, error = %d",
                    static_cast<int>(object), *status);
      break;
    case Kind::muteVirtual:
      MyOutputDebug(
          "Couldn't Setup Mute Changed Property Listner for Kelto Jk Driver master volume control id = %d, error = %d",
          static_cast<int>(object), *status);
      break;
    case Kind::jack:
      MyOutputDebug("Couldn't Setup Jack Changed Property Listner, error = %d", *status);
      break;
    case Kind::playback:
      MyOutputDebug("Couldn't Setup Audio Played Property Listner, error = %d", *status);
      break;
    // An alive-listener failure is not logged, either here or on removal.
    case Kind::alive:
      break;
  }
}

void KCAudioDevChangeNotificationServer::RemoveDeviceListeners() {
  // The set is taken out whole, so a registration running at the same time
  // (the jack path on the notification thread) never removes a listener twice
  // and every listener added is removed by one of them.
  std::vector<Installed> installed;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // Whatever a concurrent AddDeviceListener records after this swap stays in m_Installed for the
    // next removal.
    installed.swap(m_Installed);
  }
  // Removals run without the lock, so a listener that is still running and calls Take() cannot
  // deadlock against them.
  for (const Installed& i : installed) {
    const hal::Status s = hal::removePropertyListener(i.object, i.address, i.proc, this);
    if (s == hal::Status::ok) continue;
    const int err = os(s);
    switch (i.kind) {
      case Kind::rateRender:
        MyOutputDebug("Couldn't Cleanup SR Property Listner, error = %d", err);
        break;
      case Kind::rateVirtual:
        MyOutputDebug("Couldn't Cleanup SR Property Listner for Kelto Jk Driver, error = %d", err);
        break;
      case Kind::volumeRender:
        MyOutputDebug("Couldn't Cleanup Volume Changed Property Listner for control id = %d, error = %d",
                      static_cast<int>(i.object), err);
        break;
      case Kind::volumeVirtual:
        MyOutputDebug(
            "Couldn't Cleanup Volume Changed Property Listner for Kelto Jk Driver master volume control id = %d, "
            "error = %d",
            static_cast<int>(i.object), err);
        break;
      case Kind::muteRender:
        MyOutputDebug("Couldn't Cleanup Mute Changed Property Listner for control id = %d, error = %d",
                      static_cast<int>(i.object), err);
        break;
      case Kind::muteVirtual:
        MyOutputDebug(
            "Couldn't Cleanup Mute Changed Property Listner for Kelto Jk Driver master volume control id = %d, error "
            "= %d",
            static_cast<int>(i.object), err);
        break;
      case Kind::jack:
        MyOutputDebug("Couldn't Cleanup Jack Changed Property Listner, error = %d", err);
        break;
      case Kind::playback:
        MyOutputDebug("Couldn't Cleanup Audio Played Property Listner, error = %d", err);
        break;
      case Kind::alive:
        break;
    }
  }
}

int KCAudioDevChangeNotificationServer::RegisterDeviceNotifications(const std::string& deviceName) {
  // The old device's listeners go first, so a -1 result below leaves no per-device listener at
  // all.
  RemoveDeviceListeners();
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // If destruction has begun, nothing new may be added.
    if (m_Closing) return -1;
  }

  // Per the interface, an empty name selects the default output device.
  const std::uint32_t id = KCUtils::GetDeviceID(deviceName);
  if (id == KCUtils::kNoDevice) return -1;

  std::shared_ptr<const Devices> current;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    current = m_Devices;
  }
  // This copies the current snapshot, so the virtual-device fields carry over; listeners still
  // holding the old one keep it alive through their shared_ptr.
  auto next = std::make_shared<Devices>(*current);
  next->renderDeviceId = id;
  next->renderVolumeControls = KCUtils::GetOutputControls(id, KCUtils::kVolumeControlClass);
  next->renderMuteControls = KCUtils::GetOutputControls(id, KCUtils::kMuteControlClass);
  // A local copy lets the loops below run without the lock, even if another registration replaces
  // m_Devices in the meantime.
  const Devices d = *next;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Devices = std::move(next);
    // The name is stored only after the lookup succeeded, so a failed registration leaves the
    // previous name in place.
    m_RenderDeviceName = deviceName;
  }

  int status = 0;
  // All adds share one status, so the return value is that of the last add (the alive listener).
  // For example, a failed rate listener followed by successful later adds still returns 0.
  AddDeviceListener(d.renderDeviceId, kRateAddress, SampleRateListener, Kind::rateRender, &status);
  AddDeviceListener(d.virtualDeviceId, kRateAddress, SampleRateListener, Kind::rateVirtual, &status);
  for (std::uint32_t c : d.renderVolumeControls)
    AddDeviceListener(c, kVolumeAddress, VolumeListener, Kind::volumeRender, &status);
  for (std::uint32_t c : d.virtualVolumeControls)
    AddDeviceListener(c, kVolumeAddress, VolumeListener, Kind::volumeVirtual, &status);
  for (std::uint32_t c : d.renderMuteControls)
    AddDeviceListener(c, kMuteAddress, MuteListener, Kind::muteRender, &status);
  for (std::uint32_t c : d.virtualMuteControls)
    AddDeviceListener(c, kMuteAddress, MuteListener, Kind::muteVirtual, &status);

  // The default-output listener stays from the first registration to the
  // destruction; adding it once keeps exactly one call per change and one
  // removal.
  hal::Status defaultStatus = hal::Status::ok;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // The flag makes the default-output listener a one-time add across all registrations;
    // m_Closing keeps it from being added during destruction.
    if (!m_DefaultOutputListening && !m_Closing) {
      defaultStatus = hal::addPropertyListener(hal::kSystemObject, kDefaultOutputAddress, DefaultOutputListener, this);
      m_DefaultOutputListening = defaultStatus == hal::Status::ok;
    }
  }
  if (defaultStatus != hal::Status::ok)
    MyOutputDebug("Couldn't Setup Default Device Change Property Listner, error = %d", os(defaultStatus));

  // The jack, playback and alive listeners are added after the default-output listener; failures
  // among them are logged by kind in AddDeviceListener.
  AddDeviceListener(d.renderDeviceId, kJackAddress, JackListener, Kind::jack, &status);
  AddDeviceListener(d.virtualDeviceId, kPlayingAddress, PlaybackStatusListener, Kind::playback, &status);
  AddDeviceListener(d.renderDeviceId, kAliveAddress, DeviceAliveListener, Kind::alive, &status);
  // Either 0 or the alive listener's status.
  return status;
}

void KCAudioDevChangeNotificationServer::RegisterClient(I_AudioDevChangeNotificationClient* client) {
  // Listeners pick up the new client on their next Take(); a callback that already took its
  // snapshot still calls the old one.
  std::lock_guard<std::mutex> l(m_Mutex);
  m_pAudioDevChangeNotificationClient = client;
}

KCAudioDevChangeNotificationServer::Devices KCAudioDevChangeNotificationServer::CurrentDevices() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  // The caller gets a copy, which stays valid after a later replacement.
  return *m_Devices;
}

std::string KCAudioDevChangeNotificationServer::RenderDeviceName() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_RenderDeviceName;
}

KCAudioDevChangeNotificationServer::Snapshot KCAudioDevChangeNotificationServer::Take() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Copying the shared_ptr pins the Devices for as long as the calling listener uses it.
  return {m_pAudioDevChangeNotificationClient, m_Devices, m_ForwardDefaultDevice};
}

// ---- listeners (notification thread) ------------------------------------------
// Each takes its snapshot first and does not touch the server afterwards, so
// a client that re-registers or even destroys the server from inside a
// callback leaves nothing dangling. A change arriving before a client is set
// is dropped.

void KCAudioDevChangeNotificationServer::SampleRateListener(std::uint32_t object, std::uint32_t count,
                                                            const hal::PropertyAddress* addresses, void* context) {
  // A null context means no server to read from, so the call is ignored.
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A batch may carry several addresses; only exact rate addresses count.
    if (!(addresses[i] == kRateAddress)) continue;
    // The object id picks the callback; a rate change on any other object is dropped.
    if (object == s.devices->renderDeviceId)
      s.client->OnSampleRateChanged(KCUtils::GetSampleRate(object));
    else if (object == s.devices->virtualDeviceId)
      s.client->OnSampleRateChangedOfKeltoVirtualDevice(KCUtils::GetSampleRate(object));
  }
}

void KCAudioDevChangeNotificationServer::VolumeListener(std::uint32_t object, std::uint32_t count,
                                                        const hal::PropertyAddress* addresses, void* context) {
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Only the selector is checked, matching the wildcard registration.
    if (addresses[i].selector != hal::kPropLevelScalarValue) continue;
    if (contains(s.devices->renderVolumeControls, object)) {
      s.client->OnVolumeChangedOfPhysicalDevice(object, KCUtils::GetVolume(object));
      // A render control is reported once per callback; a virtual control is reported once for
      // each matching address, which the client is required to tolerate.
      return;
    }
    if (contains(s.devices->virtualVolumeControls, object))
      s.client->OnVolumeChangedOfVirtualDevice(KCUtils::GetVolume(object));
  }
}

void KCAudioDevChangeNotificationServer::MuteListener(std::uint32_t object, std::uint32_t count,
                                                      const hal::PropertyAddress* addresses, void* context) {
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    // As with volume, only the selector is checked; the value is read fresh with GetMute rather
    // than taken from the notification.
    if (addresses[i].selector != hal::kPropBooleanValue) continue;
    if (contains(s.devices->renderMuteControls, object)) {
      s.client->OnMuteChangedOfPhysicalDevice(object, KCUtils::GetMute(object));
      return;
    }
    if (contains(s.devices->virtualMuteControls, object))
      s.client->OnMuteChangedOfVirtualDevice(KCUtils::GetMute(object));
  }
}

void KCAudioDevChangeNotificationServer::DefaultOutputListener(std::uint32_t, std::uint32_t count,
                                                               const hal::PropertyAddress* addresses, void* context) {
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  // The flag is tested per address, so with forwarding off nothing reaches the client.
  for (std::uint32_t i = 0; i < count; ++i)
    if (addresses[i] == kDefaultOutputAddress && s.forwardDefaultDevice)
      s.client->OnDefaultDeviceChanged(KCUtils::GetDeviceID(std::string()));
}

void KCAudioDevChangeNotificationServer::JackListener(std::uint32_t object, std::uint32_t count,
                                                      const hal::PropertyAddress* addresses, void* context) {
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Data-source changes on any device other than the current render device are skipped.
    if (!(addresses[i] == kJackAddress) || object != s.devices->renderDeviceId) continue;
    const KCUtils::DeviceID device = object;
    // A jack id of 0 is never forwarded, which is how the interface can promise a nonzero value.
    if (const unsigned int jack = KCUtils::GetCurrentJackId(device); jack != 0) s.client->OnJackChanged(jack);
  }
}

void KCAudioDevChangeNotificationServer::PlaybackStatusListener(std::uint32_t object, std::uint32_t count,
                                                                const hal::PropertyAddress* addresses,
                                                                void* context) {
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!(addresses[i] == kPlayingAddress) || object != s.devices->virtualDeviceId) continue;
    const KCUtils::DeviceID device = object;
    // Any nonzero running state counts as playing.
    s.client->OnPlaybackStatusChanged(KCUtils::GetPlaybackStatus(device) != 0);
  }
}

void KCAudioDevChangeNotificationServer::DeviceAliveListener(std::uint32_t object, std::uint32_t,
                                                             const hal::PropertyAddress*, void* context) {
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  std::uint32_t alive = 0;
  // The address list is ignored; the alive state is always read again here.
  const hal::Status st = hal::getUInt32(object, kAliveReadAddress, &alive);
  if (st != hal::Status::ok) {
    MyOutputDebug("Couldn't Read Device Alive state for device id = %d, error = %d", static_cast<int>(object),
                  os(st));
    // When the read fails, the change is logged and dropped, so the client is not told.
    return;
  }
  // Only a transition to not alive is reported; an alive value of 1 produces no call.
  if (alive == 0) s.client->OnDeviceDied();
}

void KCAudioDevChangeNotificationServer::DeviceListListener(std::uint32_t, std::uint32_t,
                                                            const hal::PropertyAddress*, void* context) {
  if (!context) return;
  const Snapshot s = static_cast<KCAudioDevChangeNotificationServer*>(context)->Take();
  if (!s.client) return;
  // Exactly one call per notification, however many addresses the batch carries.
  s.client->OnDeviceListChanged();
}
