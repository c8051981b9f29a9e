// Untrusted input: random bytes, mutated valid files and the fuzzers' kept
// inputs all give a valid set or a clear error, never a crash or an over-read
// (the sanitizer build checks the latter).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"
#include "reader_check.h"

namespace {

using kelto::presets::check::checkBpamReader;
using kelto::presets::check::checkDatReader;

// Builds three presets for output modes 0 to 2, each with tags 0, 0x4000 or 0x8000 in the BPAM
// case, four parameters and one five-byte chunk. The set is serialised as BPAM or in the dat
// format, and the result seeds the mutation tests.
std::vector<unsigned char> validFile(bool bpam) {
  CQuorAudioPresetSet set;
  set.m_strName = "Robust";
  set.m_OutputModeIds = {0};
  set.m_OutputModeNames = {"Phones"};
  for (int outputMode = 0; outputMode < 3; ++outputMode) {
    CQuorAudioPreset preset;
    preset.m_nOutputMode = outputMode;
    preset.m_nSoundMode = 1;
    preset.m_nTags = bpam ? 0x4000u * static_cast<unsigned int>(outputMode) : 0;
    preset.m_strName = "P";
    // Ids 0, 100, 200 and 300 with values 0, 0.5, 1.0 and 1.5.
    for (unsigned int id = 0; id < 4; ++id) preset.AddParameter(id * 100, id * 0.5);
    preset.AddChunk(0, {1, 2, 3, 4, 5});
    set.AddPreset(&preset);
  }
  std::vector<unsigned char> bytes;
  if (bpam) {
    set.GetBinaryFormatted2(bytes);
  } else {
    set.GetDatFormatted(bytes);
  }
  return bytes;
}

// Three thousand random buffers of 0 to 300 bytes go to both readers. A check returns an empty
// string when the reader behaves, and any text is the failure. The fixed seed lets a failing round
// be replayed by its printed number.
TEST(PresetReaders, RandomBytesNeverBreakTheReaders) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 300);
  for (int round = 0; round < 3000; ++round) {
    std::vector<unsigned char> bytes(length(rng));
    for (auto& b : bytes) b = static_cast<unsigned char>(byte(rng));
    // Half of them get a valid magic so the record parsers are reached.
    if (bytes.size() >= 4 && round % 2 == 0) std::copy_n(round % 4 == 0 ? "RTMX" : "BPAM", 4, bytes.begin());
    // Every third round writes the byte count after the 8-byte header into bytes 4 to 7, low byte
    // first, so a length check agrees and parsing goes further.
    if (bytes.size() >= 8 && round % 3 == 0) {
      const auto rest = static_cast<std::uint32_t>(bytes.size() - 8);
      for (int i = 0; i < 4; ++i) bytes[4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(rest >> (8 * i));
    }
    // An exact-size heap copy lets the sanitizers see a read past the end.
    const std::vector<unsigned char> exact(bytes);
    EXPECT_EQ(checkDatReader(exact.data(), exact.size()), "") << round;
    EXPECT_EQ(checkBpamReader(exact.data(), exact.size()), "") << round;
  }
}

TEST(PresetReaders, MutatedValidFilesNeverBreakTheReaders) {
  std::mt19937 rng(7);
  for (bool bpam : {false, true}) {
    const std::vector<unsigned char> valid = validFile(bpam);
    ASSERT_FALSE(valid.empty());
    std::uniform_int_distribution<std::size_t> at(0, valid.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 3000; ++round) {
      std::vector<unsigned char> bytes = valid;
      // Each round overwrites 1 to 4 random bytes. Every fifth round also truncates the buffer to
      // fewer bytes than the valid file.
      for (int flips = 1 + round % 4; flips > 0; --flips) bytes[at(rng)] = static_cast<unsigned char>(byte(rng));
      if (round % 5 == 0) bytes.resize(at(rng));
      const auto result = bpam ? checkBpamReader(bytes.data(), bytes.size()) : checkDatReader(bytes.data(), bytes.size());
      EXPECT_EQ(result, "") << (bpam ? "BPAM" : "RTMX") << " round " << round;
    }
    // Every prefix of a valid file is refused or read, never over-read.
    for (std::size_t cut = 0; cut <= valid.size(); ++cut) {
      const std::vector<unsigned char> prefix(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
      const auto result = bpam ? checkBpamReader(prefix.data(), prefix.size()) : checkDatReader(prefix.data(), prefix.size());
      EXPECT_EQ(result, "") << (bpam ? "BPAM" : "RTMX") << " cut " << cut;
    }
  }
}

TEST(PresetReaders, HostileCountsStayBoundedByTheInput) {
  // All 65536 mode pairs named once each by 8-byte records of a bodiless kind.
  std::vector<unsigned char> dat{'R', 'T', 'M', 'X', 0, 0, 0, 0};
  for (unsigned int pair = 0; pair < 65536; ++pair) {
    const unsigned char record[8] = {static_cast<unsigned char>(pair >> 8), static_cast<unsigned char>(pair), 0, 0, 7, 0, 0, 0};
    dat.insert(dat.end(), record, record + 8);
  }
  dat.insert(dat.end(), {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
  CQuorAudioPresetSet set;
  // The load must build exactly one preset per named pair, 65536 of them, and the trailing record
  // must give the first preset the single id 1.
  ASSERT_TRUE(set.LoadDatFile(dat.data(), static_cast<unsigned int>(dat.size()), nullptr, 1)) << set.m_strError;
  EXPECT_EQ(set.GetPresetCount(), 65536);
  EXPECT_EQ(set.GetPreset(0)->m_ParamIds, std::vector<unsigned int>{1});

  // A presets record that claims 65535 presets but holds one.
  const std::vector<unsigned char> bpam{'B', 'P', 'A', 'M', 12, 0, 0, 0, 8, 0, 0, 0, 4, 0xFF, 0xFF, 0, 0, 0, 0, 0};
  CQuorAudioPresetSet other;
  // Besides failing with that message, the load must leave the set with no presets.
  EXPECT_FALSE(other.LoadBinaryFormat2File(bpam.data(), static_cast<unsigned int>(bpam.size()), 1));
  EXPECT_EQ(other.m_strError, "File is corrupted");
  EXPECT_EQ(other.GetPresetCount(), 0);
}

// A missing file yields an empty vector, so the assertions below fail instead of reading nothing
// silently.
std::vector<unsigned char> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files written by an earlier build must keep reading the same.
TEST(PresetReaders, CheckedInFilesStillRead) {
  // The macro names the test data directory holding the checked-in seed files.
  const std::filesystem::path seeds = std::filesystem::path(KELTO_PRESETS_TESTDATA_DIR) / "seeds";
  const std::vector<unsigned char> bpam = readFile(seeds / "seed.bpam");
  CQuorAudioPresetSet set;
  ASSERT_TRUE(set.LoadBinaryFormat2File(bpam.data(), static_cast<unsigned int>(bpam.size()), 1)) << set.m_strError;
  EXPECT_EQ(set.m_strName, "Seed");
  EXPECT_EQ(set.m_nVersionMajor, 5);
  EXPECT_EQ(set.m_OutputModeNames, (std::vector<std::string>{"Headphones", "Speakers"}));
  ASSERT_EQ(set.GetPresetCount(), 6);
  EXPECT_EQ(set.GetDefaultTags(1, 1), 0x8000u);
  double value = 0.0;
  ASSERT_TRUE(set.FindPreset(1, 1, 0)->GetParameterByQAIndex(2408, value));
  EXPECT_EQ(value, 58.0);
  std::vector<unsigned char> again;
  // Writing the loaded set back must reproduce the file byte for byte, so any change to a writer's
  // layout shows up here.
  ASSERT_TRUE(set.GetBinaryFormatted2(again));
  EXPECT_EQ(again, bpam);

  const std::vector<unsigned char> dat = readFile(seeds / "seed.dat");
  CQuorAudioPresetSet flat;
  ASSERT_TRUE(flat.LoadDatFile(dat.data(), static_cast<unsigned int>(dat.size()), nullptr, 1)) << flat.m_strError;
  ASSERT_EQ(flat.GetPresetCount(), 2);
  EXPECT_EQ(flat.GetPreset(1)->m_ParamIds, (std::vector<unsigned int>{2040, 2408}));
  EXPECT_EQ(flat.GetPreset(1)->m_Chunks, (std::vector<std::vector<unsigned char>>{{0x10, 0x20, 0x30, 0x40}}));
  ASSERT_TRUE(flat.GetDatFormatted(again));
  EXPECT_EQ(again, dat);
}

// Inputs the fuzzers found interesting, kept as a regression corpus.
TEST(PresetReaders, FuzzCorpusReplays) {
  const std::filesystem::path root = std::filesystem::path(KELTO_PRESETS_TESTDATA_DIR) / "corpus";
  std::size_t replayed = 0;
  for (const char* reader : {"rtmx", "bpam"}) {
    const std::filesystem::path folder = root / reader;
    // A missing corpus folder is skipped, but the final check requires at least one replayed input
    // in total.
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::vector<unsigned char> bytes = readFile(entry.path());
      // Both readers see every input: each format's corpus is hostile input to the other.
      EXPECT_EQ(checkDatReader(bytes.data(), bytes.size()), "") << entry.path();
      EXPECT_EQ(checkBpamReader(bytes.data(), bytes.size()), "") << entry.path();
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u) << "no corpus under " << root;
}

}  // namespace
