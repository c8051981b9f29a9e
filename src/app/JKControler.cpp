#include "JKControler.h"

#include <QDebug>

#include <string>

#include "AppUserDefaults.h"
#include "DefaultPresets.h"
#include "KeltoLoopAPI.h"
#include "QuorAudioShellWapper.h"
#include "paths.h"

namespace {

// Output mode -1 is the active output mode; sound mode -1 the active sound
// mode, -3 every sound mode of the addressed output mode.
constexpr int kActive = -1;
constexpr int kAllSoundModes = -3;

}  // namespace

JKControler::JKControler() : JKControler("APORenderC") {}

JKControler::JKControler(const char* apoType)
    : m_apoType(apoType ? apoType : ""), _shellWrapper(CQuorAudioShellWapper::create()) {
  if (_shellWrapper) _jkVav = _shellWrapper->initialize(apoType, 0, nullptr);
  if (!_jkVav) {
    qWarning() << "engine control: no shell instance for" << apoType;
    return;
  }
  // A first start may open the window before any sound has run, and so before
  // the DSP library registered the default presets; the requests below select
  // presets, so whichever program comes first registers them.
  if (kelto::shell::DefaultPresetsOf(apoType) == kelto::shell::DefaultPresets::missing) {
    const std::string presets = kelto::host::systemPath(kelto::shell::kDefaultPresetFile);
    if (!_shellWrapper->enlistPresetFile(_jkVav, presets.c_str(), "", 0))
      qWarning() << "engine control: could not register the default presets" << presets.c_str();
  }
  // A new shell instance reads the registered presets on its first preset
  // read only; its preset writes need them, so read once now.
  unsigned type = 0;
  (void)_shellWrapper->presetGetType(_jkVav, kActive, kActive, &type);
}

JKControler::~JKControler() {
  qInfo() << "Dealocating _jkController";
  uninitialize();
}

void JKControler::uninitialize() {
  std::lock_guard lock(m_lock);
  if (_shellWrapper && _jkVav) _shellWrapper->uninitialize(_jkVav);
  _jkVav = nullptr;
}

bool JKControler::presetsMissing() const {
  return kelto::shell::DefaultPresetsOf(m_apoType.c_str()) == kelto::shell::DefaultPresets::missing;
}

bool JKControler::setJKEnabled(bool on) {
  std::lock_guard lock(m_lock);
  if (!_jkVav) return false;
  const double value = on ? 1.0 : 0.0;
  // Without presets there is no preset to keep the switch in: the live value
  // is what the DSP plays and loads at its next start, and what is read back.
  if (presetsMissing()) return _shellWrapper->setParameter(_jkVav, QAAP_AMBISONICSV2_ACTIVE, value);
  return _shellWrapper->presetSetParameter(_jkVav, QAAP_AMBISONICSV2_ACTIVE, value, kActive, kAllSoundModes);
}

bool JKControler::isJKEnabled() {
  std::lock_guard lock(m_lock);
  if (!_jkVav) return false;
  double value = 0.0;
  if (presetsMissing()) return _shellWrapper->getParameter(_jkVav, QAAP_AMBISONICSV2_ACTIVE, &value) && value != 0.0;
  return _shellWrapper->presetGetParameter(_jkVav, QAAP_AMBISONICSV2_ACTIVE, &value, kActive, kActive) &&
         value != 0.0;
}

bool JKControler::setUpMixEnabled(bool on) {
  std::lock_guard lock(m_lock);
  if (_jkVav)
    (void)_shellWrapper->presetSetParameter(_jkVav, QAAP_SURROUND_UPMIX_ACTIVE, on ? 1.0 : 0.0, kActive, kActive);
  return false;
}

bool JKControler::isUpMixEnabled() {
  std::lock_guard lock(m_lock);
  if (!_jkVav) return false;
  double value = 0.0;
  return _shellWrapper->presetGetParameter(_jkVav, QAAP_SURROUND_UPMIX_ACTIVE, &value, kActive, kActive) &&
         value != 0.0;
}

void JKControler::calibrate() {
  std::lock_guard lock(m_lock);
  if (_jkVav) (void)_shellWrapper->setParameter(_jkVav, QAAP_AMBISONICSV2_CALIB, 1.0);
}

void JKControler::setIMU(bool trackerIsSource) {
  std::lock_guard lock(m_lock);
  if (_jkVav) (void)_shellWrapper->setParameter(_jkVav, QAAP_AMBISONICSV2_SENSOR_TYPE, trackerIsSource ? 0.0 : 1.0);
}

void JKControler::setCircumferenceValue(float cm) {
  std::lock_guard lock(m_lock);
  if (_jkVav)
    (void)_shellWrapper->setParameter(_jkVav, QAAP_AMBISONICSV2_HEAD_CIRCUMFERENCE_CM, static_cast<double>(cm));
}

void JKControler::setInterAuralArcValue(float cm) {
  std::lock_guard lock(m_lock);
  if (_jkVav) (void)_shellWrapper->setParameter(_jkVav, QAAP_AMBISONICSV2_INTERAURAL_ARC_CM, static_cast<double>(cm));
}

bool JKControler::setSubTypeValue(double value, unsigned bits, unsigned mask) {
  std::lock_guard lock(m_lock);
  if (!_jkVav) return false;
  const unsigned enable = value == 1.0 ? bits : 0u;
  return _shellWrapper->presetSetTypeEx(_jkVav, kActive, kAllSoundModes, enable, mask);
}

bool JKControler::getSubtypeValue(double* value, unsigned bits) {
  if (value == nullptr) return false;
  std::lock_guard lock(m_lock);
  *value = 0.0;
  if (!_jkVav) return false;
  unsigned type = 0;
  if (!_shellWrapper->presetGetType(_jkVav, kActive, kActive, &type)) return false;
  const bool set = (type & bits) != 0;
  *value = set ? 1.0 : 0.0;
  return set;
}

std::int64_t JKControler::getCurrnetPresetIndex() {
  std::lock_guard lock(m_lock);
  if (!_jkVav) return 0;
  unsigned type = 0;
  if (!_shellWrapper->getCurrentType(_jkVav, kActive, kActive, &type)) return 0;
  if (type & 0x8000u) return 1;
  if ((type & 0x14000u) == 0x10000u) return 2;
  return 0;
}

bool JKControler::setPresetIndex(std::int64_t index) {
  if (static_cast<std::uint64_t>(index) > 2) return false;
  std::lock_guard lock(m_lock);
  const auto i = static_cast<std::size_t>(index);
  return setSubTypeValue(1.0, kListeningModeBits[i], kListeningModeMasks[i]);
}

JackSensingPrefs::JackSensingPrefs() {
  AppUserDefaults& defaults = AppUserDefaults::standard();
  if (defaults.hasObject(QStringLiteral("keysReady"))) {
    m_bAutoOff = defaults.boolForKey(QStringLiteral("AutoOff"));
    m_bAutoOn = defaults.boolForKey(QStringLiteral("AutoOn"));
    return;
  }
  defaults.setString(QStringLiteral("keysReady"), QStringLiteral("YES"));
  m_bAutoOff = true;
  m_bAutoOn = true;
  defaults.setBool(QStringLiteral("AutoOff"), true);
  defaults.setBool(QStringLiteral("AutoOn"), true);
  defaults.synchronize();
}

void JackSensingPrefs::saveDefaults() {
  AppUserDefaults& defaults = AppUserDefaults::standard();
  defaults.setBool(QStringLiteral("AutoOff"), m_bAutoOff);
  defaults.setBool(QStringLiteral("AutoOn"), m_bAutoOn);
  defaults.synchronize();
}

CJKControllerAndRCF& CJKControllerAndRCF::controller() {
  // Never destroyed: background work (the surround poll) may still reach the
  // engine while the process ends.
  static CJKControllerAndRCF* instance = new CJKControllerAndRCF();
  return *instance;
}

CJKControllerAndRCF::CJKControllerAndRCF()
    : m_jkController(std::make_unique<JKControler>()),
      m_keltoLoopAPI(std::make_unique<KeltoLoopAPI>()),
      m_jackSensingPrefs(std::make_unique<JackSensingPrefs>()) {}

CJKControllerAndRCF::~CJKControllerAndRCF() = default;
