// The renderer's internal presets and the parameters its adapter carries
// across preset changes. Read-only data.
#pragma once

inline constexpr int AMBISONICS_NUM_PARAMS = 246;
inline constexpr int AMBISONICS_NUM_PRESETS = 7;

// Preset, then parameter index; a preset load converts each value to float.
extern const double AmbisonicsV2InternalPresets[AMBISONICS_NUM_PRESETS][AMBISONICS_NUM_PARAMS];

// Names by preset index. Nothing reads them; they document the order.
inline constexpr const char* sAmbisonicsPresets[AMBISONICS_NUM_PRESETS] = {
    "Movie Theater", "Multimedia", "Voice", "Studio", "No Tracking", "Large Studio", "Mobile Studio"};

// Parameters that survive a preset change made through the effect chain
// (user settings rather than room settings), in the order they are restored.
inline constexpr int m_nOverWrittenInternalParams[18] = {141, 142, 157, 3,  125, 111, 65, 128, 130,
                                                         129, 133, 131, 132, 9,  155, 10, 68, 191};
