// Runtime values shared by the processes of one connection name N: a block
// of shared memory "<N>_Mem_Runtime_Data" (1053 bytes) holding integers of 1
// or 4 bytes and texts of 255 bytes, addressed by id (1..24; 19 and 20 have
// no row). Ids 1 and 2 hold the block's total size and layout version, which
// the process that creates the block as its writer stores.
//
// Rows (id: size): 1:4 2:4 3:4 4..11:1 12:4 13..16:255 (text) 17:1 18:1 21:1
// 22:4 23:1 24:1, laid out in that order. Integers are little-endian, cut to
// the row's size (300 in a 1-byte row reads back as 44). A text is stored as
// up to 255 bytes, zero-padded, and read only into a buffer that holds it
// with a terminator.
//
// Thread contract: no lock; values are plain byte copies, so a reader may see
// a value another process is writing half-written. One owner thread per
// object. The block is never removed.
#pragma once

#include <map>

#include "SharedMemoryFX.h"

class CAPORuntimeData {
 public:
  static constexpr unsigned kTextSize = 255;

  CAPORuntimeData();
  virtual ~CAPORuntimeData();
  CAPORuntimeData(const CAPORuntimeData&) = delete;
  CAPORuntimeData& operator=(const CAPORuntimeData&) = delete;

  virtual bool Initialize(const char* name, signed char writer);
  virtual bool Uninitialize();
  virtual bool IsConnected();
  // *changed (may be null): whether the stored bytes differ from the new ones.
  virtual bool SetRuntimeData_Value(unsigned int id, int value, bool* changed);
  virtual bool GetRuntimeData_Value(unsigned int id, int* value);
  virtual bool SetRuntimeData_Text(unsigned int id, const char* text, bool* changed);
  // size: bytes of text; the stored text with its terminator must fit.
  virtual bool GetRuntimeData_Text(unsigned int id, char* text, unsigned int size);

  unsigned int GetOffsetFromParameter(int id) const;  // 0xFFFFFFFF for an id without a row
  unsigned int GetTotalSize() const;                   // 1053
  int GetParameterIndex(int id) const;                 // -1 for an id without a row

 private:
  struct Row {
    int minimumVersion;
    int id;
    int size;
    int offset;
    int isText;
  };
  // The row of id when every check passes for the kind asked, else null.
  const Row* checkedRow(unsigned int id, bool text);
  unsigned char* block() const { return static_cast<unsigned char*>(m_sharedMemory.m_pointer); }

  static const Row s_aAPOData[22];

  CSharedMemoryFX m_sharedMemory;
  bool m_bConnected = false;
  int m_nTotalSize = 0;
  int m_nVersion = 0;
  Row m_rows[22];
  std::map<int, int> m_rowIndex;
};
