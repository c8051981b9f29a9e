// The simulated system's device description file and the sim build's
// default devices.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "audio_hal.h"
#include "output_unit.h"

namespace kelto::host::hal {

namespace {

// One parsed device line. Input lines use only name and inputChannels. Output lines use options,
// sink and the two default flags.
struct DeviceLine {
  bool input = false;
  std::string name;
  SimAudioSystem::DeviceOptions options;
  std::uint32_t inputChannels = 2;
  bool makeDefault = false;
  bool makeAlert = false;
  SimSink sink;
};

// Succeeds only when strtod consumes the whole text with no range error and a finite result.
// "48000" passes. "48000x" fails because parsing stops at the x, and "1e999" fails on ERANGE. *out
// is written only on success.
bool parseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The value must be integral and lie within [lo, hi] inclusive before the cast, so "256.0" gives
// 256 while "256.5" or anything past hi fails.
bool parseWhole(const std::string& text, double lo, double hi, std::uint32_t* out) {
  double v = 0.0;
  if (!parseNumber(text, &v) || v != std::floor(v) || v < lo || v > hi) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Packs exactly four printable ASCII characters big-endian, with the first character in the top
// byte, so "ABCD" becomes 0x41424344. A space counts as printable.
bool parseFourCC(const std::string& text, std::uint32_t* out) {
  if (text.size() != 4) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    v = (v << 8) | static_cast<unsigned char>(c);
  }
  *out = v;
  return true;
}

// Splits a line into words; a word in double quotes may hold blanks, \" and \\.
bool splitWords(const std::string& line, std::vector<std::string>* words, std::vector<bool>* quoted,
                std::string* why) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    // A '#' ends the line only where a word would begin. Inside an unquoted word it is kept, since
    // the loop below stops only at blanks.
    if (line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) c = line[i++];
        w += c;
      }
      if (!closed) {
        *why = "unterminated quoted name";
        return false;
      }
      // A closing quote ends the word at once, so "a"b gives two words, the second unquoted. words
      // and quoted always grow together.
      words->push_back(w);
      quoted->push_back(true);
      continue;
    }
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w += line[i++];
    words->push_back(w);
    quoted->push_back(false);
  }
  return true;
}

bool parseLine(const std::string& line, std::optional<DeviceLine>* out, std::string* why) {
  std::vector<std::string> words;
  std::vector<bool> quoted;
  if (!splitWords(line, &words, &quoted, why)) return false;
  // A blank or comment-only line succeeds with *out left empty, and the caller skips it.
  if (words.empty()) return true;
  DeviceLine d;
  if (words[0] == "output") {
    d.input = false;
  } else if (words[0] == "input") {
    d.input = true;
  } else {
    *why = "expected \"output\" or \"input\", found \"" + words[0] + "\"";
    return false;
  }
  // Requiring quotes keeps a name like "Built-in Output" in one word and stops key=value text from
  // being taken as a name.
  if (words.size() < 2 || !quoted[1]) {
    *why = "the device name must follow in double quotes";
    return false;
  }
  d.name = words[1];
  if (d.name.empty()) {
    *why = "empty device name";
    return false;
  }
  // Keys apply left to right, so a repeated key overwrites the earlier one. A word splits at its
  // first '=', so uid=a=b stores "a=b".
  for (std::size_t k = 2; k < words.size(); ++k) {
    const std::string& w = words[k];
    const std::size_t eq = w.find('=');
    const std::string key = w.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
    const bool hasValue = eq != std::string::npos;
    auto bad = [&](const std::string& what) {
      *why = "bad value for " + key + ": \"" + value + "\" (" + what + ")";
      return false;
    };
    // This runs before the value checks, so every key but channels, default and alert included, is
    // refused on an input line.
    if (d.input && key != "channels") {
      *why = "an input device takes only channels=, not \"" + key + "\"";
      return false;
    }
    // Only default and alert may appear bare. "rate" alone fails here, while "rate=" reaches
    // parseNumber and fails there as empty.
    if (!hasValue && key != "default" && key != "alert") {
      *why = "\"" + key + "\" needs a value";
      return false;
    }
    if (key == "channels") {
      std::uint32_t n = 0;
      if (!parseWhole(value, 1, kMaxClientChannels, &n)) return bad("1 to 64");
      (d.input ? d.inputChannels : d.options.outputChannels) = n;
    } else if (key == "transport") {
      if (!parseFourCC(value, &d.options.transport)) return bad("four printable characters");
    } else if (key == "rate") {
      if (!parseNumber(value, &d.options.sampleRate) || d.options.sampleRate < 1000.0 ||
          d.options.sampleRate > 768000.0)
        return bad("1000 to 768000 Hz");
    } else if (key == "rates") {
      std::vector<double> rates;
      std::stringstream ss(value);
      std::string item;
      while (std::getline(ss, item, ',')) {
        double r = 0.0;
        if (!parseNumber(item, &r) || r < 1000.0 || r > 768000.0) return bad("comma list of 1000 to 768000 Hz");
        rates.push_back(r);
      }
      if (rates.empty()) return bad("at least one rate");
      d.options.sampleRates = rates;
    } else if (key == "buffer") {
      if (!parseWhole(value, 15, kMaxIOFrames, &d.options.bufferFrames)) return bad("15 to 4096 frames");
    } else if (key == "volume") {
      double v = 0.0;
      if (!parseNumber(value, &v) || v < 0.0 || v > 1.0) return bad("0 to 1");
      d.options.volume = static_cast<float>(v);
    } else if (key == "mute" || key == "mutecontrol") {
      if (value != "0" && value != "1") return bad("0 or 1");
      (key == "mute" ? d.options.mute : d.options.muteControl) = value == "1";
    } else if (key == "jack") {
      if (value == "none")
        d.options.dataSource = 0;
      else if (!parseFourCC(value, &d.options.dataSource))
        return bad("four printable characters or none");
    } else if (key == "controls") {
      // none clears only volumeControls. master, channels and both set the two scalar flags and
      // leave volumeControls as it was.
      if (value == "none") {
        d.options.volumeControls = false;
      } else if (value == "master") {
        d.options.mainVolumeScalar = true;
        d.options.channelVolumeScalars = false;
      } else if (value == "channels") {
        d.options.mainVolumeScalar = false;
        d.options.channelVolumeScalars = true;
      } else if (value == "both") {
        d.options.mainVolumeScalar = true;
        d.options.channelVolumeScalars = true;
      } else {
        return bad("none, master, channels or both");
      }
    } else if (key == "uid") {
      if (value.empty()) return bad("not empty");
      d.options.uid = value;
    } else if (key == "default" || key == "alert") {
      if (hasValue) {
        *why = "\"" + key + "\" takes no value";
        return false;
      }
      (key == "default" ? d.makeDefault : d.makeAlert) = true;
    } else if (key == "sink") {
      if (value == "null") {
        d.sink.kind = SimSink::Kind::null;
      } else if (value.rfind("wav:", 0) == 0 && value.size() > 4) {
        d.sink.kind = SimSink::Kind::wav;
        d.sink.path = value.substr(4);
      } else {
        return bad("null or wav:PATH");
      }
    } else {
      *why = "unknown key \"" + key + "\"";
      return false;
    }
  }
  // The current rate is appended when the rate list lacks it, so rates=44100 rate=48000 gives
  // {44100, 48000}.
  if (!d.input && std::find(d.options.sampleRates.begin(), d.options.sampleRates.end(), d.options.sampleRate) ==
                      d.options.sampleRates.end())
    d.options.sampleRates.push_back(d.options.sampleRate);
  *out = std::move(d);
  return true;
}

}  // namespace

// The whole file is parsed before any device is added, so a syntax error leaves the simulated
// system untouched. Errors read path:line: reason, and error may be null.
bool loadSimDevices(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open the device file \"" + path + "\"";
    return false;
  }
  std::vector<DeviceLine> devices;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.size() > 4096) {
      if (error) *error = path + ":" + std::to_string(number) + ": line too long";
      return false;
    }
    std::optional<DeviceLine> d;
    std::string why;
    if (!parseLine(line, &d, &why)) {
      if (error) *error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    if (d) devices.push_back(std::move(*d));
  }
  // getline also stops at end of file, so only bad() separates a read failure from a normal end.
  if (in.bad()) {
    if (error) *error = "cannot read the device file \"" + path + "\"";
    return false;
  }
  std::vector<ObjectID> added;
  std::vector<std::pair<ObjectID, SimSink>> sinks;
  ObjectID def = kUnknownObject, alert = kUnknownObject;
  // Devices are added in file order. When several lines carry default or alert, the last one wins.
  for (const DeviceLine& d : devices) {
    const ObjectID id =
        d.input ? sim().addInputDevice(d.name, d.inputChannels) : sim().addOutputDevice(d.name, d.options);
    added.push_back(id);
    if (!d.input) sinks.push_back({id, d.sink});
    if (d.makeDefault) def = id;
    if (d.makeAlert) alert = id;
  }
  // Sinks are attached only after every device exists. If any sink fails, every device added from
  // this file is removed and no default is changed.
  for (const auto& [id, sink] : sinks) {
    std::string why;
    if (!setSimDeviceSink(id, sink, &why)) {
      for (ObjectID a : added) sim().removeDevice(a);
      if (error) *error = path + ": " + why;
      return false;
    }
  }
  if (def != kUnknownObject) sim().setDefaultOutputDevice(def);
  if (alert != kUnknownObject) sim().setDefaultSystemOutputDevice(alert);
  return true;
}

bool configureSimFromEnvironment(std::string* error) {
  // A set, non-empty variable replaces the built-in devices entirely.
  if (const char* file = std::getenv("KELTO_SIM_AUDIO_DEVICES"); file && *file) return loadSimDevices(file, error);
  SimAudioSystem::DeviceOptions builtIn;
  builtIn.transport = kTransportBuiltIn;
  builtIn.dataSource = kDataSourceHeadphones;
  const ObjectID speakers = sim().addOutputDevice("Built-in Output", builtIn);
  SimAudioSystem::DeviceOptions virt;
  virt.transport = kTransportVirtual;
  virt.outputChannels = 8;
  virt.volume = 1.0f;
  sim().addOutputDevice("Jk Headphones", virt);
  // Both the default and the alert output point at the first device, and the second device never
  // becomes a default.
  sim().setDefaultOutputDevice(speakers);
  sim().setDefaultSystemOutputDevice(speakers);
  return true;
}

}  // namespace kelto::host::hal
