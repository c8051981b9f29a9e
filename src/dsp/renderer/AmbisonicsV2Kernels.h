// Block kernels of the renderer (inputs, dispersion, lanes, walls, the ears'
// output stage), one implementation per instruction set behind a dispatch
// table.
//
// The lane stage runs one ear over a run of frames that share one set of lane
// filters: every lane's delay glides towards its target and reads the lane's
// row with linear interpolation, passes the lane's head-shadow section and,
// when the pinna is on, three pinna sections; the weighted lanes are summed
// into four class signals (direct sound and three reflection orders) per frame.
//
// Paths (the scalar one is the reference):
// - scalar: plain code, every target (the path where no other one is built).
// - sse2 (x86-64 baseline, 4 lanes per vector): the same operations in the
//   same order per lane; the class sums are taken a lane at a time over four
//   frames per vector, in the scalar lane order.
// - avx2 (8 lanes per vector, chosen at run time when the CPU has AVX2): the
//   same operations as sse2. It fuses no multiply-add: at 96 to 192 kHz the
//   head-shadow and pinna sections have poles so close to 1 that fused
//   rounding alone moved the output by -89 to -99 dB against the scalar path.
// - avx512 (16 lanes per vector, chosen at run time when the CPU has AVX-512
//   F/VL/DQ): the same operations as avx2; the 8-lane pinna sections run on
//   AVX2 vectors, the wall stages are the avx2 ones compiled with AVX-512's
//   32 registers, the dispersion stages the avx2 ones; the ear stage runs
//   both ears' compensation cascades in the same 8-double vectors.
// - neon (64-bit ARM, 4 lanes per vector, chosen at run time when the CPU
//   reports Advanced SIMD): the sse2 path's shape on NEON; the wall stages
//   run both ears in one frame loop.
// Every vector path gives the scalar path's bits; the tests hold them to that
// for every room preset at every rate.
//
// Thread contract: a kernel is a pure function of its argument record (it
// writes only the states and outputs the record points at) and may run on any
// thread. The active path is chosen once; SetRenderKernelPath is for tests and
// benchmarks and must not race a running block.
#pragma once

// No other header of the renderer here: the AVX2 unit includes this one and
// must not compile shared inline code with its instruction set.
inline constexpr int kKernelLanes = 32;          // kAmbiNumLanes
inline constexpr int kKernelRowLength = 32768;   // kAmbiHistoryLength, a power of two
inline constexpr int kKernelClasses = 4;

// One ear over `frames` frames. The per-lane arrays (target delays, glide
// state, shadow and pinna coefficients and states, class weights) are 32-byte
// aligned: the vector paths load them as whole vectors.
struct sLaneKernelArgs {
  int frames;
  int writeIndex;  // history index of the first frame
  float maxStep;   // largest change of a lane delay per frame, samples
  // 0 no pinna; 1 the 8-lane sections on lanes 0..7, whose results replace
  // lanes 0..pinnaLanes-1; 2 the 32-lane sections on every lane.
  int pinnaMode;
  int pinnaLanes;
  const float* rows[kKernelLanes];  // ring rows of kKernelRowLength, never null
  const float* targetDelay;          // [32], samples
  float* delay;                      // [32] glide state, samples
  const float* shadowB0;             // [32] each
  const float* shadowB1;
  const float* shadowA1;
  float* shadowX1;  // [32] each
  float* shadowY1;
  // Per section: b2, b1, b0, a2, a1 of N lanes each (N 8 or 32), and the
  // ping-pong state (x slot 0, x slot 1, y slot 0, y slot 1; N each) whose
  // newest slot is *pinnaSlot.
  const float* pinnaCoefs[3];
  float* pinnaState[3];
  int* pinnaSlot[3];
  const float* classWeight;  // [4][32]: a lane's gain in its class, 0 elsewhere
  float* classOut;           // [frames][4]
};

using LaneKernelFn = void (*)(const sLaneKernelArgs&);

// The output compensation equaliser: a pipelined cascade of double-precision
// biquads whose section k takes what section k - 1 produced one frame
// earlier, so the sections of a frame are independent and run side by side
// (2 or 4 per vector). Every path does each section's operations in the
// scalar order (b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, no fused multiply-add),
// so all paths give the same bits.
inline constexpr int kKernelEqSections = 12;

struct sEqKernelArgs {
  int frames;
  // b0, b1, b2, a1, a2 of every section, section-major within each.
  const double* coefs;  // [5][12]
  // Per ear: x1, x2, y1, y2 of every section.
  double* state;      // [2][4][12]
  const double* in;   // [frames][2]: both ears interleaved
  double* out;        // [frames][2]: the last section's output
};

using EqKernelFn = void (*)(const sEqKernelArgs&);

// The ears' output stage over a run: per frame the smoothed output gain
// (gain = target coef + gain keep, in float), the ears' wall sums times
// polarity * gain in double, three double-precision sections that both ears
// share (shelf, high-pass, level), then the compensation cascade. Every path
// does the operations of that order, so all paths give the same bits; the
// vector paths run the stages of a frame in one loop so that their
// recursions overlap.
struct sEarKernelArgs {
  int frames;
  const float* ears;  // [frames][2]: the ears' wall sums
  float* gain;        // the smoothed output gain, carried over the run
  float gainTarget, gainCoef, gainKeep, polarity;
  const double* sectionCoefs;  // [3][5]: b0, b1, b2, a1, a2 per section
  double* sectionState;        // [3][4][2]: x1, x2, y1, y2 of both ears per section
  const double* eqCoefs;       // the cascade's, as sEqKernelArgs
  double* eqState;
  double* out;  // [frames][2]
};

using EarKernelFn = void (*)(const sEarKernelArgs&);

// The wall stages of both ears over a run: a reflection of order t passes t
// of three stages (classes whose order is below a stage see an identity
// stage), first-order sections or biquads in single precision. A frame whose
// reflection classes are all silent in an ear leaves that ear's stages
// untouched. Each path does the scalar operations in the scalar order (no
// fused multiply-add), so all paths give the same bits; the AVX2 one runs both
// ears in one vector.
struct sWallKernelArgs {
  int frames;
  bool firstOrder;     // first-order stages (f0, f1, fa1), else biquads
  const float* coefs;  // [8][3][4]: b0, b1, b2, a1, a2, f0, f1, fa1 of every stage and class
  const float* in[2];  // per ear [frames][4]: the class sums
  float* state;        // [4][3][8]: x1, x2, y1, y2 of every stage; ear e's classes at 4 e
  int* updates;        // [2]: frames that passed the ear's stages are added here
  float* out;          // [frames][2]: the sum of the classes, both ears interleaved
};

using WallKernelFn = void (*)(const sWallKernelArgs&);

// One dispersion stage (a rotating all-pass on the reflection feed, left and
// right) over a run: per frame the stage reads its lines `delay` frames back,
// rotates the pair, writes the new line values and replaces the feed samples.
// Frames that cannot read what an earlier frame of the same vector wrote (a
// delay other than 1..3) and stay clear of the rings' ends go several at a
// time. Each path does the scalar operations per frame in the scalar order
// (no fused multiply-add), so all paths give the same bits.
inline constexpr int kKernelDispersionLength = 8192;  // kAmbiDispersionLength, a power of two

struct sDispersionKernelArgs {
  int frames;
  int feedIndex;  // feed ring index (ring of kKernelRowLength) of the first frame
  int lineIndex;  // line write index (ring of kKernelDispersionLength) of the first frame
  int delay;      // 0 .. kKernelDispersionLength - 1 frames
  double cosRot, sinRot, gain;
  double* left;  // the stage's lines
  double* right;
  float* feedL;  // the feed rings, read and replaced
  float* feedR;
};

using DispersionKernelFn = void (*)(const sDispersionKernelArgs&);

// The inputs into the history rows: sample n of channel c becomes
// float(double(x) * gain[c] * norm[c]), in that order, on every path (so all
// paths give the same bits). The vector paths take eight channels eight frames
// at a time.
inline constexpr int kKernelMaxInputs = 8;  // kAmbiMaxInputs

struct sInputKernelArgs {
  int frames;
  int channels;                     // 1 .. kKernelMaxInputs
  const float* in;                  // [frames][channels]
  const double* gain;               // [channels]
  const double* norm;               // [channels]
  float* rows[kKernelMaxInputs];    // where channel c's first frame goes; null: not written
};

using InputKernelFn = void (*)(const sInputKernelArgs&);

enum class RenderKernelPath { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3, kNeon = 4 };

// Whether this build and this CPU can run the path.
bool IsRenderKernelPathAvailable(RenderKernelPath path);
// The fastest available path.
RenderKernelPath BestRenderKernelPath();
// The path blocks use (the fastest one unless set).
RenderKernelPath ActiveRenderKernelPath();
// Returns false (and changes nothing) for a path that is not available.
bool SetRenderKernelPath(RenderKernelPath path);
const char* RenderKernelPathName(RenderKernelPath path);
// Writes the paths this build and this CPU can run to out (scalar first, at
// most capacity of them) and returns how many there are. Every path the
// enumeration names is asked, so a new one joins the tests that walk them.
int AvailableRenderKernelPaths(RenderKernelPath* out, int capacity);

// Every kernel of one path.
struct sRenderKernels {
  LaneKernelFn lane;
  EqKernelFn eq;
  EarKernelFn ear;
  WallKernelFn wall;
  DispersionKernelFn dispersion;
  InputKernelFn input;
};

// The kernels of a path (the scalar ones for a path that is not available).
const sRenderKernels& KernelTableFor(RenderKernelPath path);
// The kernels of the active path: the table is picked when the path is set
// (or on first use), so a block only reads one pointer.
const sRenderKernels& ActiveKernelTable();

// Implementations (AmbisonicsV2Kernels*.cpp).
void LaneKernelScalar(const sLaneKernelArgs& a);
void EqKernelScalar(const sEqKernelArgs& a);
void EarKernelScalar(const sEarKernelArgs& a);
void WallKernelScalar(const sWallKernelArgs& a);
void DispersionKernelScalar(const sDispersionKernelArgs& a);
void InputKernelScalar(const sInputKernelArgs& a);
#if defined(__x86_64__) || defined(_M_X64)
void LaneKernelSse2(const sLaneKernelArgs& a);
void LaneKernelAvx2(const sLaneKernelArgs& a);
void EqKernelSse2(const sEqKernelArgs& a);
void EarKernelSse2(const sEarKernelArgs& a);
void EqKernelAvx2(const sEqKernelArgs& a);
void EarKernelAvx2(const sEarKernelArgs& a);
void WallKernelAvx2(const sWallKernelArgs& a);
void DispersionKernelSse2(const sDispersionKernelArgs& a);
void DispersionKernelAvx2(const sDispersionKernelArgs& a);
void InputKernelAvx2(const sInputKernelArgs& a);
void LaneKernelAvx512(const sLaneKernelArgs& a);
void EqKernelAvx512(const sEqKernelArgs& a);
void EarKernelAvx512(const sEarKernelArgs& a);
void WallKernelAvx512(const sWallKernelArgs& a);
#endif
#if defined(__aarch64__)
void LaneKernelNeon(const sLaneKernelArgs& a);
void EqKernelNeon(const sEqKernelArgs& a);
void EarKernelNeon(const sEarKernelArgs& a);
void WallKernelNeon(const sWallKernelArgs& a);
void DispersionKernelNeon(const sDispersionKernelArgs& a);
void InputKernelNeon(const sInputKernelArgs& a);
#endif
