// Constant tables of the binaural room renderer: speaker layouts, the virtual
// rooms, the room outline, the pinna parameter grid and the fixed filter data.
//
// Thread contract: read-only data with static storage, initialised before
// main; any thread may read it at any time, the audio thread included.
//
// How each table was made is stated next to its data: the generated ones
// (rooms, pinna grid, the compensation sets of the higher rates) come from the
// scripts in generators/ and are committed; the build never runs them.
#pragma once

// One arrival of a room layout: a virtual speaker (type 0) or an image-source
// reflection (type 1..3 = number of surface bounces; the renderer treats
// larger values as 3). Every field is a float, as the layouts are stored.
struct RoomRecord {
  float type;
  float distance;  // travel time in ms (x 0.34300002 -> metres)
  float lateral;   // degrees, -90..+90, positive to the right
  float polar;     // degrees, -180..+180, 0 ahead, 90 above
  float input;     // input channel slot feeding the arrival (truncated to int)
};
static_assert(sizeof(RoomRecord) == 20, "room records are five packed floats");

inline constexpr int kSpatialConfigRooms = 55;
inline constexpr int kSpatialConfigRecords = 64;
inline constexpr int kRoomOutlines = 10;
inline constexpr int kRoomOutlineVertices = 16;
inline constexpr int kPinnaAzimuths = 180;
inline constexpr int kPinnaZeniths = 89;
inline constexpr int kPinnaValues = 17;
inline constexpr int kEqCompensationRates = 6;
inline constexpr int kEqCompensationSections = 12;

// Stereo rooms: records 0 and 1 are the direct pair of DirectSourceConfiguration,
// records 2..63 reflections fed from inputs 0 and 1 in increasing distance.
extern const RoomRecord SpatialConfigurationsStereo[kSpatialConfigRooms][kSpatialConfigRecords];

// Direct speakers for one or two inputs: left and right at +/-30 degrees, 1.5 m.
extern const RoomRecord DirectSourceConfiguration[2];

// Direct speakers for three to eight inputs, in lane order L, C, R, Ls, Rs,
// LFE, Lb, Rb (the input field is the channel slot).
extern const RoomRecord DirectSourceConfigurationSurround[8];

// Room outlines, {x, y, z}: vertices 0..7 at z = 20, vertices 8..15 the same
// outline at z = 40. All ten entries are the same outline.
extern const float RoomPolygonCoordinates[kRoomOutlines][kRoomOutlineVertices][3];

// Left-ear pinna parameters by azimuth (2 degree steps, counter-clockwise from
// ahead) and zenith (0.02686934359371662 rad + 2 degree steps): three sections
// {centre Hz, Q, DC gain, centre gain, high gain} (linear gains), then two
// unused zeros.
extern const float PinnaModelParams3DSerial[kPinnaAzimuths][kPinnaZeniths][kPinnaValues];

// Gain-smoothing times in seconds (index 0: immediate).
extern const float GAIN_SMOOTHING_TIME_SEC[3];

// Presence EQ records {DC gain dB, centre gain dB, high gain dB, centre Hz, Q}.
extern const float EQPresenceCoefs[4][5];

// Compensation EQ by rate index (44100, 48000, 88200, 96000, 176400, 192000 Hz)
// and section: analog records {DC gain, centre gain, high gain (linear),
// centre Hz, Q}, each set fitted to sound the same at its own rate.
extern const float m_OptimizedEQCompensationCoefs[kEqCompensationRates][kEqCompensationSections][5];

// Overall gain of each rate's compensation set (applied to its section 0).
extern const float m_OptimizedEQCompenstionGain[kEqCompensationRates];
