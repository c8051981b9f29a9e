// The renderer's internal presets and the parameters its adapter carries
// across preset changes. Read-only data.
#pragma once

#include "AmbisonicsV2ParamIds.h"

inline constexpr int AMBISONICS_NUM_PARAMS = 246;
inline constexpr int AMBISONICS_NUM_PRESETS = 7;

// Preset, then parameter index; a preset load converts each value to float.
extern const double AmbisonicsV2InternalPresets[AMBISONICS_NUM_PRESETS][AMBISONICS_NUM_PARAMS];

// Names by preset index. Nothing reads them; they document the order.
inline constexpr const char* sAmbisonicsPresets[AMBISONICS_NUM_PRESETS] = {
    "Movie Theater", "Multimedia", "Voice", "Studio", "No Tracking", "Large Studio", "Mobile Studio"};

// Parameters that survive a preset change made through the effect chain
// (user settings rather than room settings), in the order they are restored.
inline constexpr int m_nOverWrittenInternalParams[18] = {
    AmbiParam::kMuteLeft,           AmbiParam::kMuteRight,
    AmbiParam::kRoomYawOffset,      AmbiParam::kGain,
    AmbiParam::kAllReflectionsGain, AmbiParam::kStereoDistanceOffset,
    AmbiParam::kRouteRightToThird,  AmbiParam::kMuteSurroundL,
    AmbiParam::kMuteSurroundR,      AmbiParam::kMuteSurroundC,
    AmbiParam::kMuteSurroundLfe,    AmbiParam::kMuteSurroundLs,
    AmbiParam::kMuteSurroundRs,     AmbiParam::kSensorType,
    AmbiParam::kDownmixBypass,      AmbiParam::kHeadCircumferenceCm,
    AmbiParam::kInterauralArcCm,    AmbiParam::kCenterReflectionTrim};
