// The service's settings and their YAML file
// ($HOME/Library/Preferences/Kelto Preferences/KeltoLoop.Preferences).
//
// The file is read when the object is built; every setter that changes a value
// writes the whole file, and the destructor writes it once more. The file is
// replaced atomically (a crash never leaves half a file), values that are out
// of range are clamped on reading, and a file that could not be read whole is
// copied aside ("<file>.damaged") before it is first overwritten, so nothing a
// user wrote there is lost without a trace. Only a regular file of at most
// kMaxFileBytes is read, and a new file is written only when it reads back
// as the values in memory.
//
// Thread contract:
// - Setters, ReadPreferences and WritePreferences run on the command thread
//   only (one writer).
// - The one-byte flags and the numbers are atomics: the render callback reads
//   m_Mute and m_BypassAPOProcessing, other threads may read any of them.
// - m_Device, m_ActiveDevice and m_DeviceHistory may be read directly on the
//   command thread only; every other thread uses GetDevice, GetActiveDevice and
//   GetDeviceHistory, which copy under the object's lock (never from the audio
//   thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

inline constexpr char KELTO_LOOP_PREFERENCES[] = "KeltoLoopPreferences";
inline constexpr char KELTO_LOOP_DEVICE[] = "Device";
inline constexpr char KELTO_LOOP_SAMPLE_RATE[] = "SampleRate";
inline constexpr char KELTO_LOOP_BUFFER_SIZE[] = "BufferSize";
inline constexpr char KELTO_LOOP_MUTE[] = "Mute";
inline constexpr char KELTO_LOOP_RECORD_TO_FILE[] = "RecordToFile";
inline constexpr char KELTO_LOOP_BYPASS_APO_PROCESSING[] = "BypassAPOProcessing";
inline constexpr char KELTO_LOOP_SET_VIRTUAL_AS_DEFAULT[] = "AlwaysSetVirtaulDeviceAsDefault";
inline constexpr char KELTO_LOOP_DEVICE_HISTORY[] = "DeviceHistory";
inline constexpr char KELTO_LOOP_PREF_FILENAME[] = "KeltoLoop.Preferences";
inline constexpr char DEFAULT_DEVICE[] = "";

class KCPreferences {
 public:
  // Sample rates read from the file are kept within these bounds (Hz).
  static constexpr std::int32_t kMinSampleRateHz = 8000;
  static constexpr std::int32_t kMaxSampleRateHz = 768000;
  // A preferences file is a few hundred bytes; anything beyond this is not
  // one (and would make every settings reply huge).
  static constexpr std::size_t kMaxFileBytes = 1u << 20;
  // Longer than any device name the audio system gives.
  static constexpr std::size_t kMaxDeviceNameBytes = 512;

  // Whether a device name can be kept: at most kMaxDeviceNameBytes and no NUL
  // (which every system call would cut the name at).
  static bool IsStorableName(const std::string& name);
  // Devices a user switches between; older entries than these are dropped.
  static constexpr std::size_t kMaxDeviceHistory = 16;

  // fileName null: the folder under the user's home is created and the file in
  // it is used (DefaultFileName()).
  explicit KCPreferences(const char* fileName = nullptr);
  ~KCPreferences();

  KCPreferences(const KCPreferences&) = delete;
  KCPreferences& operator=(const KCPreferences&) = delete;

  // 0 when every document was read whole (also for an empty file), -1 after
  // any failure (which is logged); the values read stay.
  int ReadPreferences();
  // 0 when the file was replaced, -1 when it could not be (the old file stays).
  int WritePreferences();

  // Whether the file can be saved right now: a scratch file the size of a
  // settings file is written, flushed and removed beside it. 0 when it can,
  // else the error number (ENOSPC for a full disk, EROFS, EACCES or EPERM for
  // a folder that cannot be written). Any thread.
  int CheckWritable() const;

  // 0 when nothing changed (nothing to write) or the file is saved, -1 when
  // writing failed; the new value is kept in memory either way.
  int SetMute(bool mute);
  int SetRecordToFile(bool record);
  int SetBypassAPOProcessing(bool bypass);
  int SetBufferSize(unsigned short frames);
  int SetSampleRate(int rate);  // 0 is ignored
  // userChoice: picked by the user (updates the chosen device and the history)
  // rather than switched to by the service on its own. A name that cannot be
  // kept (IsStorableName) is refused with -1 and changes nothing.
  int SetDeviceName(const std::string& name, bool userChoice);

  std::string GetDevice() const;
  std::string GetActiveDevice() const;
  std::vector<std::string> GetDeviceHistory() const;

  // "$HOME/Library/Preferences/Kelto Preferences/KeltoLoop.Preferences"; the
  // home folder comes from the user database when HOME is not set, and the
  // result is empty when neither knows it.
  static std::string DefaultFileName();

  std::atomic<bool> m_Mute{false};
  std::atomic<bool> m_RecordToFile{false};
  std::string m_Device{DEFAULT_DEVICE};
  std::vector<std::string> m_DeviceHistory;
  std::string m_ActiveDevice;
  std::atomic<std::uint16_t> m_BufferSize{512};
  std::atomic<std::int32_t> m_SampleRate{44100};
  std::atomic<bool> m_BypassAPOProcessing{true};
  std::atomic<bool> m_AlwaysSetVirtaulDeviceAsDefault{false};
  std::string m_FileName;

 private:
  int ReadDocument(const YAML::Node& document);
  bool ReadsBackTheSame(const std::string& text) const;
  void KeepCopyOfUnreadableFile();

  mutable std::mutex m_TextMutex;  // guards the three text fields against other threads' copies
  bool m_KeepCopyBeforeWrite = false;
};
