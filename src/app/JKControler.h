// Engine control: the application's one way into the effect, through its own
// shell instance of the headphone stream "APORenderC" over the shared
// parameter store. Every change lands in the store and reaches the service's
// DSP as the shell's change broadcast.
//
// JKControler maps each control of the application (the effect and upmix
// switches, re-centring, where the pose comes from, the head's measurements,
// the listening mode) to a request on a parameter or on the preset type. Without the shell library, or when the
// shell refuses the stream, every getter answers NO or 0 and every setter NO.
//
// CJKControllerAndRCF is the process-wide owner of the one JKControler, the one
// service client KeltoLoopAPI and the one JackSensingPrefs.
//
// Thread contract: JKControler may be called from any thread; its own
// re-entrant lock serialises every shell call of the process.
// CJKControllerAndRCF::controller() is safe from any thread (created once).
// JackSensingPrefs is used on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ParamIds.h"  // the parameter ids the application sets

class CQuorAudioShellWapper;
class KeltoLoopAPI;

class JKControler {
 public:
  // Listening modes: exclusive preset type bits.
  static constexpr unsigned kListeningModeBits[3] = {0x4000, 0x8000, 0x10000};
  static constexpr unsigned kListeningModeMasks[3] = {0x18000, 0x14000, 0xC000};

  JKControler();  // the headphone stream "APORenderC"
  explicit JKControler(const char* apoType);
  ~JKControler();
  JKControler(const JKControler&) = delete;
  JKControler& operator=(const JKControler&) = delete;

  bool setJKEnabled(bool on);
  bool isJKEnabled();
  bool setUpMixEnabled(bool on);  // always NO
  bool isUpMixEnabled();
  void calibrate();
  void setIMU(bool trackerIsSource);
  void setCircumferenceValue(float cm);
  void setInterAuralArcValue(float cm);
  bool setSubTypeValue(double value, unsigned bits, unsigned mask);
  bool getSubtypeValue(double* value, unsigned bits);
  std::int64_t getCurrnetPresetIndex();
  bool setPresetIndex(std::int64_t index);
  // Hands the stream back to the shell; later calls answer NO or 0.
  void uninitialize();

  bool hasShell() const { return _jkVav != nullptr; }

 private:
  // The store holds no registered presets for the stream.
  bool presetsMissing() const;

  std::string m_apoType;
  std::recursive_mutex m_lock;
  std::unique_ptr<CQuorAudioShellWapper> _shellWrapper;
  void* _jkVav = nullptr;
};

// The user's automatic on/off preferences ("AutoOff", "AutoOn"; both YES until
// the user changes them, "keysReady" marks them stored).
class JackSensingPrefs {
 public:
  JackSensingPrefs();
  bool isAutoOff() const { return m_bAutoOff; }
  bool isAutoOn() const { return m_bAutoOn; }
  void setAutoOff(bool on) { m_bAutoOff = on; }
  void setAutoOn(bool on) { m_bAutoOn = on; }
  void saveDefaults();

 private:
  bool m_bAutoOff = true;
  bool m_bAutoOn = true;
};

class CJKControllerAndRCF {
 public:
  static CJKControllerAndRCF& controller();

  JKControler& jkController() { return *m_jkController; }
  KeltoLoopAPI& keltoLoopAPI() { return *m_keltoLoopAPI; }
  JackSensingPrefs& jackSensingPrefs() { return *m_jackSensingPrefs; }

  ~CJKControllerAndRCF();
  CJKControllerAndRCF(const CJKControllerAndRCF&) = delete;
  CJKControllerAndRCF& operator=(const CJKControllerAndRCF&) = delete;

 private:
  CJKControllerAndRCF();

  std::unique_ptr<JKControler> m_jkController;
  std::unique_ptr<KeltoLoopAPI> m_keltoLoopAPI;
  std::unique_ptr<JackSensingPrefs> m_jackSensingPrefs;
};
