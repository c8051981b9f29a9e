/*
 * Lays a fixed table of rows out in a named shared-memory block and reads or writes each row by
 * id. The constructor assigns offsets and an id index. Initialize maps the block and then either
 * stamps its size and version, as a writer creating it, or, as a reader, adopts a stamp older than
 * its own. Every getter and setter then goes through checkedRow, which hands back a row only while
 * connected and only if the row's kind, minimum version and end fit.
 */
#include "APORuntimeData.h"

#include <cstdint>
#include <cstring>
#include <string>

// {minimum version, id, size, offset (computed), is text}
const CAPORuntimeData::Row CAPORuntimeData::s_aAPOData[22] = {
    {0, 1, 4, 0, 0},    {0, 2, 4, 0, 0},    {0, 3, 4, 0, 0},    {0, 4, 1, 0, 0},    {0, 5, 1, 0, 0},
    {0, 6, 1, 0, 0},    {0, 7, 1, 0, 0},    {0, 8, 1, 0, 0},    {0, 9, 1, 0, 0},    {0, 10, 1, 0, 0},
    {0, 11, 1, 0, 0},   {0, 12, 4, 0, 0},   {0, 13, 255, 0, 1}, {0, 14, 255, 0, 1}, {0, 15, 255, 0, 1},
    {0, 16, 255, 0, 1}, {0, 17, 1, 0, 0},   {0, 18, 1, 0, 0},   {0, 21, 1, 0, 0},   {0, 22, 4, 0, 0},
    {0, 23, 1, 0, 0},   {0, 24, 1, 0, 0},
};

// Offsets are running sums of the sizes before each row: id 13 starts at 4+4+4+8+4 = 24, and the
// last row ends at 1053.
CAPORuntimeData::CAPORuntimeData() {
  int offset = 0;
  for (int i = 0; i < 22; ++i) {
    m_rows[i] = s_aAPOData[i];
    m_rows[i].offset = offset;
    offset += m_rows[i].size;
    m_rowIndex.emplace(m_rows[i].id, i);
  }
}

CAPORuntimeData::~CAPORuntimeData() {
  m_sharedMemory.Clear();
  m_bConnected = false;
}

unsigned int CAPORuntimeData::GetTotalSize() const {
  unsigned int total = 0;
  for (const Row& row : m_rows) total += static_cast<unsigned int>(row.size);
  return total;
}

// Sums sizes in table order rather than reading the stored offset; both agree, e.g. id 3 gives 8.
unsigned int CAPORuntimeData::GetOffsetFromParameter(int id) const {
  unsigned int offset = 0;
  for (const Row& row : m_rows) {
    if (row.id == id) return offset;
    offset += static_cast<unsigned int>(row.size);
  }
  return 0xFFFFFFFFu;
}

int CAPORuntimeData::GetParameterIndex(int id) const {
  const auto it = m_rowIndex.find(id);
  return it == m_rowIndex.end() ? -1 : it->second;
}

bool CAPORuntimeData::IsConnected() { return m_bConnected; }

bool CAPORuntimeData::Initialize(const char* name, signed char writer) {
  // A connected object returns true without remapping; a null name just reports the current state.
  if (name == nullptr || m_bConnected) return m_bConnected;
  const std::string blockName = std::string(name) + "_Mem_Runtime_Data";
  m_nTotalSize = static_cast<int>(GetTotalSize());
  signed char openedExisting = 0;
  if (!m_sharedMemory.Init(blockName.c_str(), static_cast<unsigned>(m_nTotalSize), &openedExisting) ||
      block() == nullptr) {
    Uninitialize();
    return false;
  }
  m_bConnected = true;

  if (writer) {
    // A writer that finds the block already present keeps the stamp its creator wrote.
    if (openedExisting) return m_bConnected;
    SetRuntimeData_Value(1, m_nTotalSize, nullptr);
    SetRuntimeData_Value(2, m_nVersion, nullptr);
  } else {
    int storedSize = 0;
    int storedVersion = 0;
    GetRuntimeData_Value(1, &storedSize);
    GetRuntimeData_Value(2, &storedVersion);
    // An older block lacks the newer rows: refuse them rather than read
    // beyond what its writer laid out.
    if (storedVersion < m_nVersion) {
      m_nTotalSize = storedSize;
      m_nVersion = storedVersion;
    }
  }
  return m_bConnected;
}

bool CAPORuntimeData::Uninitialize() {
  m_sharedMemory.Clear();
  m_bConnected = false;
  return true;
}

const CAPORuntimeData::Row* CAPORuntimeData::checkedRow(unsigned int id, bool text) {
  if (!IsConnected() || block() == nullptr) return nullptr;
  const int index = GetParameterIndex(static_cast<int>(id));
  if (index < 0) return nullptr;
  const Row& row = m_rows[index];
  if ((row.isText != 0) != text) return nullptr;
  if (m_nVersion < row.minimumVersion) return nullptr;
  const long long end = static_cast<long long>(row.offset) + row.size;
  // Example: a reader that adopted a stored size of 24 refuses id 13, which would end at 279.
  if (end > m_nTotalSize || end > static_cast<long long>(m_sharedMemory.m_size)) return nullptr;
  return &row;
}

bool CAPORuntimeData::SetRuntimeData_Value(unsigned int id, int value, bool* changed) {
  const Row* row = checkedRow(id, false);
  if (row == nullptr) return false;
  const auto raw = static_cast<std::uint32_t>(value);
  // Low byte first, and only the row's size of bytes is copied, so -1 in a 1-byte row reads back
  // as 255.
  unsigned char bytes[4] = {static_cast<unsigned char>(raw), static_cast<unsigned char>(raw >> 8),
                            static_cast<unsigned char>(raw >> 16), static_cast<unsigned char>(raw >> 24)};
  unsigned char* at = block() + row->offset;
  const auto size = static_cast<std::size_t>(row->size);
  if (changed) *changed = std::memcmp(at, bytes, size) != 0;
  std::memcpy(at, bytes, size);
  return true;
}

bool CAPORuntimeData::GetRuntimeData_Value(unsigned int id, int* value) {
  // Once connected, any later refusal leaves *value at 0.
  if (value == nullptr || !IsConnected()) return false;
  *value = 0;
  const Row* row = checkedRow(id, false);
  if (row == nullptr) return false;
  const unsigned char* at = block() + row->offset;
  std::uint32_t raw = 0;
  // Shifts the row's bytes in from the highest down, rebuilding the little-endian value: bytes 2C
  // 01 00 00 give 300.
  for (int i = row->size - 1; i >= 0; --i) raw = (raw << 8) | at[i];
  *value = static_cast<int>(raw);
  return true;
}

bool CAPORuntimeData::SetRuntimeData_Text(unsigned int id, const char* text, bool* changed) {
  if (text == nullptr) return false;
  const Row* row = checkedRow(id, true);
  if (row == nullptr) return false;
  unsigned char content[kTextSize] = {};
  // At most 255 bytes go into a zeroed buffer, so a longer text is cut with no terminator and a
  // shorter one is zero-padded.
  std::memcpy(content, text, ::strnlen(text, kTextSize));
  unsigned char* at = block() + row->offset;
  if (changed) *changed = std::memcmp(at, content, kTextSize) != 0;
  // The whole row is written, so no tail of a longer earlier text survives.
  std::memcpy(at, content, kTextSize);
  return true;
}

bool CAPORuntimeData::GetRuntimeData_Text(unsigned int id, char* text, unsigned int size) {
  if (text == nullptr) return false;
  const Row* row = checkedRow(id, true);
  // The buffer must hold a full row even for a short text.
  if (row == nullptr || size < kTextSize) return false;
  const unsigned char* at = block() + row->offset;
  const std::size_t length = ::strnlen(reinterpret_cast<const char*>(at), kTextSize);
  // A text that fills its whole row needs one byte more for the terminator.
  if (length >= size) return false;
  std::memset(text, 0, size);
  std::memcpy(text, at, length);
  return true;
}
