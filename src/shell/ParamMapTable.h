// The fixed row table behind every parameter catalogue. Internal to the shell
// library: only CParamMap reads it.
//
// Thread contract: constant data, readable from any thread.
#pragma once

#include <cstddef>

struct CParamTableRow {
  int source;          // 0 audio, 1 voice, 2 speech
  unsigned int id;     // parameter id
  const char* name;    // static text
};

// All rows of all sources in the order a catalogue adds them
// (ParamMapTable.cpp, generated from catalogue/parameters.csv).
extern const CParamTableRow g_ParamMapTable[];
extern const std::size_t g_ParamMapTableSize;
