// Free helpers shared by the preset model, the preset file writers and the rule
// checks: expected mode counts per product, product texts, parameter names,
// registered set names, printf-style formatting into std::string and the two
// text holders used by the registry loaders.
//
// Thread contract: the functions keep no state except the catalogue lookup,
// which is installed once when the shell library loads (an atomic pointer) and
// only read afterwards. Safe from any control thread; they allocate, so never
// from an audio thread.
#pragma once

#include <string>

// Expected numbers a product's preset file should have, by product type and
// major version. From major 4 (and in 5) audio products gain an extra output
// mode and an extra sound mode, and move their default sound mode.
int GetTotalNoOfOutputModes(int productType, int versionMajor);
int GetTotalNoOfSoundModes(int productType, int versionMajor);
// Distinct non-zero tag masks per (output mode, sound mode) pair. The variant
// flag selects the larger count of the voice products.
int GetTotalNoOfSubTypes(int productType, int versionMajor, bool variant);
// -1 when the product has no default sound mode.
int GetDefaultSoundModeIndex(int productType, int versionMajor, bool variant);

std::string GetProductTypeText(int productType);

// The parameter catalogue lives in the shell library, which is built on top of
// this one. It installs a lookup here that consults its audio, voice and speech
// catalogues in that order and answers the first name found, or null for an id
// none of them knows. The returned text must live as long as the lookup is
// installed. Without a lookup every id is unknown.
using ParameterCatalogueLookup = const char* (*)(unsigned int id);
void SetParameterCatalogueLookup(ParameterCatalogueLookup lookup);

// The catalogue name unchanged ("QAAP_AMBISONICSV2_ACTIVE"), or "<Unknown id>".
std::string GetIndexText(unsigned int id);
// The display name: "QAAP_"/"QVAP_" dropped and underscores turned into blanks
// ("AMBISONICSV2 ACTIVE"). An unknown id gives "<Unknown id>" whatever the flag;
// a name that ends up empty gives it only when unknownText is true.
std::string GetParameterName(unsigned int id, bool unknownText);

// "<product key> - <tag>" from a default-presets key path of the store, or ""
// when the path is not one.
std::string GetPresetSetName(const std::string& registryPath, const std::string& tag);

namespace StringUtils {
// Formats into a 512-byte buffer: the output holds at most 511 characters.
void Format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace StringUtils

// Hold an 8-bit copy of a text for as long as they live; the platform's text is
// already 8-bit, so the copy is unchanged.
class CT2A {
 public:
  explicit CT2A(const char* text) : m_text(text ? text : "") {}
  explicit CT2A(const std::string& text) : m_text(text) {}
  operator char*() { return m_text.data(); }
  operator const char*() const { return m_text.c_str(); }

 private:
  std::string m_text;
};

class CT2CA {
 public:
  explicit CT2CA(const char* text) : m_text(text ? text : "") {}
  explicit CT2CA(const std::string& text) : m_text(text) {}
  operator const char*() const { return m_text.c_str(); }

 private:
  std::string m_text;
};
