// Double-precision section records that the shared design routines of CFiltersSt
// write into. Every record starts with b0, b1, b2, a1, a2 of
//   H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2)
// and carries a field `w`, the designed angular frequency in radians per sample.
// Owners that keep further per-section fields derive from these records.
#pragma once

// One section, nothing else (the design service's own record).
struct FiltersStDoubleBiQuadCoefs {
  double b0;
  double b1;
  double b2;
  double a1;
  double a2;
};
static_assert(sizeof(FiltersStDoubleBiQuadCoefs) == 5 * sizeof(double));

// Section record of the 3D widening module: the angular frequency follows the
// coefficients directly.
struct GeneralBIQUAD {
  double b0;
  double b1;
  double b2;
  double a1;
  double a2;
  double w;
};
static_assert(sizeof(GeneralBIQUAD) == 6 * sizeof(double));

// Section record of the harmonic exciter (its nested BIQUAD type): two doubles
// of the owner's design bookkeeping sit between the coefficients and `w`.
struct ExciterBIQUAD {
  double b0;
  double b1;
  double b2;
  double a1;
  double a2;
  double aux[2];
  double w;
};
static_assert(sizeof(ExciterBIQUAD) == 8 * sizeof(double));
