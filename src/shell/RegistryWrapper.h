// Key paths and connection names of the emulated registry, and small helpers
// over the store of UserDefaultsUtils.h.
//
// Paths of the product's stream type 15 ("APORenderC"), stream n:
//   active          SOFTWARE\Kelto Audio\QuorAudio_C\General          (n = 0)
//                   SOFTWARE\Kelto Audio\QuorAudio_C\Stream<n>        (n > 0)
//   user presets    <base>\Presets\User
//   default presets <base>\Presets\Default
// where <base> is SOFTWARE\Kelto Audio\QuorAudio_C (n = 0) or
// SOFTWARE\Kelto Audio\QuorAudio_C\Stream<n>. Stream types 0 and 11 use
// QuorAudio in place of QuorAudio_C. Other stream types have no paths here.
//
// Every helper that writes into a caller's buffer takes its size in bytes and
// answers false, leaving the buffer as it was, when the text with its
// terminator does not fit.
//
// Thread contract: all functions may be called from any thread (not the audio
// thread: the store helpers touch the database).
#pragma once

#include <string>
#include <vector>

extern "C" {
// Connection name of a stream: name is "<base>" or "<base>;<suffix>". The
// stream number is 1 when the suffix holds '{', else the decimal number the
// suffix starts with (0 when it starts with no digit). The result is <base>
// for stream 0, else "<base>;<n>". *stream (may be null) receives n.
bool GetIPCConnectionString(int streamType, const char* name, char* out, int outSize, unsigned* stream);

bool GetRegistryPath_Active(int streamType, unsigned stream, char* out, int outSize);
bool GetRegistryPath_UserPresets(int streamType, unsigned stream, char* out, int outSize);
bool GetRegistryPath_DefaultPresets(int streamType, unsigned stream, char* out, int outSize);

// Appends the names of all values of the key root\path (root alone when path
// is empty) to names, creating the key (empty) when it is missing. root is not
// changed. False when root is null.
bool GetRegistryValues(char* root, const std::string& path, std::vector<std::string>& names);
}

bool DeleteRegistryEntry(char* key, const char* name);
// The stored text, or "" when it is missing or longer than 254 characters.
std::string GetRegistryString(char* key, const char* name);
bool WriteRegistryString(char* key, const char* name, const char* text);
