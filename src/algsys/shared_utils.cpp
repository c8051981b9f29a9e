/*
 * Small helpers that build a heap-allocated upper-case UUID string, which the caller frees, and
 * convert between linear gain and decibels.
 */
#include <uuid/uuid.h>

#include <cmath>
#include <cstdlib>

#include "algsys.h"

char* uuid() {
  uuid_t id;
  uuid_generate(id);
  char* text = static_cast<char*>(std::malloc(37));
  if (!text) return nullptr;
  uuid_unparse_upper(id, text);
  return text;
}

double GainToDb(double gain) {
  if (!(gain >= 6.31e-8)) return -144.0;  // also NaN
  return 20.0 * std::log10(gain);
}

double DbToGain(double dB) { return std::pow(10.0, 0.05 * dB); }
