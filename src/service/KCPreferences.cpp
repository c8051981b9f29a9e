#include "KCPreferences.h"

#include "ServiceLog.h"
#include "paths.h"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace {

constexpr char kPreferencesFolder[] = "Library/Preferences/Kelto Preferences/";

std::string errorText(int error) { return std::system_category().message(error); }

// Creates the folder and any missing parents, each closed to other users.
// Folders that already exist are left as they are.
void makeFolder(const std::string& folder) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string partial = folder.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      MyOutputDebug("KELTOLOOP:%s: could not create %s: %s\n", "KCPreferences", partial.c_str(),
                    errorText(errno).c_str());
      return;
    }
  }
}

struct Outcome {
  bool keyMissing = false;  // a key of the settings map is absent: nothing to lose
  bool damaged = false;     // something in the file could not be taken as it stands
};

void keyNotFound(const char* key) {
  MyOutputDebug("KELTOLOOP:%s: KeyNotFound Error = %s\n", "ReadPreferences",
                (std::string("key not found: ") + key).c_str());
}

void yamlError(const std::string& what) {
  MyOutputDebug("KELTOLOOP:%s: Yaml Error = %s\n", "ReadPreferences", what.c_str());
}

// Looks a key up in the settings map; logs a missing key.
bool lookUp(const YAML::Node& map, const char* key, YAML::Node& out, Outcome& outcome) {
  const YAML::Node& constMap = map;
  YAML::Node node = constMap[key];
  if (!node.IsDefined()) {
    keyNotFound(key);
    outcome.keyMissing = true;
    return false;
  }
  out = node;
  return true;
}

template <typename Store>
void readBool(const YAML::Node& map, const char* key, Outcome& outcome, Store&& store) {
  YAML::Node node;
  if (!lookUp(map, key, node, outcome)) return;
  try {
    store(node.as<bool>());
  } catch (const YAML::Exception& e) {
    yamlError(e.what());
    outcome.damaged = true;
  }
}

template <typename Store>
void readInteger(const YAML::Node& map, const char* key, long long lowest, long long highest, Outcome& outcome,
                 Store&& store) {
  YAML::Node node;
  if (!lookUp(map, key, node, outcome)) return;
  try {
    const long long read = node.as<long long>();
    long long value = read;
    if (value < lowest) value = lowest;
    if (value > highest) value = highest;
    if (value != read)
      MyOutputDebug("KELTOLOOP:%s: %s = %lld is out of range, using %lld\n", "ReadPreferences", key, read, value);
    store(value);
  } catch (const YAML::Exception& e) {
    yamlError(e.what());
    outcome.damaged = true;
  }
}

// Device names are texts whatever they look like ("123", "yes"); an empty
// value stands for the empty name. A name no device can have (too long, or
// holding a NUL, which the system calls would cut) is not taken.
bool asName(const YAML::Node& node, std::string& out) {
  if (node.IsNull()) {
    out.clear();
    return true;
  }
  if (!node.IsScalar() || !KCPreferences::IsStorableName(node.Scalar())) return false;
  out = node.Scalar();
  return true;
}

// Reads the file when it is a regular file of at most kMaxFileBytes: a FIFO
// would block the service's start, a device or a huge file would be read
// without end. False (with errno-like `error` and a reason) otherwise.
bool readBoundedFile(const std::string& path, std::string& text, int& error, const char*& reason) {
  reason = nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    ok = false;
  } else if (st.st_size > static_cast<off_t>(KCPreferences::kMaxFileBytes)) {
    reason = "larger than the preferences can be";
    ok = false;
  }
  if (ok) {
    // Read one byte more than allowed, so that a file that grows while it is
    // read is caught as well.
    text.resize(KCPreferences::kMaxFileBytes + 1);
    std::size_t used = 0;
    while (used < text.size()) {
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        ok = false;
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    if (ok && used > KCPreferences::kMaxFileBytes) {
      reason = "larger than the preferences can be";
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string KCPreferences::DefaultFileName() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return kelto::host::homePath(std::string(kPreferencesFolder) + KELTO_LOOP_PREF_FILENAME);
  }
  // A launch agent always has HOME; other starters may not.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    home = found->pw_dir;
  if (home.empty()) return std::string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  return home + "/" + kPreferencesFolder + KELTO_LOOP_PREF_FILENAME;
}

KCPreferences::KCPreferences(const char* fileName) {
  if (fileName != nullptr) {
    m_FileName = fileName;
  } else {
    m_FileName = DefaultFileName();
    if (m_FileName.empty())
      MyOutputDebug("KELTOLOOP:%s: no home folder is known for the preferences\n", "KCPreferences");
    else
      makeFolder(std::filesystem::path(m_FileName).parent_path().string());
  }
  (void)ReadPreferences();
}

KCPreferences::~KCPreferences() { (void)WritePreferences(); }

int KCPreferences::ReadDocument(const YAML::Node& document) {
  Outcome outcome;
  if (!document.IsMap()) {
    if (document.IsSequence()) {
      keyNotFound(KELTO_LOOP_PREFERENCES);
    } else {
      yamlError("the document is not a map");
    }
    m_KeepCopyBeforeWrite = true;
    return -1;
  }
  YAML::Node settings;
  if (!lookUp(document, KELTO_LOOP_PREFERENCES, settings, outcome)) {
    m_KeepCopyBeforeWrite = true;
    return -1;
  }
  if (!settings.IsMap()) {
    yamlError(std::string("the value of ") + KELTO_LOOP_PREFERENCES + " is not a map");
    m_KeepCopyBeforeWrite = true;
    return -1;
  }

  // Every key is taken on its own: one missing or unreadable value must not
  // cost the ones after it, which the next write would otherwise drop.
  YAML::Node node;
  if (lookUp(settings, KELTO_LOOP_DEVICE, node, outcome)) {
    std::string name;
    if (asName(node, name)) {
      std::lock_guard<std::mutex> lock(m_TextMutex);
      m_Device = name;
      m_ActiveDevice = m_Device;
    } else {
      yamlError(std::string(KELTO_LOOP_DEVICE) + " is not a text");
      outcome.damaged = true;
    }
  }
  readInteger(settings, KELTO_LOOP_SAMPLE_RATE, kMinSampleRateHz, kMaxSampleRateHz, outcome,
              [this](long long v) { m_SampleRate.store(static_cast<std::int32_t>(v)); });
  readInteger(settings, KELTO_LOOP_BUFFER_SIZE, 0, std::numeric_limits<std::uint16_t>::max(), outcome,
              [this](long long v) { m_BufferSize.store(static_cast<std::uint16_t>(v)); });
  readBool(settings, KELTO_LOOP_MUTE, outcome, [this](bool v) { m_Mute.store(v); });
  readBool(settings, KELTO_LOOP_RECORD_TO_FILE, outcome, [this](bool v) { m_RecordToFile.store(v); });
  readBool(settings, KELTO_LOOP_BYPASS_APO_PROCESSING, outcome, [this](bool v) { m_BypassAPOProcessing.store(v); });
  readBool(settings, KELTO_LOOP_SET_VIRTUAL_AS_DEFAULT, outcome,
           [this](bool v) { m_AlwaysSetVirtaulDeviceAsDefault.store(v); });
  if (lookUp(settings, KELTO_LOOP_DEVICE_HISTORY, node, outcome)) {
    std::vector<std::string> history;
    if (node.IsSequence()) {
      for (const auto& entry : node) {
        std::string name;
        if (asName(entry, name)) {
          history.push_back(name);
        } else {
          yamlError(std::string("an entry of ") + KELTO_LOOP_DEVICE_HISTORY + " is not a text");
          outcome.damaged = true;
        }
      }
    } else if (!node.IsNull()) {
      yamlError(std::string(KELTO_LOOP_DEVICE_HISTORY) + " is not a sequence");
      outcome.damaged = true;
    }
    if (node.IsSequence() || node.IsNull()) {
      std::lock_guard<std::mutex> lock(m_TextMutex);
      m_DeviceHistory = std::move(history);
    }
  }
  if (outcome.damaged) m_KeepCopyBeforeWrite = true;
  return (outcome.damaged || outcome.keyMissing) ? -1 : 0;
}

bool KCPreferences::IsStorableName(const std::string& name) {
  return name.size() <= kMaxDeviceNameBytes && name.find('\0') == std::string::npos;
}

int KCPreferences::ReadPreferences() {
  std::string text;
  int error = 0;
  const char* reason = nullptr;
  if (!readBoundedFile(m_FileName, text, error, reason)) {
    if (reason != nullptr) {
      MyOutputDebug("KELTOLOOP:%s: ifstream initialization Error = %s\n", "ReadPreferences", reason);
      // An oversized file may still hold what the user wrote: keep it aside
      // before the first write replaces it. Anything else holds no settings.
      struct stat st {};
      m_KeepCopyBeforeWrite = ::lstat(m_FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    } else {
      MyOutputDebug("KELTOLOOP:%s: ifstream initialization Error = %s\n", "ReadPreferences",
                    errorText(error).c_str());
    }
    return -1;
  }

  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::ParserException& e) {
    MyOutputDebug("KELTOLOOP:%s: Parser Error = %s\n", "ReadPreferences", e.what());
    m_KeepCopyBeforeWrite = true;
    return -1;
  } catch (const YAML::Exception& e) {
    yamlError(e.what());
    m_KeepCopyBeforeWrite = true;
    return -1;
  }
  int result = 0;
  for (const auto& document : documents) {
    try {
      if (ReadDocument(document) != 0) result = -1;
    } catch (const YAML::Exception& e) {
      yamlError(e.what());
      m_KeepCopyBeforeWrite = true;
      result = -1;
    }
  }
  return result;
}

void KCPreferences::KeepCopyOfUnreadableFile() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(m_FileName, ec)) {
    m_KeepCopyBeforeWrite = false;
    return;
  }
  // Never replace an earlier copy: each unreadable version gets its own name.
  for (int n = 0; n < 1000; ++n) {
    std::string copy = m_FileName + ".damaged";
    if (n > 0) copy += "." + std::to_string(n);
    if (fs::exists(copy, ec)) continue;
    if (fs::copy_file(m_FileName, copy, fs::copy_options::none, ec)) {
      MyOutputDebug("KELTOLOOP:%s: the unreadable preferences were kept as %s\n", "WritePreferences",
                    copy.c_str());
      m_KeepCopyBeforeWrite = false;
      return;
    }
    break;
  }
  MyOutputDebug("KELTOLOOP:%s: could not keep a copy of the unreadable preferences %s: %s\n", "WritePreferences",
                m_FileName.c_str(), ec ? ec.message().c_str() : "no free name");
  m_KeepCopyBeforeWrite = false;
}

int KCPreferences::WritePreferences() {
  std::string text;
  try {
    YAML::Emitter out;
    {
      std::lock_guard<std::mutex> lock(m_TextMutex);
      out << YAML::BeginMap << YAML::Key << KELTO_LOOP_PREFERENCES << YAML::Value << YAML::BeginMap;
      out << YAML::Key << KELTO_LOOP_DEVICE << YAML::Value << m_Device;
      out << YAML::Key << KELTO_LOOP_SAMPLE_RATE << YAML::Value << m_SampleRate.load();
      out << YAML::Key << KELTO_LOOP_BUFFER_SIZE << YAML::Value << m_BufferSize.load();
      out << YAML::Key << KELTO_LOOP_MUTE << YAML::Value << m_Mute.load();
      out << YAML::Key << KELTO_LOOP_RECORD_TO_FILE << YAML::Value << m_RecordToFile.load();
      out << YAML::Key << KELTO_LOOP_BYPASS_APO_PROCESSING << YAML::Value << m_BypassAPOProcessing.load();
      out << YAML::Key << KELTO_LOOP_SET_VIRTUAL_AS_DEFAULT << YAML::Value
          << m_AlwaysSetVirtaulDeviceAsDefault.load();
      out << YAML::Key << KELTO_LOOP_DEVICE_HISTORY << YAML::Value << YAML::BeginSeq;
      for (const auto& entry : m_DeviceHistory) out << entry;
      out << YAML::EndSeq;
      out << YAML::EndMap << YAML::EndMap;
    }
    if (!out.good()) {
      MyOutputDebug("KELTOLOOP:%s: Emitter Error = %s\n", "WritePreferences", out.GetLastError().c_str());
      return -1;
    }
    // The whole buffer: a value may hold bytes a C string would end at.
    text.assign(out.c_str(), out.size());
    text += '\n';
  } catch (const YAML::EmitterException& e) {
    MyOutputDebug("KELTOLOOP:%s: Emitter Error = %s\n", "WritePreferences", e.what());
    return -1;
  } catch (const YAML::Exception& e) {
    MyOutputDebug("KELTOLOOP:%s: Yaml Error = %s\n", "WritePreferences", e.what());
    return -1;
  }

  if (!ReadsBackTheSame(text)) {
    MyOutputDebug("KELTOLOOP:%s: Emitter Error = %s\n", "WritePreferences",
                  "the settings would not read back as they are; the file is kept as it was");
    return -1;
  }

  if (m_KeepCopyBeforeWrite) KeepCopyOfUnreadableFile();

  // Write a new file beside the old one and swap it in, so that a crash or a
  // full disk leaves the previous settings rather than a cut file.
  std::string temp = m_FileName + ".XXXXXX";
  const int fd = m_FileName.empty() ? -1 : ::mkstemp(temp.data());
  if (fd < 0) {
    MyOutputDebug("KELTOLOOP:%s: ofstream initialization Error = %s\n", "WritePreferences",
                  errorText(m_FileName.empty() ? ENOENT : errno).c_str());
    return -1;
  }
  // The settings are the user's alone, whatever lies at the path now (a link
  // to a device or a folder lends the new file nothing).
  ::fchmod(fd, 0600);
  const char* data = text.data();
  std::size_t left = text.size();
  int error = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), m_FileName.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    MyOutputDebug("KELTOLOOP:%s: ofstream writing Error = %s\n", "WritePreferences", errorText(error).c_str());
    return -1;
  }
  return 0;
}

int KCPreferences::CheckWritable() const {
  if (m_FileName.empty()) return ENOENT;
  std::string probe = m_FileName + ".probe.XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return errno;
  // A settings file is a few hundred bytes; a block of its own is what a full
  // disk refuses first.
  char block[4096] = {};
  int error = 0;
  for (std::size_t written = 0; written < sizeof block && error == 0;) {
    const ssize_t n = ::write(fd, block + written, sizeof block - written);
    if (n < 0) {
      if (errno != EINTR) error = errno;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  ::unlink(probe.c_str());
  return error;
}

bool KCPreferences::ReadsBackTheSame(const std::string& text) const {
  try {
    const YAML::Node settings = YAML::Load(text)[KELTO_LOOP_PREFERENCES];
    std::lock_guard<std::mutex> lock(m_TextMutex);
    if (!settings.IsMap() || settings[KELTO_LOOP_DEVICE].as<std::string>("") != m_Device) return false;
    const YAML::Node history = settings[KELTO_LOOP_DEVICE_HISTORY];
    if (!history.IsSequence() || history.size() != m_DeviceHistory.size()) return false;
    for (std::size_t i = 0; i < m_DeviceHistory.size(); ++i)
      if (history[i].as<std::string>("") != m_DeviceHistory[i]) return false;
    return settings[KELTO_LOOP_SAMPLE_RATE].as<std::int32_t>() == m_SampleRate.load() &&
           settings[KELTO_LOOP_BUFFER_SIZE].as<std::uint16_t>() == m_BufferSize.load();
  } catch (const YAML::Exception&) {
    return false;
  }
}

int KCPreferences::SetMute(bool mute) {
  if (m_Mute.load() == mute) return 0;
  m_Mute.store(mute);
  return WritePreferences();
}

int KCPreferences::SetRecordToFile(bool record) {
  if (m_RecordToFile.load() == record) return 0;
  m_RecordToFile.store(record);
  return WritePreferences();
}

int KCPreferences::SetBypassAPOProcessing(bool bypass) {
  if (m_BypassAPOProcessing.load() == bypass) return 0;
  m_BypassAPOProcessing.store(bypass);
  return WritePreferences();
}

int KCPreferences::SetBufferSize(unsigned short frames) {
  if (m_BufferSize.load() == frames) return 0;
  m_BufferSize.store(frames);
  return WritePreferences();
}

int KCPreferences::SetSampleRate(int rate) {
  if (rate == 0 || m_SampleRate.load() == rate) return 0;
  m_SampleRate.store(rate);
  return WritePreferences();
}

int KCPreferences::SetDeviceName(const std::string& name, bool userChoice) {
  if (!IsStorableName(name)) return -1;
  {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    if (name == m_ActiveDevice) return 0;
    if (userChoice) {
      auto drop = [this](const std::string& entry) {
        std::erase(m_DeviceHistory, entry);
      };
      drop(m_Device);
      drop(name);
      if (!m_Device.empty()) m_DeviceHistory.push_back(m_Device);
      // Each change rewrites the whole file: an endless stream of names must
      // not grow it. The oldest entries go first.
      if (m_DeviceHistory.size() > kMaxDeviceHistory)
        m_DeviceHistory.erase(m_DeviceHistory.begin(),
                              m_DeviceHistory.end() - static_cast<std::ptrdiff_t>(kMaxDeviceHistory));
      m_Device = name;
    }
    m_ActiveDevice = name;
  }
  return WritePreferences();
}

std::string KCPreferences::GetDevice() const {
  std::lock_guard<std::mutex> lock(m_TextMutex);
  return m_Device;
}

std::string KCPreferences::GetActiveDevice() const {
  std::lock_guard<std::mutex> lock(m_TextMutex);
  return m_ActiveDevice;
}

std::vector<std::string> KCPreferences::GetDeviceHistory() const {
  std::lock_guard<std::mutex> lock(m_TextMutex);
  return m_DeviceHistory;
}
