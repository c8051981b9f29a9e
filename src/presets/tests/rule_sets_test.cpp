// Edition rule sets: a set built to an edition's rules passes with an empty
// report, and single faults in it give their lines.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"
#include "rule_test_support.h"

namespace {

using kelto::presets::test::addPreset;
using kelto::presets::test::hasLine;
using kelto::presets::test::Params;
using kelto::presets::test::reportLines;

// Installs the test catalogue before each test and removes it after, so the parameter names in the
// expected lines come from that lookup.
class RuleSets : public kelto::presets::test::WithCatalogue {};

Params peq2SubPreset() {
  // Id 39 is 0. Each band b from 1 to 10 then sets ids 10b+35 to 10b+39, so band 1 uses 45..49 and
  // band 10 uses 135..139, with 10b+39 set to 1 and 10b+35 and 10b+37 set to 0.
  Params eq = {{39, 0}};
  for (unsigned int band = 1; band <= 10; ++band) {
    // Band 1 takes 0.4, band 10 takes 0.707107, and bands 2 to 9 take 3.0.
    const double q = band == 1 ? 0.4 : (band == 10 ? 0.707107 : 3.0);
    // Id 10b+36 doubles per band: 32 * 2^(b-1) gives 32 for band 1, 128 for band 3 and 16384 for
    // band 10.
    eq.insert(eq.end(), {{10 * band + 39, 1}, {10 * band + 35, 0}, {10 * band + 37, 0},
                         {10 * band + 36, 32.0 * static_cast<double>(1u << (band - 1))}, {10 * band + 38, q}});
  }
  return eq;
}

// Seven output modes of five sound modes, each with a base preset and the six
// Vomb sub-presets, as the version 4 render editions want them.
CQuorAudioPresetSet vombRenderSet() {
  static const char* const kNames[] = {"Movies", "Music", "Voice", "Gaming", "QuorSense"};
  CQuorAudioPresetSet set;
  set.m_nProductType = 0;
  set.SetProductVersion(4, 2, 0);
  const Params eq = peq2SubPreset();
  // 7 output modes x 5 sound modes x 7 presets gives 245 presets.
  for (int o = 0; o <= 6; ++o) {
    for (int s = 0; s <= 4; ++s) {
      // Only sound mode 4's base preset is flagged default, so each output mode has exactly one
      // default sound mode; its name comes from kNames by sound mode.
      addPreset(set, o, s, 0, {{1, 0}, {20, 1}, {26, 0}, {27, 0}, {153, 1}, {154, -20}, {310, 3}, {17, -70}}, s == 4,
                kNames[s]);
      // Sub-presets use tag masks 1, 2, 4, 8, 16 and 32. Report lines print a sub-preset by its
      // bit position, so mask 8 shows as 3 and mask 16 as 4.
      addPreset(set, o, s, 1,
                {{1, 0}, {6, 0}, {9, 0}, {13, 0}, {20, 0}, {21, 0}, {30, 0}, {150, 0}, {153, 0}, {154, -20}, {310, 3},
                 {180, 0}, {177, 0}});
      addPreset(set, o, s, 2, {{20, 1}, {14, 0}, {15, -80}, {16, 0}, {17, -140}, {19, 1}, {33, 1}});
      addPreset(set, o, s, 4, {{153, 0}, {27, 0}});
      // Masks 8 and 32 are the default sub-presets of every pair.
      addPreset(set, o, s, 8, {{153, 1}, {27, 0}}, true);
      // The mask-16 trim is the base trim 0 plus -9 on output mode 0 and plus -6 elsewhere; the
      // trim-of-midnight case below sets -6 on output mode 0 and expects -9.
      addPreset(set, o, s, 16, {{153, 1}, {27, o == 0 ? -9.0 : -6.0}});
      addPreset(set, o, s, 32, eq, true);
    }
  }
  return set;
}

TEST_F(RuleSets, VombRenderSetPassesBothEditions) {
  CQuorAudioPresetSet set = vombRenderSet();
  EXPECT_EQ(set.TestVomb4_Render(), "");
  EXPECT_EQ(set.TestVomb5_Render(), "");
}

TEST_F(RuleSets, VombRenderFaults) {
  // Each case names a fault, the one line it should produce, and whether edition 4 and edition 5
  // each report that line.
  struct Case {
    const char* what;
    std::function<void(CQuorAudioPresetSet&)> fault;
    std::string line;
    bool inVersion4, inVersion5;
  };
  // The two editions share every line here except two: the upmix line comes only from edition 5
  // and the default-sound-mode warning only from edition 4. Masks print as bit positions, so
  // deleting (2, 3, 8) gives [2, 3, 3] and upmix on mask 1 gives [4, 0, 0].
  const Case cases[] = {
      {"product", [](CQuorAudioPresetSet& s) { s.m_nProductType = 3; }, "Product Type should be \"QuorAudio\"", true,
       true},
      {"version", [](CQuorAudioPresetSet& s) { s.m_nVersionMajor = 5; }, "Product Version should be 4.x", true, true},
      {"name", [](CQuorAudioPresetSet& s) { s.FindPreset(3, 1, 0)->m_strName = "music"; },
       "[3, 1] Preset name mismatch, should be \"Music\"", true, true},
      {"missing sub-preset", [](CQuorAudioPresetSet& s) { s.DeletePreset(s.FindPresetIndex(s.FindPreset(2, 3, 8))); },
       "[2, 3, 3] Sub-preset does not exist", true, true},
      {"ceiling",
       [](CQuorAudioPresetSet& s) {
         // Ceiling goes on the base and on masks 4 and 16 but not on mask 8, so the line names
         // only sub-preset 3.
         s.FindPreset(5, 2, 0)->AddParameter(176, -1);
         for (unsigned int mask : {4u, 16u}) s.FindPreset(5, 2, mask)->AddParameter(176, -1);
       },
       "[5, 2, 3] Parameter IVOLUME CEILING (param 176) does not exist", true, true},
      {"two defaults", [](CQuorAudioPresetSet& s) { s.FindPreset(1, 2, 0)->m_nFlags = 1; },
       "[1, x] Default flag was defined to more than one sound mode", true, true},
      {"mute", [](CQuorAudioPresetSet& s) { s.FindPreset(0, 0, 0)->AddParameter(2, 1); },
       "[0, 0] Parameter \"MUTE\" (param 2) value must be 0", true, true},
      {"upmix in master off", [](CQuorAudioPresetSet& s) { s.FindPreset(4, 0, 1)->AddParameter(177, 1); },
       "[4, 0, 0] Parameter \"SURROUND UPMIX ACTIVE\" (param 177) value must be 0", false, true},
      {"default sound mode",
       [](CQuorAudioPresetSet& s) {
         // Moving output mode 6's default from sound mode 4 to 3 still leaves one default per
         // output mode, so the only new line is the warning that edition 4 gives.
         s.FindPreset(6, 4, 0)->m_nFlags = 0;
         s.FindPreset(6, 3, 0)->m_nFlags = 1;
       },
       "WARNING : Sound Mode (3) is default Sound Mode for Output Mode (6). It should be (4).", true, false},
      {"trim of midnight", [](CQuorAudioPresetSet& s) { s.FindPreset(0, 1, 16)->AddParameter(27, -6); },
       "[0, 1, 4] IVOLUME TRIM OUTPUT (param 27) value (=-6) should be (-9 = base-param-value (0) + offset (-9) ).",
       true, true},
      {"volume off default while volume on",
       [](CQuorAudioPresetSet& s) { s.FindPreset(1, 1, 2)->m_nFlags = 1; },
       "[1, 1] IVOLUME ACTIVE (param 20) value (=1) should be equal to 0.", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each edition gets its own fresh set, so a fault applied for one check never reaches the
    // other. hasLine matches whole lines, so other lines in the report don't change the result.
    CQuorAudioPresetSet four = vombRenderSet();
    c.fault(four);
    EXPECT_EQ(hasLine(four.TestVomb4_Render(), c.line), c.inVersion4);
    CQuorAudioPresetSet five = vombRenderSet();
    c.fault(five);
    EXPECT_EQ(hasLine(five.TestVomb5_Render(), c.line), c.inVersion5);
  }
}

TEST_F(RuleSets, EmptySetGetsExistenceAndDefaultLinesOnly) {
  CQuorAudioPresetSet set;
  set.SetProductVersion(4, 0, 0);
  const auto lines = reportLines(set.TestVomb4_Render());
  // Per output mode: 5 x (base + 6 sub-presets) existence lines and one default line.
  EXPECT_EQ(lines.size(), 7u * (5u * 7u + 1u) + 1u);
  // The count comes to 7 x (35 + 1) + 1 = 253 lines, and this output-mode count line comes last.
  EXPECT_EQ(lines.back(), "Input preset file contains (0) Output Modes. It should be (7).");
  // With no presets, the sound-mode name check writes nothing at all.
  EXPECT_EQ(set.TestIvraSoundModeNames(5, false), "");
}

TEST_F(RuleSets, RumelkaBasePresets) {
  CQuorAudioPresetSet set;
  set.SetProductVersion(3, 0, 0);
  // These four bases give one line of each kind the head checks: a lower-case name, a non-default
  // preset at (1, 0), two default sound modes in output mode 0, and no output mode 2.
  addPreset(set, 0, 0, 0, {}, false, "movie");
  addPreset(set, 0, 1, 0, {}, true, "Music");
  addPreset(set, 0, 2, 0, {}, true, "Web");
  addPreset(set, 1, 0, 0, {}, false, "Headphones");
  const auto lines = reportLines(set.TestRumelka());
  // Only the first five lines are pinned; the sub-preset existence lines that follow [0, 0, 0] are
  // not.
  const std::vector<std::string> head(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "[2, 0] External Speakers preset does not exists",
                      "[0, 0] Preset name mismatch, should be \"Movie\"",
                      "[1, 0] Headphones preset must be set as default",
                      "[0, x] Default flag was defined to more than one preset",
                      "[0, 0, 0] Sub-preset does not exist",
                  }));
}

TEST_F(RuleSets, CommonRulesReportTheDefaultLineAfterEachOutputMode) {
  CQuorAudioPresetSet set;
  // Output mode 0 lacks a default, and its default line comes right after its own parameter line,
  // before any line of output mode 1; output mode 1 has a default and gets none.
  addPreset(set, 0, 0, 0, {{1, 0}});
  addPreset(set, 1, 0, 0, {{2, 0}}, true);
  // Param 1 is in (0, 0) but not in (1, 0), so it is reported for (1, 0) and printed as <Unknown
  // 1> because the catalogue has no name for it.
  const auto lines = reportLines(set.Ivra_Vomb3_CommmonRules(2, 1, 0));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[0, 0] Parameter LEVELER ACTIVE (param 153) does not exist",
                       "[0, x] Default flag was not defined to any of the sound modes",
                       "[1, 0] Parameter LEVELER ACTIVE (param 153) does not exist",
                       "[1, 0] Parameter <Unknown 1> (param 1) does not exist",
                   }));
}

TEST_F(RuleSets, IvraPairsTwoSoundModesByVariant) {
  struct Case {
    unsigned int variant;
    bool reports;
  };
  // Only variants 1 and 2 compare the mask-2 sub-presets of sound modes 3 and 4; variants 0, 3 and
  // 4 leave the line out.
  const Case cases[] = {{1, true}, {2, true}, {0, false}, {3, false}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    CQuorAudioPresetSet set;
    set.SetProductVersion(3, 0, 0);
    addPreset(set, 0, 3, 2, {{27, 0}}, false, "a");
    addPreset(set, 0, 4, 2, {}, false, "b");
    // Mask 2 prints as sub-preset 1, and each side is named by its preset name.
    const std::string line = "[0, 3, 1] Parameter \"IVOLUME TRIM OUTPUT\" (param 27) exist in preset \"a\" but not "
                             "exist in preset [0, 4, 1] \"b\"";
    EXPECT_EQ(hasLine(set.TestIvra(c.variant), line), c.reports);
  }
}

TEST_F(RuleSets, IvraSoundModeNamesIgnoreCaseAndCountRepeats) {
  CQuorAudioPresetSet set;
  // Index 1 repeats Music and index 4 is lower-case. Only the repeat is reported, so names are
  // matched ignoring case.
  const char* names[] = {"Music", "Music", "Gaming", "Speech", "movies"};
  for (int s = 0; s < 5; ++s) addPreset(set, 0, s, 0, {}, false, names[s]);
  EXPECT_EQ(reportLines(set.TestIvraSoundModeNames(5, false)),
            (std::vector<std::string>{"MUSIC (index =1) preset name should not be present in the preset file.",
                                      "RECORDING preset name is not be present in the preset file."}));
  // The other list, chosen by 2 and true, misses more names: it gives seven lines, ending with WAR
  // ROOM.
  const auto alternative = reportLines(set.TestIvraSoundModeNames(2, true));
  EXPECT_EQ(alternative.size(), 7u);
  EXPECT_EQ(alternative.back(), "WAR ROOM preset name is not be present in the preset file.");
}

TEST_F(RuleSets, DiscreteEqComparesLeftAndRightBands) {
  // Band 3: left ids 60..64, right ids 360..364 (type, frequency, gain, Q, active).
  auto band3 = [](double leftActive, double rightActive) {
    // Left and right differ in type (1 against 2) and gain (3 against -3) and agree on frequency
    // and Q; the active values come from the arguments.
    return Params{{60, 1}, {61, 1000}, {62, 3}, {63, 1}, {64, leftActive},
                  {360, 2}, {361, 1000}, {362, -3}, {363, 1}, {364, rightActive}};
  };
  CQuorAudioPresetSet set;
  Params discrete = band3(1, 0);
  discrete.push_back({174, 1});
  addPreset(set, 0, 0, 0, discrete);
  addPreset(set, 0, 1, 0, band3(0, 0));
  addPreset(set, 0, 2, 4, band3(1, 0));
  // Only (0, 2, 4) is reported, with mask 4 printing as 2. (0, 0, 0) also carries param 174 = 1,
  // and (0, 1, 0) has both actives at 0. Frequency and Q are equal, so no line names them.
  EXPECT_EQ(reportLines(set.TestDiscreteEQ()),
            (std::vector<std::string>{
                "[0, 2, 2] Non-discrete mode EQ band #3, [Active] is different between Left and Right",
                "[0, 2, 2] Non-discrete mode EQ band #3, [Type] is different between Left and Right",
                "[0, 2, 2] Non-discrete mode EQ band #3, [Gain] is different between Left and Right",
            }));
}

// Two output modes of three sound modes with the four capture sub-presets.
CQuorAudioPresetSet voiceCaptureSet(bool second) {
  static const char* const kNames[] = {"Private Chat", "Conference Call", "Noisy Background"};
  CQuorAudioPresetSet set;
  set.m_nProductType = 3;
  set.SetProductVersion(second ? 2 : 1, 0, 0);
  Params beamformer;
  // Ids 1051..1066 without 1063, each valued id * 0.5; 1052 gets 526, the base value the beam
  // fault prints.
  for (unsigned int id = 1051; id <= 1066; ++id) {
    if (id != 1063) beamformer.push_back({id, id * 0.5});
  }
  for (int o = 0; o <= 1; ++o) {
    for (int s = 0; s <= 2; ++s) {
      // Param 1063 is 1 only for sound mode 1, and only sound mode 0's base is default.
      Params base = {{1063, s == 1 ? 1.0 : 0.0}};
      // The second edition puts 1005 = 1 and the beamformer values on output mode 0's base and on
      // its mask 4 and 8 sub-presets alike, so they match.
      if (second && o == 0) {
        base.push_back({1005, 1});
        base.insert(base.end(), beamformer.begin(), beamformer.end());
      }
      addPreset(set, o, s, 0, base, s == 0, kNames[s]);
      addPreset(set, o, s, 1, {{1002, 0}, {1003, 0}, {1005, 0}, {1034, 0}});
      addPreset(set, o, s, 2, {{1002, 0}, {1003, 0}, {1005, 0}});
      for (unsigned int mask : {4u, 8u}) {
        Params sub = o == 0 ? Params{{1005, 1}, {1002, 0}, {1003, 0}} : Params{{1002, 0}};
        if (second && o == 0) sub.insert(sub.end(), beamformer.begin(), beamformer.end());
        // Mask 4 is default for sound modes 0 and 2 and mask 8 for sound mode 1, giving one
        // default of the two per pair.
        const bool isDefault = mask == 4 ? s != 1 : s == 1;
        addPreset(set, o, s, mask, sub, isDefault);
      }
    }
  }
  return set;
}

TEST_F(RuleSets, VoiceCaptureSetsPass) {
  CQuorAudioPresetSet first = voiceCaptureSet(false);
  EXPECT_EQ(first.TestVombQVP_Capture(), "");
  CQuorAudioPresetSet second = voiceCaptureSet(true);
  EXPECT_EQ(second.TestVombQVP_Capture2(), "");
}

TEST_F(RuleSets, VoiceCaptureFaults) {
  CQuorAudioPresetSet minor = voiceCaptureSet(false);
  minor.m_nVersionMinor = 1;
  // A lone minor-version fault gives exactly one line, ending in \r\n.
  EXPECT_EQ(minor.TestVombQVP_Capture(), "Product Minor version should be 0\r\n");

  CQuorAudioPresetSet version2 = voiceCaptureSet(false);
  version2.m_nVersionMajor = 2;
  // Only (0, 1, 0) carries 1126, and only it is reported, after the major-version line.
  version2.FindPreset(0, 1, 0)->AddParameter(1126, 0);
  EXPECT_EQ(reportLines(version2.TestVombQVP_Capture()),
            (std::vector<std::string>{"Product Major version should be 1",
                                      "[0, 1] Parameter \"KEYBOARD ACTIVE\" (param 1126) value must be 1"}));

  for (bool second : {false, true}) {
    CQuorAudioPresetSet set = voiceCaptureSet(second);
    // Clearing the mask-4 default of (0, 0) is reported as [0, 0, 2], and only by the first
    // edition.
    set.FindPreset(0, 0, 4)->m_nFlags = 0;
    const std::string report = second ? set.TestVombQVP_Capture2() : set.TestVombQVP_Capture();
    EXPECT_EQ(hasLine(report, "[0, 0, 2] Preset must be set to default"), !second);
  }

  CQuorAudioPresetSet beam = voiceCaptureSet(true);
  // Mask 8 prints as 3. Id 1052 has no catalogue name, so it prints as <Unknown 1052>.
  beam.FindPreset(0, 1, 8)->AddParameter(1052, 7);
  EXPECT_EQ(beam.TestVombQVP_Capture2(),
            "[0, 1, 3] <Unknown 1052> (param 1052) value (=7) is different then base value (=526).\r\n");
}

CQuorAudioPresetSet voiceRenderSet() {
  static const char* const kNames[] = {"Video", "Music", "Voice"};
  CQuorAudioPresetSet set;
  set.m_nProductType = 3;
  // Minor version 1 draws no line from TestVombQVP_Render, unlike the capture check above.
  set.SetProductVersion(1, 1, 0);
  for (int o = 0; o <= 1; ++o) {
    for (int s = 0; s <= 2; ++s) {
      // Only sound mode 0's base is default. Mask 8 is the default sub-preset in every pair, and
      // the mask-16 trim is -9 on output mode 0 and -6 elsewhere.
      addPreset(set, o, s, 0, {{26, 0}, {27, 0}, {153, 1}, {17, -70}, {154, -20}}, s == 0, kNames[s]);
      addPreset(set, o, s, 1, {{180, 0}, {154, -20}});
      addPreset(set, o, s, 2, {});
      addPreset(set, o, s, 4, {{27, 0}, {153, 0}});
      addPreset(set, o, s, 8, {{27, 0}, {153, 1}}, true);
      addPreset(set, o, s, 16, {{27, o == 0 ? -9.0 : -6.0}, {153, 1}});
      addPreset(set, o, s, 32, {});
    }
  }
  return set;
}

TEST_F(RuleSets, VoiceRenderSetPassesWithoutMinorVersion) {
  CQuorAudioPresetSet set = voiceRenderSet();
  EXPECT_EQ(set.TestVombQVP_Render(), "");
}

TEST_F(RuleSets, VoiceRenderFaults) {
  CQuorAudioPresetSet named = voiceRenderSet();
  named.FindPreset(1, 1, 0)->m_strName = "music";
  EXPECT_EQ(named.TestVombQVP_Render(), "[1, 1] Preset name mismatch, should be \"Music\"\r\n");

  CQuorAudioPresetSet missing = voiceRenderSet();
  missing.DeletePreset(missing.FindPresetIndex(missing.FindPreset(1, 2, 0)));
  missing.FindPreset(1, 2, 1)->AddParameter(154, 5);  // no base: no comparison line
  // The scope's existence check counts tag bits (type 0 is the mask 1), so
  // only the mode's own existence rule names the base preset.
  EXPECT_EQ(missing.TestVombQVP_Render(), "[1, 2] Preset does not exist\r\n");

  CQuorAudioPresetSet target = voiceRenderSet();
  // Leveler target -10 in mask 1 against the base's -20 gives the only line, with mask 1 printing
  // as sub-preset 0.
  target.FindPreset(0, 2, 1)->AddParameter(154, -10);
  EXPECT_EQ(target.TestVombQVP_Render(),
            "[0, 2, 0] LEVELER TARGET (param 154) value (=-10) is different than base value (=-20)\r\n");
}

}  // namespace
