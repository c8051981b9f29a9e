// The parameter catalogue: names every parameter id of one effect family (a
// "source": 0 audio QAAP_, 1 voice QVAP_/QVP_, 2 speech) and walks the family's
// ids in ascending order.
//
// A catalogue starts empty and fills itself from the built-in row table on the
// first lookup that finds it empty, so constructing one (or loading the
// library) costs nothing. Changing the source takes effect only through an empty
// catalogue: SetParamSource, then Clear, then the next lookup.
//
// Thread contract: a CParamMap holds no lock. Lookups may build and the walks
// keep their cursor inside the object, so one catalogue serves one thread (and
// one walk) at a time; a second GetFirstFromDriver restarts any walk in progress.
// The three library-lifetime catalogues below are shared by the whole process:
// read them only through ParamMapLookupName, which builds them once under a
// guard and then only reads, and never walk or Clear them. Never used from an
// audio thread (building allocates).
#pragma once

#include <map>

// One catalogue row, held by value in the catalogue.
struct CParamItem {
  int xmlIndex = -1;             // -1 in every row of the table
  unsigned int driverIndex = 0;  // the parameter id; the catalogue's key
  const char* name = nullptr;    // static text, never freed
};

class CParamMap {
 public:
  // Source -1: selects no rows.
  CParamMap();
  explicit CParamMap(int source);
  virtual ~CParamMap();

  // The cursors point into the maps, and the XML map points at rows of the
  // driver map, so a catalogue is neither copied nor moved.
  CParamMap(const CParamMap&) = delete;
  CParamMap& operator=(const CParamMap&) = delete;

  // Stores the source; a built catalogue keeps its rows until Clear.
  void SetParamSource(int source);

  // Adds (or replaces) the rows of the current source; never empties first.
  // A source outside 0..2 adds nothing.
  void BuildMaps();

  // The row of a parameter id, or NULL. Builds first when empty.
  CParamItem const* GetFromDriver(unsigned int id);
  // Walk in ascending id order: First once, then Next until NULL. Next before
  // any First answers NULL.
  CParamItem const* GetFirstFromDriver();
  CParamItem const* GetNextFromDriver();

  // Empties both maps and parks both cursors at their ends; the next lookup
  // builds again with the source then set.
  void Clear();

  // The same lookups by XML index (unsigned; -1 is the largest key).
  CParamItem const* GetFromXML(unsigned int xmlIndex);
  CParamItem const* GetFirstFromXML();
  CParamItem const* GetNextFromXML();

  // True when two rows carry the same XML index. Walks through the driver
  // cursor and leaves it at the end.
  bool VerifyDuplicateXMLParameterIndexes();

 private:
  int m_source;
  std::map<unsigned int, CParamItem> m_byDriver;
  std::map<unsigned int, CParamItem const*> m_byXML;
  std::map<unsigned int, CParamItem const*>::iterator m_xmlCursor;
  std::map<unsigned int, CParamItem>::iterator m_driverCursor;
};

// The library's own catalogues, one per source, through which the preset model
// names parameters. Constructed at load, destroyed at unload, built on first use.
extern CParamMap s_ParameterMapQAAP;  // source 0
extern CParamMap s_ParameterMapQVAP;  // source 1
extern CParamMap s_ParameterMapQSAP;  // source 2

// The name of a parameter id from the audio, then the voice, then the speech
// catalogue; NULL when none knows it. The text lives as long as the library.
// Fits SetParameterCatalogueLookup of the preset helpers; safe from any
// control thread.
const char* ParamMapLookupName(unsigned int id);
