// The equaliser band ids of the parameter dispatch of CMyFX.
#pragma once

// One id per band and band field above `base`: d = id - base, band d / 10 (0..9),
// slot d mod 10 (0 type, 1 frequency, 2 gain, 3 Q, 4 active). True when the id
// is one of them; band and slot are written through the pointers that are not
// null.
bool IsEQParameter(unsigned int id, int base, int* band, int* slot);
