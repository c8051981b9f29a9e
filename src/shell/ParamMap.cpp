#include "ParamMap.h"

#include <mutex>
#include <set>

#include "ParamMapTable.h"

CParamMap s_ParameterMapQAAP(0);
CParamMap s_ParameterMapQVAP(1);
CParamMap s_ParameterMapQSAP(2);

CParamMap::CParamMap() : CParamMap(-1) {}

CParamMap::CParamMap(int source)
    : m_source(source), m_xmlCursor(m_byXML.end()), m_driverCursor(m_byDriver.end()) {}

CParamMap::~CParamMap() = default;

void CParamMap::SetParamSource(int source) { m_source = source; }

void CParamMap::BuildMaps() {
  for (std::size_t i = 0; i < g_ParamMapTableSize; ++i) {
    const CParamTableRow& row = g_ParamMapTable[i];
    if (row.source != m_source) continue;
    CParamItem& item = m_byDriver[row.id];
    item = CParamItem{-1, row.id, row.name};
    // The XML index is kept unsigned, so -1 is the last key; with every row at
    // -1 the entry ends up at the row added last.
    m_byXML[static_cast<unsigned int>(item.xmlIndex)] = &item;
  }
}

CParamItem const* CParamMap::GetFromDriver(unsigned int id) {
  if (m_byDriver.empty()) BuildMaps();
  const auto it = m_byDriver.find(id);
  return it == m_byDriver.end() ? nullptr : &it->second;
}

CParamItem const* CParamMap::GetFirstFromDriver() {
  if (m_byDriver.empty()) BuildMaps();
  m_driverCursor = m_byDriver.begin();
  return m_driverCursor == m_byDriver.end() ? nullptr : &m_driverCursor->second;
}

CParamItem const* CParamMap::GetNextFromDriver() {
  if (m_driverCursor == m_byDriver.end()) return nullptr;
  ++m_driverCursor;
  return m_driverCursor == m_byDriver.end() ? nullptr : &m_driverCursor->second;
}

void CParamMap::Clear() {
  m_byXML.clear();
  m_byDriver.clear();
  m_xmlCursor = m_byXML.end();
  m_driverCursor = m_byDriver.end();
}

CParamItem const* CParamMap::GetFromXML(unsigned int xmlIndex) {
  if (m_byXML.empty()) BuildMaps();
  const auto it = m_byXML.find(xmlIndex);
  return it == m_byXML.end() ? nullptr : it->second;
}

CParamItem const* CParamMap::GetFirstFromXML() {
  if (m_byDriver.empty()) BuildMaps();
  m_xmlCursor = m_byXML.begin();
  return m_xmlCursor == m_byXML.end() ? nullptr : m_xmlCursor->second;
}

CParamItem const* CParamMap::GetNextFromXML() {
  if (m_xmlCursor == m_byXML.end()) return nullptr;
  ++m_xmlCursor;
  return m_xmlCursor == m_byXML.end() ? nullptr : m_xmlCursor->second;
}

bool CParamMap::VerifyDuplicateXMLParameterIndexes() {
  std::set<int> seen;
  bool duplicate = false;
  for (CParamItem const* row = GetFirstFromDriver(); row; row = GetNextFromDriver()) {
    if (!seen.insert(row->xmlIndex).second) duplicate = true;
  }
  return duplicate;
}

const char* ParamMapLookupName(unsigned int id) {
  // The preset model may ask from several threads. Building is the only write
  // a lookup makes, so the three shared catalogues are built once, together,
  // and every later lookup only reads them.
  static std::once_flag built;
  std::call_once(built, [] {
    s_ParameterMapQAAP.GetFromDriver(0);
    s_ParameterMapQVAP.GetFromDriver(0);
    s_ParameterMapQSAP.GetFromDriver(0);
  });
  for (CParamMap* map : {&s_ParameterMapQAAP, &s_ParameterMapQVAP, &s_ParameterMapQSAP}) {
    if (CParamItem const* row = map->GetFromDriver(id)) return row->name;
  }
  return nullptr;
}
