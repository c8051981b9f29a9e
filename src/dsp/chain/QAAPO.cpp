// The DSP library's entry points: process-wide state and lock, the binding to
// the parameter store through the shell library, the first-start preset
// registration and the shell's change callbacks.
#include "QAAPO.h"

#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "AlgFx.h"
#include "DefaultPresets.h"
#include "QAAPOInternal.h"
#include "ParamIds.h"
#include "ParamRanges.h"
#include "QuorAudioShellWapper.h"
#include "algsys.h"
#include "dispatch.h"
#include "paths.h"

extern char** environ;

namespace {

constexpr std::size_t kNameSize = 256;
constexpr uint32_t kMaxChannels = 8;

// Process-wide state; a second concurrent initialisation overwrites it.
std::mutex& ProcessLock() {
  // Never destroyed: a callback may still take it while the process exits.
  static auto* lock = new std::mutex;
  return *lock;
}
char g_szEffect[kNameSize] = {};
ALGFX_AUDIO_FORMAT_tag g_cFormatIn{};
ALGFX_AUDIO_FORMAT_tag g_cFormatOut{};
uint32_t g_nSideChainsCount = 0;
CQuorAudioShellWapper* g_pShellWrapper = nullptr;

kelto::chain::PlatformLogSink g_logSink = nullptr;
void* g_logContext = nullptr;

void PlatformLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PlatformLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (g_logSink != nullptr) {
    g_logSink(line, g_logContext);
    return;
  }
  ::syslog(LOG_NOTICE, "%s", line);
}

#define QAAPO_TRACE(level, ...) ALGSYS_DoTrace(__FILE__, __LINE__, (level), nullptr, __VA_ARGS__)

// One preset change reaches this process as several callbacks: the changed
// values, then a preset change once for them and once more for the shell's
// own notification, in the order and at the times the bus delivers them. They
// all go in under one preset hold, which ends (fade out, switch, fade in) only
// once no further callback has come for kHoldQuiet: the listener hears one
// change, not one fade per callback.
constexpr auto kHoldQuiet = std::chrono::milliseconds(40);

struct ChangeHold {
  QAAPOHandle* handle = nullptr;  // whose effect this library holds; none: no hold of ours
  std::chrono::steady_clock::time_point quietAt;
  bool endQueued = false;
};
ChangeHold g_changeHold;  // under ProcessLock()

void EndChangeHoldWhenQuiet();

// Under ProcessLock(), on the main queue. Raises the effect's preset hold
// unless it is up already; a hold that someone else raised is left to them.
void HoldForChange(QAAPOHandle* handle) {
  if (g_changeHold.handle != handle) {
    if (!kelto::chain::RaisePresetHold(handle->effect)) return;
    g_changeHold.handle = handle;
  }
  g_changeHold.quietAt = std::chrono::steady_clock::now() + kHoldQuiet;
  if (!g_changeHold.endQueued) {
    g_changeHold.endQueued = true;
    kelto::host::dispatch::mainQueue().at(g_changeHold.quietAt, EndChangeHoldWhenQuiet);
  }
}

void EndChangeHoldWhenQuiet() {
  try {
    std::lock_guard<std::mutex> lock(ProcessLock());
    g_changeHold.endQueued = false;
    QAAPOHandle* handle = g_changeHold.handle;
    if (handle == nullptr) return;  // the effect went with an uninitialisation
    if (std::chrono::steady_clock::now() < g_changeHold.quietAt) {
      g_changeHold.endQueued = true;
      kelto::host::dispatch::mainQueue().at(g_changeHold.quietAt, EndChangeHoldWhenQuiet);
      return;
    }
    g_changeHold.handle = nullptr;
    ALGFX_Smoothing_Begin(handle->effect, 0);
  } catch (...) {
  }
}

struct StreamTypeRow {
  const char* name;
  int type;
};
// Stream names of this system; every other name is stream type 0.
constexpr StreamTypeRow kStreamTypes[] = {
    {"APORenderA", 0},
    {"APORenderC", 15},
};

// Product folder of a stream type's registry keys; nullptr for a type without one.
const char* ProductOf(int apoType) {
  switch (apoType) {
    case 15:
      return "QuorAudio_C";
    case 0:
    case 11:
      return "QuorAudio";
    default:
      return nullptr;
  }
}

void CopyName(const char* name) {
  std::snprintf(g_szEffect, sizeof g_szEffect, "%s", name);
}

// Output format as the effect sees it: always two channels; 32 bits unless
// the caller's own output already has two channels. Bytes per frame stay the
// caller's, so the two channels land in its (wider) frames.
ALGFX_AUDIO_FORMAT_tag convertToAlgFormat(const ALGFX_AUDIO_FORMAT_tag& out) {
  ALGFX_AUDIO_FORMAT_tag f = out;
  f.channels = 2;
  f.bitsPerSample = out.channels == 2 ? out.bitsPerSample : 32;
  return f;
}

constexpr int kRegistrationTimeoutMs = 5000;
constexpr int kRegistrationPollMs = 10;

// Starts the registration tool with (stream name, default preset) and waits
// for it, at most kRegistrationTimeoutMs; a tool still running then is killed
// and reaped. False when it could not be started or did not finish.
bool RunRegistrationTool(const char* name) {
  const std::string tool = kelto::host::systemPath(kEnlistPresetPath);
  const std::string preset = kelto::host::systemPath(kDefaultPresetPath);
  PlatformLog("(\n    %s,\n    \"%s\"\n)", name, preset.c_str());
  std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(name),
                             const_cast<char*>(preset.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    QAAPO_TRACE(4, "Could not start %s: %s", tool.c_str(), std::strerror(spawned));
    return false;
  }
  // The caller holds the library lock: a tool that hangs must not block the
  // initialisation and every change callback for ever.
  int status = 0;
  for (int waitedMs = 0;; waitedMs += kRegistrationPollMs) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    // ECHILD: the host reaps its children itself; the tool is gone either way.
    if (done < 0 && errno != EINTR) return true;
    if (waitedMs >= kRegistrationTimeoutMs) break;
    ALGSYS_Sleep(static_cast<unsigned>(kRegistrationPollMs));
  }
  QAAPO_TRACE(1, "%s did not finish within %d ms; stopped", tool.c_str(), kRegistrationTimeoutMs);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

QAAPOHandle* HandleOf(void* userData) { return static_cast<QAAPOHandle*>(userData); }

// A new effect starts muted, with upmixing and the renderer as constructed;
// the stream's presets say otherwise. Without registered presets these take
// the catalogue's values, so the stream plays; everything else keeps the
// effect's own defaults, as the shipped presets leave it.
constexpr uint32_t kPresetControlledIds[] = {QAAP_MUTE, QAAP_SURROUND_UPMIX_ACTIVE, QAAP_AMBISONICSV2_ACTIVE};

void ApplyCatalogueDefaults(void* effect) {
  std::vector<uint32_t> ids;
  std::vector<double> values;
  for (const uint32_t id : kPresetControlledIds) {
    const kelto::params::ParamRange* row = kelto::params::FindParamRange(id);
    if (row == nullptr || !row->hasDefault) continue;
    ids.push_back(id);
    values.push_back(row->defaultValue);
  }
  ALGFX_SetParametersArray(effect, ids.data(), values.data(), static_cast<int>(ids.size()));
}

}  // namespace

// ---- tables -------------------------------------------------------------------------

namespace kelto::chain {

int IntValueOfText(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) n = -n;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

void setPlatformLogSink(PlatformLogSink sink, void* context) {
  g_logSink = sink;
  g_logContext = context;
}

}  // namespace kelto::chain

bool GetRegistryPath_Active(int apoType, unsigned stream, char* out, int size) {
  if (out == nullptr || size <= 0) return false;
  const char* product = ProductOf(apoType);
  if (product == nullptr) {
    out[0] = '\0';
    return false;
  }
  const std::size_t bytes = static_cast<std::size_t>(size);
  const int written = stream == 0 ? std::snprintf(out, bytes, "SOFTWARE\\Kelto Audio\\%s\\General", product)
                                  : std::snprintf(out, bytes, "SOFTWARE\\Kelto Audio\\%s\\Stream%u", product, stream);
  return written > 0 && static_cast<std::size_t>(written) < bytes;
}

int getApoTypeByAPOName(const char* name) {
  if (name == nullptr) return 0;
  const char* semicolon = std::strchr(name, ';');
  const std::size_t length = semicolon != nullptr ? static_cast<std::size_t>(semicolon - name) : std::strlen(name);
  for (const StreamTypeRow& row : kStreamTypes) {
    if (std::strlen(row.name) == length && ::strncasecmp(row.name, name, length) == 0) return row.type;
  }
  return 0;
}

// ---- stored parameters ---------------------------------------------------------------

namespace {

std::optional<kelto::host::defaults::Dictionary> StoredDictionary(const char* apoType) {
  kelto::host::defaults::Suite suite(kQuorDefaultsSuite);
  char path[256] = {};
  GetRegistryPath_Active(getApoTypeByAPOName(apoType), 0, path, static_cast<int>(sizeof path));
  auto dictionary = suite.dictionary(std::string("HKLM\\") + path);
  if (!dictionary) return std::nullopt;
  return std::move(dictionary.value());
}

// Highest parameter id a stored key may name. The catalogue ends at 2409 and the
// ids kept outside it reach 2450; four digits leave room above both.
// Longer digit strings cannot be an id: they would wrap round to another one.
constexpr unsigned long kMaxStoredParameterId = 9999;

// The id of a key of the form "Param<decimal digits>"; other keys in the store
// ("ParamVersion", "xParam", "Param-5") are no parameter and would otherwise be
// read as id 0 or a wrapped id.
std::optional<uint32_t> StoredParameterId(const std::string& key) {
  constexpr std::string_view kPrefix = "Param";
  if (key.size() <= kPrefix.size() || key.size() > kPrefix.size() + 4 || key.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  unsigned long id = 0;
  for (std::size_t i = kPrefix.size(); i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    id = id * 10 + static_cast<unsigned long>(key[i] - '0');
  }
  if (id > kMaxStoredParameterId) return std::nullopt;
  return static_cast<uint32_t>(id);
}

}  // namespace

bool CUserDefaultsSuite::getAndSetParametersFromRegestryWithAlgfxObject(void* effect, const char* apoType) {
  if (effect == nullptr || apoType == nullptr) return false;
  const auto dictionary = StoredDictionary(apoType);
  if (!dictionary) return false;
  std::vector<uint32_t> ids;
  std::vector<double> values;
  for (const auto& [key, value] : *dictionary) {
    const std::optional<uint32_t> id = StoredParameterId(key);
    if (!id) continue;
    // Only numbers are parameter values; anything else in the store is skipped.
    const std::optional<double> number = value.asDouble();
    if (!number) continue;
    ids.push_back(*id);
    values.push_back(*number);
  }
  if (ids.empty()) return false;
  ALGFX_SetParametersArray(effect, ids.data(), values.data(), static_cast<int>(ids.size()));
  return true;
}

std::optional<std::vector<CUserDefaultsSuite::StoredParameter>>
CUserDefaultsSuite::getParametersArrayFromWhatYouHearNowForAPOType(const char* apoType) {
  const auto dictionary = StoredDictionary(apoType);
  if (!dictionary) return std::nullopt;
  std::vector<StoredParameter> entries;
  for (const auto& [key, value] : *dictionary)
    if (StoredParameterId(key)) entries.push_back({key.substr(5), value});
  return entries;
}

// ---- change callbacks -------------------------------------------------------------------

void* onParameterChangedCAllBack(unsigned id, double value, void* userData) {
  try {
    std::lock_guard<std::mutex> lock(ProcessLock());
    QAAPO_TRACE(5, "onParameterChangedCAllBack");
    if (userData != nullptr) ALGFX_SetParameter(HandleOf(userData)->effect, id, value);
  } catch (...) {
  }
  return nullptr;
}

void* onParametersArrayChanged(unsigned* ids, double* values, unsigned count, void* userData) {
  try {
    std::lock_guard<std::mutex> lock(ProcessLock());
    QAAPO_TRACE(5, "onParametersArrayChanged");
    // The values of a preset change: they wait for the modules to switch
    // together at the end of the hold, as the store's do.
    if (userData != nullptr && count <= static_cast<unsigned>(INT_MAX)) {
      HoldForChange(HandleOf(userData));
      ALGFX_SetParametersArray(HandleOf(userData)->effect, ids, values, static_cast<int>(count));
    }
  } catch (...) {
  }
  return nullptr;
}

void* onPresetChanged(int /*outputMode*/, int /*soundMode*/, void* userData) {
  QAAPO_TRACE(5, "onPresetChanged");
  try {
    std::lock_guard<std::mutex> lock(ProcessLock());
    // The store's active values already reflect the new preset. They go in
    // under the preset hold: the modules take them together when it ends.
    if (userData != nullptr) {
      HoldForChange(HandleOf(userData));
      CUserDefaultsSuite::getAndSetParametersFromRegestryWithAlgfxObject(HandleOf(userData)->effect, g_szEffect);
    }
  } catch (...) {
  }
  return nullptr;
}

// ---- entry points ---------------------------------------------------------------------------

extern "C" void* QAAPO_Initialize(const char* name, const ALGFX_AUDIO_FORMAT_tag* in,
                                  const ALGFX_AUDIO_FORMAT_tag* out, uint32_t maxFrames, uint32_t sideChainCount,
                                  uint32_t /*reserved1*/, void* /*reserved2*/) {
  try {
    std::lock_guard<std::mutex> lock(ProcessLock());
    if (name == nullptr) {
      PlatformLog("The string that passed to Initialize function IS : %s", "(null)");
      name = "APORenderC";
    }
    CopyName(name);
    if (in == nullptr || out == nullptr) return nullptr;

    g_cFormatIn = *in;
    g_cFormatOut = convertToAlgFormat(*out);
    g_nSideChainsCount = sideChainCount;

    void* effect = nullptr;
    if (!ALGFX_Initialize(&effect, 0, name, &g_cFormatIn, &g_cFormatOut, nullptr, maxFrames, 0, nullptr, nullptr, 0))
      return nullptr;

    delete g_pShellWrapper;
    g_pShellWrapper = CQuorAudioShellWapper::create().release();
    void* shell = g_pShellWrapper != nullptr ? g_pShellWrapper->initialize(name, 0, nullptr) : nullptr;
    if (shell == nullptr) {
      ALGFX_Uninitialize(effect);
      delete g_pShellWrapper;
      g_pShellWrapper = nullptr;
      return nullptr;
    }

    auto* handle = new QAAPOHandle{effect, shell};
    PlatformLog("Starting APO");

    // The default presets are registered once per store, whatever wrote the
    // first values: another program (the control application) may have
    // stored some before any sound ran, and the user's values stay where they
    // are, since a registration writes only what the presets hold. A store
    // that cannot be read now is left alone.
    const bool presetsMissing = kelto::shell::DefaultPresetsOf(name) == kelto::shell::DefaultPresets::missing;
    if (presetsMissing || !CUserDefaultsSuite::getAndSetParametersFromRegestryWithAlgfxObject(effect, name)) {
      PlatformLog("Registering Preset");
      const bool ran = RunRegistrationTool(name);
      // Without registered presets the store holds at most what programs
      // wrote on their own (a head size, the on/off switch), which leaves
      // everything else as constructed, the mute included: those values go
      // in over the catalogue's.
      const bool registered =
          kelto::shell::DefaultPresetsOf(name) == kelto::shell::DefaultPresets::registered;
      if (!registered) ApplyCatalogueDefaults(effect);
      const bool loaded = CUserDefaultsSuite::getAndSetParametersFromRegestryWithAlgfxObject(effect, name);
      if (registered && !loaded) ApplyCatalogueDefaults(effect);
      if (!ran || !loaded) QAAPO_TRACE(4, "Failed To Load Default Parameters To APO");
      if (!registered) QAAPO_TRACE(1, "No default presets registered for %s: playing with the catalogue's values", name);
    }

    if (g_pShellWrapper->registerChangeNotification(shell, 0, onParameterChangedCAllBack, handle))
      QAAPO_TRACE(4, "Registered For Parameter Change --Swag--");
    else
      QAAPO_TRACE(4, "Couldn't register parameter change notification call back");
    if (!g_pShellWrapper->enlistPresetChange(shell, onPresetChanged, handle))
      QAAPO_TRACE(4, "Couldn't register preset change notification call back");
    if (!g_pShellWrapper->enlistPresetArrayChange(shell, onParametersArrayChanged, handle))
      QAAPO_TRACE(4, "Couldn't register parameters array notification call back");
    return handle;
  } catch (...) {
    return nullptr;
  }
}

extern "C" int QAAPO_Process(void* handle, int frames, const QAAPO_CHANNEL_INFO_tag* in, QAAPO_CHANNEL_INFO_tag* out,
                             void* reserved, void* /*host*/) {
  if (handle == nullptr || frames == 0 || in == nullptr || out == nullptr || reserved != nullptr) return 0;
  const uint32_t inChannels = g_cFormatIn.channels;
  const uint32_t outChannels = g_cFormatOut.channels;
  if (inChannels > kMaxChannels || outChannels > kMaxChannels) return 0;
  QAAPO_CHANNEL_INFO_tag inCopies[kMaxChannels] = {};
  QAAPO_CHANNEL_INFO_tag outCopies[kMaxChannels] = {};
  for (uint32_t c = 0; c < inChannels; ++c) {
    inCopies[c].kind = in[c].kind;
    inCopies[c].buffer = in[c].buffer;
    inCopies[c].frames = in[c].frames;
  }
  for (uint32_t c = 0; c < outChannels; ++c) {
    outCopies[c].kind = out[c].kind;
    outCopies[c].buffer = out[c].buffer;
    outCopies[c].frames = out[c].frames;
  }
  return ALGFX_Process(static_cast<QAAPOHandle*>(handle)->effect, inCopies, outCopies) ? 1 : 0;
}

extern "C" bool QAAPO_Uninitialize(void* handle) {
  try {
    std::lock_guard<std::mutex> lock(ProcessLock());
    if (handle != nullptr) {
      auto* h = static_cast<QAAPOHandle*>(handle);
      if (g_changeHold.handle == h) g_changeHold.handle = nullptr;
      if (h->effect != nullptr) ALGFX_Uninitialize(h->effect);
      if (h->shell != nullptr && g_pShellWrapper != nullptr) g_pShellWrapper->uninitialize(h->shell);
      delete g_pShellWrapper;
      g_pShellWrapper = nullptr;
      delete h;
    }
  } catch (...) {
  }
  return true;
}
