/*
 * libFuzzer target that runs the RTMX reader checks on each input and traps, after printing what
 * broke, when any property fails.
 */
#include <cstdio>

#include "reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = kelto::presets::check::checkDatReader(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "RTMX reader: %s\n", broken.c_str());
    // Trapping ends the process, so libFuzzer records this input as a crash.
    __builtin_trap();
  }
  return 0;
}
