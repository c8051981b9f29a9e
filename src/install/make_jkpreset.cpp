// make_jkpreset <file>: writes the shipped default presets ("JkPreset.mps").
// The file in this folder is its output; run it again after changing
// JkPresetData.cpp.
#include <cstdio>

#include "JkPresetData.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_jkpreset <file>\n");
    return 2;
  }
  const std::vector<unsigned char> bytes = jkpreset::JkPresetBytes();
  if (bytes.empty()) {
    std::fprintf(stderr, "make_jkpreset: the preset writer refused the set\n");
    return 1;
  }
  FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok ? 0 : 1;
}
