// One preset kept under one key of the emulated registry: parameter values
// "Param<id>" (doubles), binary chunks "Chunk<id>", and any other named values
// its owner keeps there. A read the key cannot answer falls back to a preset
// of the preset model (m_pDefaultPreset), so a key needs to hold only what
// differs from that preset.
//
// Every read into a caller's buffer is bounded by the capacity the caller
// gives; a value that does not fit makes the read answer false and leaves the
// buffer and the size arguments as they were.
//
// Thread contract: no lock of its own; one owner thread at a time (the store
// below serialises its own calls). The default preset must outlive the reads
// or be reset by the owner.
#pragma once

#include "preset.h"

class CQuorAudioRegistryPreset {
 public:
  CQuorAudioRegistryPreset() = default;
  virtual ~CQuorAudioRegistryPreset();
  CQuorAudioRegistryPreset(const CQuorAudioRegistryPreset&) = delete;
  CQuorAudioRegistryPreset& operator=(const CQuorAudioRegistryPreset&) = delete;

  // Opens root\path (root\ when path is null), creating the key when missing.
  // On an object that already has a key open it closes that key (as Clear
  // does) and answers false; call again to open the new one. create and flags
  // are accepted for the callers' sake; the key is always created.
  bool SetRegistryKey(const char* root, const char* path, signed char create, unsigned int flags);
  void Clear();

  bool DeleteAllParameters();  // the key stays open, without values
  bool DeleteParameter(unsigned int id);

  bool SetParameter(unsigned int id, double value);
  bool GetParameter(unsigned int id, double* value);
  bool SetChunk(unsigned int id, const void* data, unsigned long size);
  // *size: capacity on entry, the chunk's length on success.
  bool GetChunk(unsigned int id, void* buffer, unsigned long* size);

  bool WriteReg(const char* name, double value);
  bool WriteReg(const char* name, unsigned int value);
  bool WriteReg(const char* name, const void* data, unsigned int size);
  bool WriteReg(const char* name, const char* text);
  bool ReadReg(const char* name, double& value);
  bool ReadReg(const char* name, unsigned int& value);
  // size: capacity on entry, the length on success.
  bool ReadReg(const char* name, void* buffer, unsigned int& size);
  // capacity: bytes of text, terminator included.
  bool ReadReg(const char* name, char* text, unsigned int capacity);

  // Name and data size of the value at a position of the key (in the store's
  // listing order). *nameLength: on entry the most characters name can hold
  // besides its terminator (name holds *nameLength + 1 bytes); on success the
  // name's length. data and type are not used.
  bool ReadRegEnum(unsigned int index, char* name, unsigned int* nameLength, void* data, unsigned int& dataSize,
                   unsigned int* type);

  const char* GetKeyText() const { return m_hKey; }

  char* m_hKey = nullptr;                             // root\path, owned
  const CQuorAudioPreset* m_pDefaultPreset = nullptr;  // not owned
  void* m_hKeyObject = nullptr;                       // the store's key object, one reference
};
