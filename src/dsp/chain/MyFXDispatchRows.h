// The pieces of the parameter dispatch table (MyFXDispatchTable.h, generated
// from catalogue/dispatch.csv): how a row converts the value, which arguments
// it passes to which setter, and the named handlers of the ids whose handling
// is more than one setter call.
//
// Thread contract: as CMyFX::SetParameter (the control thread, one call at a time).
#pragma once

#include <cstdint>

#include "MyFX.h"
#include "MyFXSettersUtil.h"
#include "ParamIds.h"
#include "ParamRanges.h"

namespace kelto::chain::dispatch {

// The group argument that addresses every channel group of the volume module.
inline constexpr unsigned int kAllGroups = 100;

// What the value becomes before it is passed on.
enum class ConvKind : unsigned char {
  kAsIs,          // the double itself
  kPercent,       // value x 0.01
  kInt32,         // ToInt32
  kOn,            // value != 0
  kOff,           // value == 0
  kBypass,        // BypassOf: an active value of 0 is a bypass of 1
  kIsOne,         // value == 1
  kFloat,         // ToFloat
  kInt32OfFloat,  // ToInt32 of the value rounded to float first
  kClamp,         // to [lo, hi]
};

struct Conv {
  ConvKind kind;
  double lo;
  double hi;
};

consteval Conv As(ConvKind kind) { return Conv{kind, 0.0, 0.0}; }

// Clamped to the catalogue range of an id whose values beyond it are clamped.
consteval Conv ClampOf(unsigned int id) {
  const params::ParamRange r = params::RangeOf(id);
  if (r.outside != params::Outside::kClamp || !r.hasMin || !r.hasMax) throw "the catalogue does not clamp this id";
  return Conv{ConvKind::kClamp, r.min, r.max};
}

template <Conv C>
auto Convert(double v) {
  if constexpr (C.kind == ConvKind::kAsIs) return v;
  else if constexpr (C.kind == ConvKind::kPercent) return v * 0.01;
  else if constexpr (C.kind == ConvKind::kInt32) return ToInt32(v);
  else if constexpr (C.kind == ConvKind::kOn) return On(v);
  else if constexpr (C.kind == ConvKind::kOff) return Off(v);
  else if constexpr (C.kind == ConvKind::kBypass) return BypassOf(v);
  else if constexpr (C.kind == ConvKind::kIsOne) return v == 1.0;
  else if constexpr (C.kind == ConvKind::kFloat) return ToFloat(v);
  else if constexpr (C.kind == ConvKind::kInt32OfFloat) return ToInt32(static_cast<double>(ToFloat(v)));
  else return Clamp(v, C.lo, C.hi);
}

// One argument of a setter call: the converted value, the id, or a constant.
enum class ArgKind : unsigned char { kValue, kId, kLiteral };

struct Arg {
  ArgKind kind;
  long long literal;
};

inline constexpr Arg kValue{ArgKind::kValue, 0};
inline constexpr Arg kId{ArgKind::kId, 0};
consteval Arg Lit(long long n) { return Arg{ArgKind::kLiteral, n}; }

template <class P, Arg A, class V>
P Pass(V converted, unsigned int id) {
  if constexpr (A.kind == ArgKind::kValue) return static_cast<P>(converted);
  else if constexpr (A.kind == ArgKind::kId) return static_cast<P>(id);
  else return static_cast<P>(A.literal);
}

// Calls obj.*f with the arguments A, each cast to the parameter type it meets.
template <Arg... A, class Obj, class R, class C, class... P, class V>
void Apply(Obj& obj, R (C::*f)(P...), [[maybe_unused]] V converted, [[maybe_unused]] unsigned int id) {
  static_assert(sizeof...(A) == sizeof...(P), "a dispatch row passes a different number of arguments");
  (obj.*f)(Pass<P, A>(converted, id)...);
}

// Whether the input has more channels than stereo (the surround groups run).
inline bool SurroundInput(const CMyFX& fx) { return fx.m_InputFormat.channels > 2; }

// A handler: converts the value of one id and applies it.
using Handler = void (*)(CMyFX& fx, unsigned int id, double value);

// A setter of the effect object.
template <auto Setter, Conv C, Arg... A>
void Set(CMyFX& fx, unsigned int id, double value) {
  Apply<A...>(fx, Setter, Convert<C>(value), id);
}

// A stereo setter and, with surround input, its counterpart for every group.
template <auto Stereo, auto Surround, Conv C>
void SetWithGroups(CMyFX& fx, unsigned int id, double value) {
  const bool surround = SurroundInput(fx);
  const auto converted = Convert<C>(value);
  Apply<kValue>(fx, Stereo, converted, id);
  if (surround) Apply<kValue, Lit(kAllGroups)>(fx, Surround, converted, id);
}

// A method of one of the effect object's modules, then optionally its coefficient switch.
template <auto Module, auto Method, Conv C, bool Switch, Arg... A>
void SetIn(CMyFX& fx, unsigned int id, double value) {
  auto& module = fx.*Module;
  Apply<A...>(module, Method, Convert<C>(value), id);
  if constexpr (Switch) module.SwitchCoefs();
}

// The trace a row writes before its handler runs.
enum class Trace : unsigned char {
  kNone,
  kIdValue,    // "Parameter (id) = value"
  kNameValue,  // "NAME = value"
};

struct Row {
  unsigned int id;
  Handler handler;  // null: the id is accepted and changes nothing
  Trace trace;
  const char* name;
};

// The ids whose handling is more than one call (MyFXDispatch.cpp).
void TrebleRangeFactor(CMyFX& fx, unsigned int id, double value);
void CompatibilityMode(CMyFX& fx, unsigned int id, double value);
void SystemVolumeEnable(CMyFX& fx, unsigned int id, double value);
void ChainType(CMyFX& fx, unsigned int id, double value);
void IgnoreSystemGainForEc(CMyFX& fx, unsigned int id, double value);
void EchoCancelSupport(CMyFX& fx, unsigned int id, double value);
void HeadphoneUpmix(CMyFX& fx, unsigned int id, double value);
void TrebleEffect(CMyFX& fx, unsigned int id, double value);
void CrossTalkGain(CMyFX& fx, unsigned int id, double value);
void LevelerTarget(CMyFX& fx, unsigned int id, double value);
void LevelerRange(CMyFX& fx, unsigned int id, double value);
void LevelerMakeup(CMyFX& fx, unsigned int id, double value);
void LevelerThreshold(CMyFX& fx, unsigned int id, double value);
void ExcursionOnOff(CMyFX& fx, unsigned int id, double value);
void ThermalOnOff(CMyFX& fx, unsigned int id, double value);
void ExcursionModel(CMyFX& fx, unsigned int id, double value);
void MultibandOnOff(CMyFX& fx, unsigned int id, double value);
void NoiseRiderActive(CMyFX& fx, unsigned int id, double value);
void ExciterActive(CMyFX& fx, unsigned int id, double value);
void LightExciter(CMyFX& fx, unsigned int id, double value);
void AmbisonicsActive(CMyFX& fx, unsigned int id, double value);

}  // namespace kelto::chain::dispatch
