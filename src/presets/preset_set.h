// The content of one or more preset files: product fields, set name,
// output-mode names and an ordered list of presets that the set owns.
//
// Every lookup walks the list from position 0 and the first match wins; the set
// imposes no uniqueness of (output mode, sound mode, tag mask). Modes and masks
// are compared exactly: -1 (the active mode) is resolved by the caller, and -3
// (all modes) is understood only by GetOutputModes and GetSoundModes.
//
// The two registered file formats are read and written here: "RTMX" (a flat
// list of parameter records by mode pair) and "BPAM" (binary format 2, with
// product fields, names, tags and flags). Both readers treat their input as
// untrusted: every read is bounds-checked, and a failing read leaves its message
// in m_strError while what it stored before the failure stays in the set.
//
// Thread contract: no internal locking; the owner (one shell instance) serialises
// all calls. Allocates and does file I/O, so never used from an audio thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "preset.h"

struct CPresetParameterInfo;

constexpr int PRESET_MODE_ACTIVE = -1;
constexpr int PRESET_MODE_ALL = -3;

// Messages a failing reader leaves in m_strError.
inline constexpr const char* kPresetErrorCorrupted = "File is corrupted";
inline constexpr const char* kPresetErrorNoPreset = "No preset has been found";

class CQuorAudioPresetSet {
 public:
  CQuorAudioPresetSet() = default;
  // An empty set to which the other is then assigned.
  CQuorAudioPresetSet(const CQuorAudioPresetSet& other);
  // Copies the name, product fields, output-mode names and error text, and
  // appends deep copies of the other's presets behind the ones held here. The
  // registration tag is not copied.
  CQuorAudioPresetSet& operator=(const CQuorAudioPresetSet& other);
  virtual ~CQuorAudioPresetSet() = default;

  // Zeroes the product type, header byte, version and header word.
  void Init();
  // Deletes every preset, zeroes the product fields and empties the names and
  // the error text. The registration tag stays.
  void Clear();
  // True when no preset holds a parameter or a chunk.
  bool IsEmpty() const;
  void SetProductVersion(unsigned char major, unsigned char minor, unsigned char subminor);
  void GetProductVersion(unsigned char& major, unsigned char& minor, unsigned char& subminor) const;

  // Presets by position. AddPreset stores a deep copy and answers its position
  // (-1 for a null preset).
  int AddPreset(const CQuorAudioPreset* preset);
  bool DeletePreset(int position);
  int GetPresetCount() const;
  CQuorAudioPreset* GetPreset(int position) const;
  // Position of this very object (by identity), -1 when not listed.
  int FindPresetIndex(const CQuorAudioPreset* preset) const;

  // Presets by coordinates.
  CQuorAudioPreset* FindPreset(int outputMode, int soundMode, unsigned int tags) const;
  // The first preset of the pair whatever its mask; when there is none, a new
  // base preset of the pair named from the path is appended. Never null.
  CQuorAudioPreset* GetPreset(int outputMode, int soundMode, const char* path);
  CQuorAudioPreset* GetPreset(const char* name, bool create);
  // Stores at most capacity presets of the pair whose mask shares a bit with
  // tags, in list order, and sets count to the number stored.
  void FindPresetWithTags(int outputMode, int soundMode, unsigned int tags, CQuorAudioPreset** presets,
                          unsigned int& count, unsigned int capacity) const;
  // Merges, in list order and without overwrite, every sub-preset of the pair
  // whose mask lies wholly inside tags into target.
  void GetTagsPreset(int outputMode, int soundMode, unsigned int tags, CQuorAudioPreset* target) const;
  // OR of the masks of the pair's default presets.
  unsigned int GetDefaultTags(int outputMode, int soundMode) const;

  // Modes.
  void GetOutputModes(int outputMode, std::set<int>& modes) const;
  void GetSoundModes(int outputMode, int soundMode, std::set<int>& modes) const;
  void GetSoundModesPerOutputMode(std::map<int, std::set<int>>& modes) const;

  // Deep copies of the other set's presets: at the end for a negative position,
  // otherwise each inserted at that same position (so they stand there in
  // reverse order). A position past the end is clamped to the count, so it
  // behaves as the position just behind the last preset.
  void AppendPresetSet(const CQuorAudioPresetSet& other, int position);

  // Clipboard: not available on this platform.
  static bool IsClipboardAvailable(unsigned int kind);
  static unsigned int GetCurrentClipboardID();
  static unsigned int GetClipboardID(unsigned int kind);

  // Default-presets key path of a stream type of the older numbering, or null.
  static const char* GetRegistryPathByApoType(int streamType);

  // "RTMX" files. Each record joins the first preset of its (output mode, sound
  // mode) pair or a new one named from the name source (a path or a label, may
  // be null). A refused header leaves the set untouched; clearing happens only
  // once the header is accepted. Fails with "No preset has been found" when the
  // whole set holds nothing afterwards.
  bool LoadDatFile(const unsigned char* data, unsigned int size, const char* name, signed char clear);
  unsigned int CalcDatFileSize() const;
  // False, writing nothing, when a preset exceeds the format (ids or chunk
  // positions above 65535, chunks of more than 65535 bytes); nothing is
  // truncated. Empty chunks are left out.
  bool GetDatFormatted(std::vector<unsigned char>& out) const;
  bool SaveDatFile(const char* path) const;

  // "BPAM" files (binary format 2). Clears first when asked, then appends the
  // file's output-mode names and presets. A record longer than the rest of the
  // buffer, or any field cut by its end, fails with "File is corrupted";
  // records and presets completed before it stay.
  bool LoadBinaryFormat2File(const unsigned char* data, unsigned int size, signed char clear);
  unsigned int CalcBinaryFile2Size() const;
  // False, writing nothing, when the set exceeds the format's fields: texts over
  // 255 bytes, more than 255 output-mode names (or names without ids), more
  // than 65535 presets or entries in a preset, ids, chunks or a preset entry
  // over 65535 bytes, or an empty chunk (counted by the format but never written).
  bool GetBinaryFormatted2(std::vector<unsigned char>& out) const;
  bool SaveBinaryFile2(const char* path) const;

  // ---- Loading front end (preset_loading.cpp) ----------------------------
  // Recognises the bytes as RTMX, codec-driver INF, Polentra INI or BPAM, in
  // that order, replacing the set's content; the name source names the presets
  // an RTMX file creates. On success every preset's parameters are sorted by
  // id. All four failing leaves "File is corrupted". Text formats stop at a
  // zero byte and never read past size.
  bool LoadFileFromBinary(const unsigned char* data, unsigned int size, const char* name);
  // Reads a regular file whole; a file that cannot be read leaves
  // "Failed to open file: " and the path.
  bool LoadFile(const char* path);
  // Into a new set, appended to sets on success (the caller owns it).
  static bool LoadFile(const char* path, std::vector<CQuorAudioPresetSet*>& sets);
  static bool LoadData(const char* name, const unsigned char* data, unsigned int size,
                       std::vector<CQuorAudioPresetSet*>& sets);
  // A new set (the caller owns it) tagged with tag, or null when the bytes load
  // no preset.
  static CQuorAudioPresetSet* GetQuorAudioPresetSet(const std::vector<unsigned char>& bytes, const std::string& tag);
  // Registry blocks of the older layout are not read: always false.
  static bool ParseRegistryData(const unsigned char* data, unsigned int size, std::vector<CQuorAudioPresetSet*>& sets);

  // ---- Registry storage (preset_loading.cpp) -----------------------------
  // Reach the store and the shell through the services the shell library
  // installs (preset_shell_services.h); without them they answer false.
  // The registered default presets of an older stream type (0..13).
  bool LoadRegisteredPreset(int apoType);
  // Every value "DefaultPreset<tag>" of root\path, in listed order; the result
  // is that of the last value parsed. The prefix argument is not used.
  bool LoadFromRegistry(const char* root, const char* path, const char* prefix);
  bool LoadRegisteredPresetByTag(int apoType, const char* tag);
  bool LoadFromRegistryByTag(const char* root, const char* path, const char* tag);
  // Registers the set, as a BPAM file, as the default preset of the stream type.
  bool SaveRegisteredPreset(int apoType);
  // Appends the tag of every registered default preset of the stream type.
  static bool GetPresetTags(int apoType, std::vector<std::string>& tags);

  // ---- Codec-driver texts (inf_ini_files.cpp) ----------------------------
  // Both empty the set first, treat the bytes as text ending at a zero byte or
  // at size, and never read past size.
  // RTMX blocks written as hexadecimal bytes on "HKR,EffectSettings,RTKELTO20,1,"
  // lines; presets named "DvnInf:<section>". True when the last block loaded.
  bool LoadInfFile(const char* text, unsigned int size);
  // One value per "HKLM,SOFTWARE\Polentra\QUOR\<name>,<id>,0x<x>,<8 bytes>" line;
  // true when at least one line was used.
  bool LoadPolentraIniFile(const char* text, unsigned int size);

  // ---- Text exports (preset_text_export.cpp) -----------------------------
  // One row per preset, one column per parameter id, then one zero byte.
  // Untagged presets are always included, tagged ones when they share a bit
  // with a non-zero filter.
  bool GetCSVFormatted(std::vector<unsigned char>& out, unsigned int filter) const;
  bool SaveCSV(const char* path, unsigned int filter) const;

  // ---- Rule checks (preset_rules.cpp) ------------------------------------
  // Each appends one line per violation to report (see preset_validation.h for
  // the scope texts) and answers true when it appended nothing, except where
  // noted. The checks marked "sorts" sort the parameters of the presets they
  // compare; nothing else changes the set.
  bool Test_ProductType(std::string& report, int productType);
  // -1 skips a part.
  bool Test_ProductVersion(std::string& report, int major, int minor, int subminor);
  bool Test_PresetsGeneralInfo(std::string& report, const char* scope, int productType, int versionMajor,
                               bool checkOutputModes, bool variant, bool checkDefaults);
  bool Test_Existense(std::string& report, const char* scope);
  bool Test_Name(std::string& report, const char* scope, const char* name);
  bool Test_Default(std::string& report, const char* scope, bool mustBeDefault);
  // Always true.
  bool Test_DefaultSingle(std::string& report, const char* scope);
  bool Test_ParameterCount(std::string& report, const char* scope, int count);
  // Always true. With checkExistence set, a checkValue of 1 requires the
  // parameter to be present and any other checkValue requires it to be absent.
  bool Test_Parameter(std::string& report, const char* scope, int checkExistence, int checkValue, int id,
                      double value, int scale);
  // Always true.
  bool Test_Parameter(std::string& report, const char* scope, const CPresetParameterInfo* infos, int count);
  // Sorts.
  bool Test_Parameters(std::string& report, const char* scope, bool withValues, bool listedOnly);
  bool Test_Parameters_Exact(std::string& report, const char* scope);
  bool Test_Parameters_Exact2(std::string& report, const char* scope, int count);
  bool Test_SubTypeParametersWithBase(std::string& report, const char* scope, double offset);
  bool Test_SubTypeLevelerNormalParameter(std::string& report, const char* scope, double minimum);
  bool Test_LevelerOff_SubType(std::string& report, const char* scope);
  bool Test_Compare_Default_SubType_Parameters_With_Base(std::string& report, const char* scope);
  bool Test_DefaultSubType_ParamCompare(std::string& report, const char* scope, double value, bool useBase,
                                        bool onlyWhereNoDefault);

  // ---- Edition rule sets (preset_rule_sets.cpp) --------------------------
  // Each answers a new report text, empty when the set passes.
  std::string TestRumelka();
  std::string TestVomb3();
  std::string Ivra_Vomb3_CommmonRules(int outputModes, int soundModes, int subTypes);
  std::string TestIvra(unsigned int variant);
  std::string TestIvraSoundModeNames(int soundModes, bool alternative);
  std::string TestVomb4_Render();
  std::string TestVomb5_Render();
  std::string TestDiscreteEQ();
  std::string TestVombQVP_Capture();
  std::string TestVombQVP_Capture2();
  std::string TestVombQVP_Render();

  std::string m_strName;
  unsigned int m_nProductType = 0;
  unsigned char m_nHeaderByte = 0;
  unsigned char m_nVersionMajor = 0;
  unsigned char m_nVersionMinor = 0;
  unsigned char m_nVersionSubminor = 0;
  unsigned short m_nHeaderWord = 0;
  std::vector<std::string> m_OutputModeNames;
  std::vector<unsigned char> m_OutputModeIds;
  std::string m_strTag;
  std::vector<std::unique_ptr<CQuorAudioPreset>> m_Presets;
  std::string m_strError;

  static unsigned int m_nParametersClipboardID;
  static unsigned int m_nPresetClipboardID;
  static unsigned int m_nOutputModeClipboardID;

 private:
  // Appends a new base preset of the pair, named from the path, without looking
  // for an existing one.
  CQuorAudioPreset* AppendPairPreset(int outputMode, int soundMode, const char* path);
};

// Compares the preset lists position by position with preset equality; sets of
// different lengths differ. Names, product fields and output-mode names are not
// compared.
bool operator==(const CQuorAudioPresetSet& a, const CQuorAudioPresetSet& b);
bool operator!=(const CQuorAudioPresetSet& a, const CQuorAudioPresetSet& b);

// Writes text as a counted string (one length byte, then the bytes) and advances
// cursor; false, writing nothing, when it does not fit before end or the text is
// longer than 255 bytes.
bool WriteSerial(unsigned char*& cursor, const unsigned char* end, const std::string& text);
