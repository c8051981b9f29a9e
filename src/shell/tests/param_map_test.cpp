/*
 * Checks CParamMap, which builds a catalogue of parameter rows for a source number (0, 1 or 2) and
 * answers lookups by driver id, ordered walks by driver id through a cursor kept in the map, and a
 * separate XML-index view. The tests fix each catalogue's size, first and last rows and name
 * prefixes, and sample hits and gaps. They then cover invalid sources, a source change that only
 * counts after Clear, rebuilding, and the cursor rules of the First/Next walks. The last group
 * exercises ParamMapLookupName on its own, through the preset helpers, and from several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ParamMap.h"
#include "preset_helpers.h"

namespace {

// Turns a row into text for failure messages and comparisons; a null row or a row without a name
// both give "<null>", so a missing row compares unequal to any expected name instead of crashing.
std::string nameOf(CParamItem const* row) { return row && row->name ? row->name : "<null>"; }

// Expected shape of one source's catalogue: row count, first and last rows of the id walk, and the
// prefix counts, whose sum equals the row count (source 1: 327 + 15 = 342).
struct WalkCase {
  int source;
  unsigned int rows;
  unsigned int firstId;
  const char* firstName;
  unsigned int lastId;
  const char* lastName;
  // Every name begins with one of these; counts per prefix.
  unsigned int qaap, qvap, qvp;
};

class ParamMapWalk : public ::testing::TestWithParam<WalkCase> {};

// Walks the whole catalogue and checks on each row that ids strictly rise, so no id appears twice,
// that the row has no XML index (-1), and that a lookup by its id returns the very same row.
TEST_P(ParamMapWalk, YieldsEveryRowOnceInAscendingIdOrder) {
  const WalkCase& c = GetParam();
  CParamMap map(c.source);
  CParamItem const* first = map.GetFirstFromDriver();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->driverIndex, c.firstId);
  EXPECT_STREQ(first->name, c.firstName);

  unsigned int count = 0, qaap = 0, qvap = 0, qvp = 0;
  CParamItem const* last = nullptr;
  // GetFirstFromDriver places the cursor and each GetNextFromDriver advances it; the loop ends at
  // the first null.
  for (CParamItem const* row = first; row; row = map.GetNextFromDriver()) {
    if (last) {
      EXPECT_LT(last->driverIndex, row->driverIndex);
    }
    EXPECT_EQ(row->xmlIndex, -1);
    ASSERT_NE(row->name, nullptr);
    // Compares pointers, not names: the walk and the id lookup must hand out one stored row.
    EXPECT_EQ(map.GetFromDriver(row->driverIndex), row) << row->driverIndex;
    qaap += std::strncmp(row->name, "QAAP_", 5) == 0;
    qvap += std::strncmp(row->name, "QVAP_", 5) == 0;
    qvp += std::strncmp(row->name, "QVP_", 4) == 0;
    last = row;
    ++count;
  }
  EXPECT_EQ(count, c.rows);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->driverIndex, c.lastId);
  EXPECT_STREQ(last->name, c.lastName);
  EXPECT_EQ(qaap, c.qaap);
  EXPECT_EQ(qvap, c.qvap);
  EXPECT_EQ(qvp, c.qvp);
  // Past the end the walk stays ended.
  EXPECT_EQ(map.GetNextFromDriver(), nullptr);
}

// One case per source; the name generator labels each instance by its source number, so a failing
// case is easy to find.
INSTANTIATE_TEST_SUITE_P(
    Sources, ParamMapWalk,
    ::testing::Values(
        WalkCase{0, 773, 0, "QAAP_SYSTEM_TYPE", 2409, "QAAP_AMBISONICSV2_INTERAURAL_ARC_CM", 773, 0, 0},
        WalkCase{1, 342, 1000, "QVAP_MAIN_ACTIVE", 1904, "QVAP_CORE_AFFINITY", 0, 327, 15},
        WalkCase{2, 127, 1000, "QVAP_MAIN_ACTIVE", 1254, "QVAP_EQ_BAND10_ACTIVE", 0, 127, 0}),
    [](const ::testing::TestParamInfo<WalkCase>& p) { return std::to_string(p.param.source); });

struct LookupCase {
  int source;
  unsigned int id;
  const char* name;  // nullptr: no row
};

// Probes ids on both sides of existing rows: 834 has a row in source 0 but 835 does not, and
// UINT_MAX tests the top of the range. A null name means the lookup must answer null.
TEST(ParamMap, LooksUpNamesAndAnswersNullForIdsWithoutARow) {
  const LookupCase cases[] = {
      {0, 309, "QAAP_QUOR_BASS_WIDEBAND_MODE"},  // stands twice in the table
      {0, 2040, "QAAP_AMBISONICSV2_ACTIVE"},
      {0, 177, "QAAP_SURROUND_UPMIX_ACTIVE"},
      {0, 2408, "QAAP_AMBISONICSV2_HEAD_CIRCUMFERENCE_CM"},
      {0, 834, "QAAP_SIDES_BAND10_ACTIVE"},
      {0, 31, nullptr},
      {0, 38, nullptr},
      {0, 147, nullptr},
      {0, 835, nullptr},
      {0, 1000, nullptr},
      {0, 2412, nullptr},
      {0, 2413, nullptr},
      {0, 2450, nullptr},
      {0, UINT_MAX, nullptr},
      {1, 1011, "QVAP_EQ_PRE_MB_ACTIVE"},
      {1, 1157, "QVP_DEBABBLE_OFS_ANGLE"},
      {1, 1063, nullptr},
      {1, 1036, nullptr},
      {1, 0, nullptr},
      {2, 1063, "QVAP_BEAMFORMING_SELECT"},
      {2, 1012, "QVAP_ATTACH_SYSTEM_VOLUME"},
      {2, 1011, nullptr},
      {2, 1600, nullptr},
      {2, 1904, nullptr},
      {2, 2040, nullptr},
  };
  // One map per source, indexed by the case's source, so all cases reuse the same three maps.
  CParamMap maps[] = {CParamMap(0), CParamMap(1), CParamMap(2)};
  for (const LookupCase& c : cases) {
    CParamItem const* row = maps[c.source].GetFromDriver(c.id);
    SCOPED_TRACE(::testing::Message() << "source " << c.source << " id " << c.id);
    if (!c.name) {
      EXPECT_EQ(row, nullptr) << nameOf(row);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->driverIndex, c.id);
    EXPECT_EQ(row->xmlIndex, -1);
    EXPECT_STREQ(row->name, c.name);
  }
}

// Every speech row except id 1063 must also be a voice row with the same name; 1063 is skipped
// because the voice catalogue has no row there.
TEST(ParamMap, SpeechRowsAreTheVoiceRowsOfTheSameIdsExceptItsOwn) {
  CParamMap voice(1), speech(2);
  for (CParamItem const* row = speech.GetFirstFromDriver(); row; row = speech.GetNextFromDriver()) {
    if (row->driverIndex == 1063) continue;
    CParamItem const* v = voice.GetFromDriver(row->driverIndex);
    ASSERT_NE(v, nullptr) << row->driverIndex;
    EXPECT_STREQ(v->name, row->name);
  }
}

// Sources outside 0 to 2 give an empty catalogue: every lookup and walk, by driver id or by XML
// index, answers null, and the duplicate check reports false. A default-constructed map with no
// source set behaves the same.
TEST(ParamMap, CatalogueWithoutAValidSourceAnswersNothing) {
  for (int source : {-1, 3, 1000}) {
    SCOPED_TRACE(source);
    CParamMap map(source);
    EXPECT_EQ(map.GetFromDriver(0), nullptr);
    EXPECT_EQ(map.GetFromDriver(1000), nullptr);
    EXPECT_EQ(map.GetFirstFromDriver(), nullptr);
    EXPECT_EQ(map.GetNextFromDriver(), nullptr);
    EXPECT_EQ(map.GetFromXML(UINT_MAX), nullptr);
    EXPECT_EQ(map.GetFirstFromXML(), nullptr);
    EXPECT_EQ(map.GetNextFromXML(), nullptr);
    EXPECT_FALSE(map.VerifyDuplicateXMLParameterIndexes());
  }
  CParamMap defaulted;
  EXPECT_EQ(defaulted.GetFromDriver(0), nullptr);
  EXPECT_EQ(defaulted.GetFirstFromDriver(), nullptr);
}

// SetParamSource only records the source: the built source-0 catalogue keeps answering (2040
// found, 1000 from source 1 not) until Clear drops it. After Clear both cursors answer null and
// lookups answer from source 1.
TEST(ParamMap, SourceChangeTakesEffectOnlyAfterClear) {
  CParamMap map(0);
  ASSERT_STREQ(nameOf(map.GetFromDriver(2040)).c_str(), "QAAP_AMBISONICSV2_ACTIVE");
  map.SetParamSource(1);
  EXPECT_STREQ(nameOf(map.GetFromDriver(2040)).c_str(), "QAAP_AMBISONICSV2_ACTIVE");
  EXPECT_EQ(map.GetFromDriver(1000), nullptr);

  map.Clear();
  EXPECT_EQ(map.GetNextFromDriver(), nullptr);
  EXPECT_EQ(map.GetNextFromXML(), nullptr);
  EXPECT_EQ(map.GetFromDriver(2040), nullptr);
  EXPECT_STREQ(nameOf(map.GetFromDriver(1000)).c_str(), "QVAP_MAIN_ACTIVE");
}

// A source set after default construction but before the first lookup is the one used.
TEST(ParamMap, DefaultConstructedTakesTheSourceSetBeforeItsFirstLookup) {
  CParamMap map;
  map.SetParamSource(0);
  EXPECT_STREQ(nameOf(map.GetFromDriver(0)).c_str(), "QAAP_SYSTEM_TYPE");
}

// BuildMaps on a built map neither rebuilds nor adds rows: row 309 keeps its address and the walk
// still counts 773 rows.
TEST(ParamMap, RebuildingABuiltCatalogueChangesNothing) {
  CParamMap map(0);
  CParamItem const* before = map.GetFromDriver(309);
  map.BuildMaps();
  EXPECT_EQ(map.GetFromDriver(309), before);
  unsigned int count = 0;
  for (CParamItem const* row = map.GetFirstFromDriver(); row; row = map.GetNextFromDriver()) ++count;
  EXPECT_EQ(count, 773u);
}

// The cursor starts unset and a lookup by id does not set it, so Next answers null until First is
// called. Calling First again after two Next steps restarts at id 1000, whose successor in source
// 2 is QVAP_QUOR_VOLUME_ACTIVE.
TEST(ParamMap, NextBeforeFirstAnswersNullAndFirstRestartsTheWalk) {
  CParamMap map(2);
  EXPECT_EQ(map.GetNextFromDriver(), nullptr);
  ASSERT_NE(map.GetFromDriver(1000), nullptr);  // built, cursor still unset
  EXPECT_EQ(map.GetNextFromDriver(), nullptr);

  ASSERT_NE(map.GetFirstFromDriver(), nullptr);
  map.GetNextFromDriver();
  map.GetNextFromDriver();
  CParamItem const* restarted = map.GetFirstFromDriver();
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(restarted->driverIndex, 1000u);
  EXPECT_EQ(nameOf(map.GetNextFromDriver()), "QVAP_QUOR_VOLUME_ACTIVE");
}

// The row each source's XML index ends up holding is the one added last, not the highest id:
// source 0 ends on 336 here while its walk ends on 2409.
struct XmlCase {
  int source;
  unsigned int lastAddedId;
  const char* lastAddedName;
};

// Every row carries xmlIndex -1, which as an unsigned key is UINT_MAX, and that is the only key
// answered: it gives the row added last, the same pointer as the driver lookup, and the XML walk
// holds just that one entry.
TEST(ParamMap, XmlIndexHoldsOneEntryForTheRowAddedLast) {
  const XmlCase cases[] = {
      {0, 336, "QAAP_SWAP_LEFT_RIGHT"},
      {1, 1904, "QVAP_CORE_AFFINITY"},
      {2, 1012, "QVAP_ATTACH_SYSTEM_VOLUME"},
  };
  for (const XmlCase& c : cases) {
    SCOPED_TRACE(c.source);
    CParamMap map(c.source);
    CParamItem const* byXml = map.GetFromXML(UINT_MAX);
    ASSERT_NE(byXml, nullptr);
    EXPECT_EQ(byXml->driverIndex, c.lastAddedId);
    EXPECT_STREQ(byXml->name, c.lastAddedName);
    EXPECT_EQ(byXml, map.GetFromDriver(c.lastAddedId));
    EXPECT_EQ(map.GetFromXML(0), nullptr);

    EXPECT_EQ(map.GetFirstFromXML(), byXml);
    // A second Next past the end stays null.
    EXPECT_EQ(map.GetNextFromXML(), nullptr);
    EXPECT_EQ(map.GetNextFromXML(), nullptr);
  }
}

// Since every row shares XML index -1, each catalogue has duplicates and the check reports true;
// it also leaves the driver cursor at the end, so a caller must call First again before walking.
TEST(ParamMap, DuplicateXmlCheckFindsTheSharedIndexAndEndsTheWalk) {
  for (int source : {0, 1, 2}) {
    SCOPED_TRACE(source);
    CParamMap map(source);
    ASSERT_NE(map.GetFirstFromDriver(), nullptr);
    EXPECT_TRUE(map.VerifyDuplicateXMLParameterIndexes());
    EXPECT_EQ(map.GetNextFromDriver(), nullptr);
  }
}

// 1904 is only in source 1 (its last row), 2412 and 31 are gaps in source 0, and 1500 is in no
// catalogue.
TEST(ParamMapLookupName, ConsultsAudioThenVoiceThenSpeech) {
  const struct {
    unsigned int id;
    const char* name;
  } cases[] = {
      {2040, "QAAP_AMBISONICSV2_ACTIVE"},
      {1011, "QVAP_EQ_PRE_MB_ACTIVE"},       // voice only
      {1063, "QVAP_BEAMFORMING_SELECT"},     // speech only
      {1904, "QVAP_CORE_AFFINITY"},
      {2412, nullptr},
      {31, nullptr},
      {1500, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const char* name = ParamMapLookupName(c.id);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
}

// Hooks ParamMapLookupName into the preset helpers: GetIndexText gives the raw name,
// GetParameterName with true drops the prefix and turns underscores into spaces, and an unnamed id
// becomes "<Unknown id>". Only EXPECTs run before the hook is reset to nullptr, so the reset
// always happens.
TEST(ParamMapLookupName, NamesParametersForThePresetModel) {
  SetParameterCatalogueLookup(&ParamMapLookupName);
  EXPECT_EQ(GetIndexText(2408), "QAAP_AMBISONICSV2_HEAD_CIRCUMFERENCE_CM");
  EXPECT_EQ(GetParameterName(2040, true), "AMBISONICSV2 ACTIVE");
  EXPECT_EQ(GetParameterName(1063, true), "BEAMFORMING SELECT");
  EXPECT_EQ(GetParameterName(2412, true), "<Unknown 2412>");
  SetParameterCatalogueLookup(nullptr);
}

TEST(ParamMapLookupName, ConcurrentFirstLookupsAgree) {
  // Run alone (as ctest does) this is the process's first lookup, so the
  // threads race to build the shared catalogues; each must see full answers.
  std::vector<std::thread> threads;
  // One failure counter per thread, each thread writing only its own slot, so counting needs no
  // lock.
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([t, &wrong] {
      // Each thread looks up every id from 0 to 2499 but checks only 2040 (source 0) and 1063
      // (source 2), so a half-built catalogue seen by any thread shows up as a count.
      for (unsigned int id = 0; id < 2500; ++id) {
        const char* name = ParamMapLookupName(id);
        if (id == 2040 && (!name || std::strcmp(name, "QAAP_AMBISONICSV2_ACTIVE") != 0)) ++wrong[t];
        if (id == 1063 && (!name || std::strcmp(name, "QVAP_BEAMFORMING_SELECT") != 0)) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
