// One preset: parameter values and binary chunks by id, placed by output mode,
// sound mode and tag mask.
//
// Terms: tag mask 0 makes a base preset; any other mask makes a sub-preset,
// which applies while all its bits are among a pair's current tags; a default
// preset has flags bit 0 set.
//
// Ids may repeat in the parameter list (a merge without overwrite appends a
// second entry, files hold what they hold); every lookup by id sees the first
// occurrence. Positions are part of the interface: writers and rule checks walk
// the lists in order, so nothing here reorders them except SortParameters.
//
// Thread contract: no internal locking; callers serialise all access to one
// preset. Allocates, so never used from an audio thread.
#pragma once

#include <string>
#include <vector>

class CQuorAudioPreset {
 public:
  CQuorAudioPreset() = default;
  CQuorAudioPreset(const CQuorAudioPreset& other) = default;
  CQuorAudioPreset& operator=(const CQuorAudioPreset& other) = default;
  virtual ~CQuorAudioPreset() = default;

  // Empties the four lists and the name, spare and source-path texts. The second
  // string, modes, flags, tags and priority stay.
  void Clear();

  // Parameters. AddParameter replaces the value of the first occurrence of the id
  // or appends a new pair.
  void AddParameter(unsigned int id, double value);
  int FindParameterWithQAIndex(int id) const;
  bool GetParameterByQAIndex(unsigned int id, double& value, int* position = nullptr) const;
  bool DeleteParameter(int position);
  bool DeleteParameterByQAIndex(unsigned int id);
  // Orders the pairs by ascending id. An id that stands more than once keeps only
  // the value lookups saw (its first occurrence), and the lists shrink to match.
  void SortParameters();
  // The pair at a position, with its display name when name is not null.
  bool GetParameter(int position, unsigned int& id, std::string* name, double& value) const;

  // Chunks. AddChunk replaces the bytes of the first occurrence of the id or
  // appends a new chunk; the bytes are always copied.
  void AddChunk(unsigned int id, const std::vector<unsigned char>& data);
  int FindChunkWithQAIndex(int id) const;
  int GetChunkCount() const;
  // Copies the chunk at a position; the name is "SEQ" for position 0, else
  // "<Chunk n>". A position outside the list writes nothing.
  bool GetChunk(int position, std::string* name, std::vector<unsigned char>& data) const;
  int GetChunkSize(int position) const;
  bool DeleteChunk(int position);

  bool IsEmpty() const;

  // Merges the source's parameters into this preset. A held id takes the
  // source's value when overwrite is non-zero or the source's priority is
  // higher; otherwise the source's pair is appended behind it, where lookups do
  // not see it. New ids are appended. Merging a preset into itself does nothing.
  void MergeFromPreset(const CQuorAudioPreset* source, signed char overwrite);

  // Moves the preset into or out of a live shell instance (a KELTOFX handle;
  // null opens a temporary instance of stream type 0) through the services the
  // shell library installs (preset_shell_services.h).
  // Write: all values in one array call, then every non-empty chunk; true when
  // something was sent (the shell's answers are not looked at).
  bool WriteQuorAudio(void* shell);
  // Read: replaces the values and chunks (name, modes, flags and tags stay) with
  // every audio and voice catalogue id the instance answers and its chunk 0
  // when that fits 2048 bytes; true when something was read.
  bool ReadQuorAudio(void* shell);

  // The preset as C code: its ids and values plus a function that pushes them
  // into a shell instance; empty when the preset holds no values.
  std::string GetCode() const;

  std::string m_strName;
  std::string m_strSpare;
  std::string m_strSourcePath;
  std::string m_strSecond;
  int m_nOutputMode = -1;
  int m_nSoundMode = -1;
  unsigned short m_nFlags = 0;  // bit 0: default preset of its pair
  unsigned int m_nTags = 0;     // 0: base preset
  unsigned char m_nPriority = 0;
  std::vector<unsigned int> m_ParamIds;
  std::vector<double> m_ParamValues;
  std::vector<unsigned int> m_ChunkIds;
  std::vector<std::vector<unsigned char>> m_Chunks;
};

// Content equality: the parameter and chunk lists position by position. Names,
// modes, flags, tags and priority are not compared; values compare numerically,
// so 0.0 equals -0.0 and a NaN equals nothing.
bool operator==(const CQuorAudioPreset& a, const CQuorAudioPreset& b);
bool operator!=(const CQuorAudioPreset& a, const CQuorAudioPreset& b);
