// Another program of the system, for the DSP library's tests: it loads the
// shell library at run time as every program does and posts parameter
// changes through it, so they reach the tested process the way a change made
// in the control application does.
//
//   apo_shell_peer <shell library> set <id> <value>
//   apo_shell_peer <shell library> array <id> <value> [<id> <value> ...]
//   apo_shell_peer <shell library> modes <gap ms> <mode> [<mode> ...]
//
// "modes" switches the listening modes one after the other, `gap ms` apart,
// with the preset-type change the control application makes for each.
//
// Exits 0 when the shell accepted the change, 1 when it refused it and 2 when
// the library or a shell handle could not be had.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using InitializeFn = void* (*)(const char*, unsigned, const char*);
using UninitializeFn = bool (*)(void*);
using SetParameterFn = bool (*)(void*, unsigned, double);
using SetParametersArrayFn = bool (*)(void*, const unsigned*, const double*, unsigned);
using SetTypeExFn = bool (*)(void*, int, int, unsigned, unsigned);

// The listening modes' type bits: enabled, and disabled, per mode.
constexpr unsigned kModeEnable[] = {0x4000, 0x8000, 0x10000};
constexpr unsigned kModeDisable[] = {0x18000, 0x14000, 0xC000};

template <typename Fn>
Fn bind(void* library, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return 2;
  auto initialize = bind<InitializeFn>(library, "KeltoFX_Initialize");
  auto uninitialize = bind<UninitializeFn>(library, "KeltoFX_Uninitialize");
  auto setParameter = bind<SetParameterFn>(library, "KeltoFX_SetParameter");
  auto setParametersArray = bind<SetParametersArrayFn>(library, "KeltoFX_SetParametersArray");
  auto setTypeEx = bind<SetTypeExFn>(library, "KeltoFX_Preset_SetTypeEx");
  if (!initialize || !uninitialize || !setParameter || !setParametersArray || !setTypeEx) return 2;
  void* shell = initialize("APORenderC", 0, nullptr);
  if (shell == nullptr) return 2;

  bool accepted = false;
  if (std::strcmp(argv[2], "set") == 0) {
    accepted = setParameter(shell, static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                            std::strtod(argv[4], nullptr));
  } else if (std::strcmp(argv[2], "array") == 0) {
    std::vector<unsigned> ids;
    std::vector<double> values;
    for (int i = 3; i + 1 < argc; i += 2) {
      ids.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
      values.push_back(std::strtod(argv[i + 1], nullptr));
    }
    accepted = setParametersArray(shell, ids.data(), values.data(), static_cast<unsigned>(ids.size()));
  } else if (std::strcmp(argv[2], "modes") == 0) {
    const auto gap = std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10));
    accepted = true;
    for (int i = 4; i < argc; ++i) {
      if (i > 4) std::this_thread::sleep_for(gap);
      const unsigned long mode = std::strtoul(argv[i], nullptr, 10);
      // The active output mode, every sound mode, as the application asks.
      accepted = mode < 3 && setTypeEx(shell, -1, -3, kModeEnable[mode], kModeDisable[mode]) && accepted;
    }
  }
  uninitialize(shell);
  return accepted ? 0 : 1;
}
