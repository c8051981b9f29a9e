// kelto-defaults: reads, writes and deletes keys of a user-defaults suite.
//
//   kelto-defaults read   <suite> [<key> [<name>]]
//   kelto-defaults write  <suite> <key> <name> -double|-int|-string|-data <value>
//   kelto-defaults delete <suite> [<key> [<name>]]
//   kelto-defaults keys   <suite>
//
// Output is one line per value, fields separated by tabs:
//   read <suite>              <key> TAB <name> TAB <kind> TAB <value>  (a key without values: <key>)
//   read <suite> <key>        <name> TAB <kind> TAB <value>
//   read <suite> <key> <name> <value>
// Kinds are double, int, data (hex digits) and string (\\, \t, \n, \r and other
// control bytes escaped as \xNN).
//
// Exit status: 0 done, 1 no such suite, key or value, 2 usage, 3 the store
// failed (corrupt or unreadable file, busy).
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.h"

namespace {

using kelto::host::defaults::Data;
using kelto::host::defaults::Error;
using kelto::host::defaults::Status;
using kelto::host::defaults::Suite;
using kelto::host::defaults::Value;
using kelto::host::defaults::ValueKind;

// The exit statuses listed at the top of the file. Every command returns one of these, and fail
// maps a store Error onto one of them.
constexpr int kOk = 0, kNotFound = 1, kUsage = 2, kStoreFailed = 3;

// Prints the synopsis to stderr and returns kUsage, so callers can end with `return usage();`.
int usage() {
  std::fputs(
      "usage: kelto-defaults read   <suite> [<key> [<name>]]\n"
      "       kelto-defaults write  <suite> <key> <name> -double|-int|-string|-data <value>\n"
      "       kelto-defaults delete <suite> [<key> [<name>]]\n"
      "       kelto-defaults keys   <suite>\n",
      stderr);
  return kUsage;
}

// Prints the store's message, then maps its error: none gives 0, keyMissing or valueMissing give
// 1, invalidName gives 2, and every other error gives 3. The message is printed even for
// Error::none.
int fail(const Status& s) {
  std::fprintf(stderr, "kelto-defaults: %s\n", s.message.c_str());
  switch (s.error) {
    case Error::none: return kOk;
    case Error::keyMissing:
    case Error::valueMissing: return kNotFound;
    case Error::invalidName: return kUsage;
    default: return kStoreFailed;
  }
}

// Escapes a backslash as a double backslash first, so a printed `\t` can only come from a real
// tab. Other bytes below 0x20 and DEL become `\xNN` in lowercase hex: byte 0x01 becomes `\x01` and
// 0x7F becomes `\x7f`. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
std::string escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Turns a value into the text the read command prints. %.17g prints enough digits for the text to
// parse back to the same double, so 0.1 shows as 0.10000000000000001. Data becomes two lowercase
// hex digits per byte, high nibble first: byte 0xA5 gives "a5". A kind none of the cases matches
// yields an empty string.
std::string format(const Value& v) {
  switch (v.kind()) {
    case ValueKind::real: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", *v.asDouble());
      return buf;
    }
    case ValueKind::integer: return std::to_string(*v.asInteger());
    case ValueKind::data: {
      static const char* hex = "0123456789abcdef";
      std::string out;
      for (const std::uint8_t b : *v.asData()) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
      }
      return out;
    }
    case ValueKind::string: return escape(*v.asString());
  }
  return {};
}

// Succeeds only when from_chars consumed the whole non-empty text without error. "12x" stops
// early, "" is empty, and an out-of-range number sets ec, so all three fail.
template <typename T>
bool parseWhole(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Picks the parser from the type flag. On failure it sets why and returns false, and main maps
// that to exit status 2. Each failure path returns before out is assigned.
bool parseValue(std::string_view type, std::string_view text, Value& out, std::string& why) {
  if (type == "-string") {
    out = Value(std::string(text));
    return true;
  }
  if (type == "-double") {
    // strtod rather than from_chars: it takes "inf", "nan" and hex floats as
    // people type them.
    const std::string s(text);
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) {
      why = "not a number: " + s;
      return false;
    }
    out = Value(d);
    return true;
  }
  // Accepts the span from INT32_MIN to UINT32_MAX. A negative number is stored as int32 and any
  // other as uint32, so "-5" gives int32 -5 and "4294967295" gives uint32 0xFFFFFFFF. "4294967296"
  // is refused.
  if (type == "-int") {
    long long v = 0;
    if (!parseWhole(text, v) || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::uint32_t>::max()) {
      why = "not a 32-bit integer: " + std::string(text);
      return false;
    }
    out = v < 0 ? Value(static_cast<std::int32_t>(v)) : Value(static_cast<std::uint32_t>(v));
    return true;
  }
  if (type == "-data") {
    // Rejecting an odd length here keeps each two-digit window inside the text. The end check
    // refuses a pair such as "0g", where from_chars reads only one digit.
    if (text.size() % 2 != 0) {
      why = "hex data needs an even number of digits";
      return false;
    }
    Data d;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      std::uint8_t byte = 0;
      const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
      if (ec != std::errc() || end != text.data() + i + 2) {
        why = "not hex data: " + std::string(text);
        return false;
      }
      d.push_back(byte);
    }
    out = Value(std::move(d));
    return true;
  }
  why = "unknown value type " + std::string(type);
  return false;
}

// `a` holds the suite, then optional key and name, and its size (1 to 3) picks which of the three
// output shapes is printed.
int readCommand(const std::vector<std::string_view>& a) {
  Suite suite{std::string(a[0])};
  // The name is checked before any disk access, so "read ../escape" exits 2 rather than 1.
  if (!Suite::isValidName(a[0])) return fail({Error::invalidName, "\"" + std::string(a[0]) + "\" cannot name a suite"});
  if (a.size() == 1) {
    // Without this check a missing suite would list nothing and exit 0; with it, "read
    // no.such.suite" exits 1.
    if (!suite.existsOnDisk()) return fail({Error::keyMissing, "no suite \"" + std::string(a[0]) + "\""});
    auto keys = suite.keys();
    if (!keys) return fail(keys.status());
    for (const std::string& key : *keys) {
      auto dict = suite.dictionary(key);
      if (!dict) {
        // A key listed a moment ago but gone when its dictionary is read is skipped, not reported.
        if (dict.error() == Error::keyMissing) continue;  // removed meanwhile
        return fail(dict.status());
      }
      // A key with no values is still printed, alone on its line, so the listing shows it.
      if (dict->empty()) std::printf("%s\n", escape(key).c_str());
      for (const auto& [name, value] : *dict)
        std::printf("%s\t%s\t%s\t%s\n", escape(key).c_str(), escape(name).c_str(), kindName(value.kind()),
                    format(value).c_str());
    }
    return kOk;
  }
  if (a.size() == 2) {
    auto dict = suite.dictionary(a[1]);
    if (!dict) return fail(dict.status());
    for (const auto& [name, value] : *dict)
      std::printf("%s\t%s\t%s\n", escape(name).c_str(), kindName(value.kind()), format(value).c_str());
    return kOk;
  }
  auto value = suite.value(a[1], a[2]);
  if (!value) return fail(value.status());
  std::printf("%s\n", format(*value).c_str());
  return kOk;
}

// Does no name or existence check of its own: whatever suite.keys() reports is printed or mapped
// by fail.
int keysCommand(const std::vector<std::string_view>& a) {
  Suite suite{std::string(a[0])};
  auto keys = suite.keys();
  if (!keys) return fail(keys.status());
  for (const std::string& key : *keys) std::printf("%s\n", escape(key).c_str());
  return kOk;
}

// The value is parsed before the suite is opened, so a malformed value exits 2 without touching
// the store. The 0.0 only gives `value` a starting state for parseValue to overwrite.
int writeCommand(const std::vector<std::string_view>& a) {
  Value value(0.0);
  std::string why;
  if (!parseValue(a[3], a[4], value, why)) {
    std::fprintf(stderr, "kelto-defaults: %s\n", why.c_str());
    return kUsage;
  }
  Suite suite{std::string(a[0])};
  const Status s = suite.setValueCreatingKey(a[1], a[2], value);
  return s ? kOk : fail(s);
}

// One argument deletes the whole suite, two a key, three a single value.
int deleteCommand(const std::vector<std::string_view>& a) {
  if (a.size() == 1) {
    const Status s = Suite::deleteSuite(a[0]);
    return s ? kOk : fail(s);
  }
  Suite suite{std::string(a[0])};
  if (a.size() == 2) {
    const Status s = suite.removeKey(a[1]);
    return s ? kOk : fail(s);
  }
  auto removed = suite.removeValue(a[1], a[2]);
  if (!removed) return fail(removed.status());
  // removeValue reports success with a false flag when there was nothing to remove; that case
  // becomes valueMissing and exit 1.
  if (!*removed) return fail({Error::valueMissing, "key \"" + std::string(a[1]) + "\" holds no \"" + std::string(a[2]) + "\""});
  return kOk;
}

}  // namespace

// argc below 3 means no suite was given. Each command then requires its own argument count: read
// and delete take 1 to 3, write exactly 5, keys exactly 1. Anything else, including an unknown
// command, prints the usage and exits 2.
int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "read" && args.size() <= 3) return readCommand(args);
  if (command == "write" && args.size() == 5) return writeCommand(args);
  if (command == "delete" && args.size() <= 3) return deleteCommand(args);
  if (command == "keys" && args.size() == 1) return keysCommand(args);
  return usage();
}
