/*
 * Keeps one preset's parameters as two parallel lists, ids and values, and its chunks as parallel
 * ids and byte vectors, so a position in one list names the same entry in its partner. Every add,
 * delete and replace here updates both lists of a pair together. Every lookup by id is a linear
 * scan that stops at the first match. Parameter names come from the catalogue lookup in the
 * helpers; chunk names come from the position alone.
 */
#include "preset.h"

#include <cstddef>
#include <map>

#include "preset_helpers.h"

namespace {

// False for any negative position, so callers can pass the interface's int positions straight
// through; a position equal to count is already outside.
bool inRange(int position, std::size_t count) {
  return position >= 0 && static_cast<std::size_t>(position) < count;
}

// Linear scan giving the index of the first entry equal to id, or -1. The id is cast to unsigned
// first, so the int overloads search for the same bit pattern: an id of -1 looks for the largest
// unsigned value.
template <typename T>
int firstPosition(const std::vector<unsigned int>& ids, T id) {
  const auto wanted = static_cast<unsigned int>(id);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == wanted) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void CQuorAudioPreset::Clear() {
  m_ParamIds.clear();
  m_ParamValues.clear();
  m_ChunkIds.clear();
  m_Chunks.clear();
  m_strName.clear();
  m_strSpare.clear();
  m_strSourcePath.clear();
}

void CQuorAudioPreset::AddParameter(unsigned int id, double value) {
  const int at = firstPosition(m_ParamIds, id);
  // Only the first occurrence is updated; a later duplicate left by a merge keeps its old value.
  if (at >= 0) {
    m_ParamValues[static_cast<std::size_t>(at)] = value;
    return;
  }
  m_ParamIds.push_back(id);
  m_ParamValues.push_back(value);
}

int CQuorAudioPreset::FindParameterWithQAIndex(int id) const { return firstPosition(m_ParamIds, id); }

bool CQuorAudioPreset::GetParameterByQAIndex(unsigned int id, double& value, int* position) const {
  const int at = firstPosition(m_ParamIds, id);
  if (at < 0) return false;
  value = m_ParamValues[static_cast<std::size_t>(at)];
  if (position) *position = at;
  return true;
}

bool CQuorAudioPreset::DeleteParameter(int position) {
  if (!inRange(position, m_ParamIds.size())) return false;
  m_ParamIds.erase(m_ParamIds.begin() + position);
  m_ParamValues.erase(m_ParamValues.begin() + position);
  return true;
}

bool CQuorAudioPreset::DeleteParameterByQAIndex(unsigned int id) {
  bool removed = false;
  // Walks backwards so erasing at i shifts only entries already visited; every occurrence of the
  // id is removed, not just the first.
  for (std::size_t i = m_ParamIds.size(); i-- > 0;) {
    if (m_ParamIds[i] == id) {
      m_ParamIds.erase(m_ParamIds.begin() + static_cast<std::ptrdiff_t>(i));
      m_ParamValues.erase(m_ParamValues.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
  }
  return removed;
}

void CQuorAudioPreset::SortParameters() {
  // Keep the value lookups saw before sorting: the first occurrence of an id.
  std::map<unsigned int, double> byId;
  // emplace leaves an existing key alone, so ids [7, 3, 7] with values [1, 2, 9] become ids [3, 7]
  // with values [2, 1].
  for (std::size_t i = 0; i < m_ParamIds.size(); ++i) byId.emplace(m_ParamIds[i], m_ParamValues[i]);
  m_ParamIds.clear();
  m_ParamValues.clear();
  m_ParamIds.reserve(byId.size());
  m_ParamValues.reserve(byId.size());
  for (const auto& [id, value] : byId) {
    m_ParamIds.push_back(id);
    m_ParamValues.push_back(value);
  }
}

bool CQuorAudioPreset::GetParameter(int position, unsigned int& id, std::string* name, double& value) const {
  if (!inRange(position, m_ParamIds.size())) return false;
  const auto at = static_cast<std::size_t>(position);
  id = m_ParamIds[at];
  value = m_ParamValues[at];
  // Passing true makes an id whose display name comes out empty still get a readable placeholder.
  if (name) *name = GetParameterName(id, true);
  return true;
}

void CQuorAudioPreset::AddChunk(unsigned int id, const std::vector<unsigned char>& data) {
  const int at = firstPosition(m_ChunkIds, id);
  if (at >= 0) {
    m_Chunks[static_cast<std::size_t>(at)] = data;
    return;
  }
  m_ChunkIds.push_back(id);
  m_Chunks.push_back(data);
}

int CQuorAudioPreset::FindChunkWithQAIndex(int id) const { return firstPosition(m_ChunkIds, id); }

int CQuorAudioPreset::GetChunkCount() const { return static_cast<int>(m_Chunks.size()); }

bool CQuorAudioPreset::GetChunk(int position, std::string* name, std::vector<unsigned char>& data) const {
  if (!inRange(position, m_Chunks.size())) return false;
  data = m_Chunks[static_cast<std::size_t>(position)];
  if (name) {
    // The name depends only on the position, not on the chunk's id.
    if (position == 0) {
      *name = "SEQ";
    } else {
      StringUtils::Format(*name, "<Chunk %d>", position);
    }
  }
  return true;
}

int CQuorAudioPreset::GetChunkSize(int position) const {
  if (!inRange(position, m_Chunks.size())) return 0;
  return static_cast<int>(m_Chunks[static_cast<std::size_t>(position)].size());
}

bool CQuorAudioPreset::DeleteChunk(int position) {
  if (!inRange(position, m_Chunks.size())) return false;
  m_ChunkIds.erase(m_ChunkIds.begin() + position);
  m_Chunks.erase(m_Chunks.begin() + position);
  return true;
}

bool CQuorAudioPreset::IsEmpty() const { return m_ParamIds.empty() && m_ChunkIds.empty(); }

void CQuorAudioPreset::MergeFromPreset(const CQuorAudioPreset* source, signed char overwrite) {
  if (source == nullptr || source == this) return;
  // A higher source priority overwrites even when the caller passes zero; equal priority does not.
  const bool overwrites = overwrite != 0 || source->m_nPriority > m_nPriority;
  for (std::size_t i = 0; i < source->m_ParamIds.size(); ++i) {
    const unsigned int id = source->m_ParamIds[i];
    const double value = source->m_ParamValues[i];
    const int at = firstPosition(m_ParamIds, id);
    if (at >= 0 && overwrites) {
      m_ParamValues[static_cast<std::size_t>(at)] = value;
    } else {
      m_ParamIds.push_back(id);
      m_ParamValues.push_back(value);
    }
  }
}

bool operator==(const CQuorAudioPreset& a, const CQuorAudioPreset& b) {
  if (a.m_ParamIds != b.m_ParamIds) return false;
  // The ids already matched, but the values list may differ in length, so this check keeps the
  // loop inside b's values.
  if (a.m_ParamValues.size() != b.m_ParamValues.size()) return false;
  for (std::size_t i = 0; i < a.m_ParamValues.size(); ++i) {
    // Numeric equality on purpose: -0.0 matches 0.0 and NaN matches nothing.
    if (!(a.m_ParamValues[i] == b.m_ParamValues[i])) return false;
  }
  return a.m_ChunkIds == b.m_ChunkIds && a.m_Chunks == b.m_Chunks;
}

bool operator!=(const CQuorAudioPreset& a, const CQuorAudioPreset& b) { return !(a == b); }
