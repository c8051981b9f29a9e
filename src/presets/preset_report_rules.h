// The reporting rule family: free functions that examine one preset set, one
// mode or one or two presets and append one report line per violation (see
// preset_validation.h). None returns a verdict; none changes the set.
//
// The preset (o, s, m) is always the first preset of the set's list with
// exactly that output mode, sound mode and tag mask (FindPreset). Parameters
// are printed by their display names (GetParameterName with unknown text).
//
// Sub-preset roles by tag mask:
//   mask  Vomb editions     Rumelka edition
//   1     MasterOff         Off
//   2     VolumeOff         Normal
//   4     LevelerOff        Midnight
//   8     LevelerNormal     -
//   16    LevelerMidnight   -
//   32    PEQ2 (user EQ)    -
//
// Thread contract: run on the caller's thread; one report per call chain.
#pragma once

#include <string>

class CQuorAudioPreset;
class CQuorAudioPresetSet;

// Parameter id of one preset: with checkExistence it must be present
// (mustExist) or absent; with checkValue a present parameter must equal value,
// exactly for scale 1, else after rounding both to multiples of 1/scale. A
// null preset checks nothing. At most two lines, the existence line first.
void TestAndReport_ParameterValidation(std::string& report, bool checkExistence, bool checkValue,
                                       const CQuorAudioPreset* preset, unsigned int id, double value, bool mustExist,
                                       int scale);
// Every parameter id of preset must be present in other; values are not
// compared. Either null: nothing is checked.
void TestAndReport_ParameterInclusive(std::string& report, const CQuorAudioPreset* preset,
                                      const CQuorAudioPreset* other);
// Lists (output mode, sound mode, tag mask) triples shared by two or more presets.
void TestAndReport_NoDuplcatedModes(std::string& report, const CQuorAudioPresetSet* set);
// The base preset of the mode and its sub-presets 1 << 0 .. 1 << (count - 1).
// A tag mask has 32 bits, so a count above 32 checks 32 sub-presets.
void TestAndReport_TestExistence(std::string& report, const CQuorAudioPresetSet* set, int outputMode, int soundMode,
                                 int subTypeCount);

// Edition rules for the sub-presets of one mode. A null set checks nothing; a
// missing base preset or sub-preset only skips the checks that need it.
void TestAndReport_Leveler_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode, int soundMode,
                                unsigned char majorVersion);
void TestAndReport_Leveler_Rumelka(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                   int soundMode);
void TestAndReport_UserEQ_Rumelka(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                  int soundMode);
void TestAndReport_UserEQ_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode, int soundMode);
void TestAndReport_VolumeOff_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                  int soundMode);
void TestAndReport_MasterOff_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                  int soundMode);
void TestAndReport_MasterOff_CompareLevelerRangeAndTargetWithMainOnes(std::string& report,
                                                                     const CQuorAudioPresetSet* set, int outputMode,
                                                                     int soundMode);
