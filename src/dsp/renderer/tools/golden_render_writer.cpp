// Writes the golden render table from the scalar path:
//   dsp_renderer_golden_writer testdata/renderer/golden-levels.txt
#include "golden_render.h"

#include "AmbisonicsV2Kernels.h"

#include <cstdio>
#include <fstream>

// Exits with 2 on wrong usage and with 1 when the scalar path or a renderer cannot be set up or
// when the stream fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <table file>\n", argv[0]);
    return 2;
  }
  if (!SetRenderKernelPath(RenderKernelPath::kScalar)) return 1;
  std::ofstream file(argv[1]);
  file << "# Window levels (dB re full scale) of the renderer's output: per case "
       << kelto::golden::kWindows << " windows of the left ear, then of the right.\n"
       << "# Written by dsp_renderer_golden_writer on the scalar path; see testdata/README.md.\n";
  for (const kelto::golden::Case& c : kelto::golden::AllCases()) {
    const kelto::golden::Levels levels = kelto::golden::Render(c);
    // An empty result counts as a failure and stops the run, which leaves the cases already
    // written in the file.
    if (levels.empty()) {
      std::fprintf(stderr, "the renderer could not be made for %s\n", kelto::golden::Name(c).c_str());
      return 1;
    }
    file << kelto::golden::Format(c, levels) << '\n';
  }
  // The exit status reflects the stream's state after the last case has been written.
  return file.good() ? 0 : 1;
}
