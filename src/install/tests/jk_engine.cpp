// jk_engine <request> [<request> ...]: the control application's engine
// control (JKControler) in a process of its own, for the tests of the shipped
// presets. Its changes reach another process's DSP the way the application's
// do. Requests, run in order:
//
//   switch on|off          the effect switch
//   mode 0|1|2             the listening mode
//   upmix on|off           upmixing
//   circumference <cm>     head circumference
//   interaural <cm>        interaural arc
//   state                  prints "switch on|off" and "mode <n>" as read back
//
// Exits 0 when every request was accepted (upmixing answers NO by design and
// is not counted), 1 when one was refused, 2 on a bad request or without a
// shell instance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "JKControler.h"

int main(int argc, char** argv) {
  JKControler engine;
  if (!engine.hasShell()) return 2;
  bool refused = false;
  for (int i = 1; i < argc; ++i) {
    const std::string request = argv[i];
    if (request == "state") {
      std::printf("switch %s\nmode %lld\n", engine.isJKEnabled() ? "on" : "off",
                  static_cast<long long>(engine.getCurrnetPresetIndex()));
      continue;
    }
    if (i + 1 >= argc) return 2;
    const std::string value = argv[++i];
    if (request == "switch" && (value == "on" || value == "off")) {
      refused |= !engine.setJKEnabled(value == "on");
    } else if (request == "mode" && value.size() == 1 && value[0] >= '0' && value[0] <= '2') {
      refused |= !engine.setPresetIndex(value[0] - '0');
    } else if (request == "upmix" && (value == "on" || value == "off")) {
      (void)engine.setUpMixEnabled(value == "on");
    } else if (request == "circumference") {
      engine.setCircumferenceValue(std::strtof(value.c_str(), nullptr));
    } else if (request == "interaural") {
      engine.setInterAuralArcValue(std::strtof(value.c_str(), nullptr));
    } else {
      std::fprintf(stderr, "jk_engine: unknown request %s %s\n", request.c_str(), value.c_str());
      return 2;
    }
  }
  std::fflush(stdout);
  return refused ? 1 : 0;
}
