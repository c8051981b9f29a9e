#!/usr/bin/env python3
"""Writes PinnaModelParams3DSerial.cpp: the left-ear pinna parameter grid.

The grid holds, for 180 azimuths (2 degree steps, counter-clockwise from the
front, 90 degrees = left) and 89 zeniths (1.54 + 2 z degrees from straight
up), three resonance sections {centre Hz, Q, DC gain, centre gain, high gain}
followed by two unused zeros.

Each of the twelve varying values is a smooth function of the direction's
unit vector: a low-order polynomial in (x, y, z) with fixed pseudo-random
coefficients, plus a sum of wide Gaussian bumps on the sphere whose weights
make the field pass exactly through five reference directions (ahead, left,
behind, right and above). The field lives in a warped domain and is mapped
into the value's range so that no grid value can leave it:

  centre frequency  lo * (hi / lo) ** sigmoid(t), per section
                    (502..5984, 6000..9993 and 10000..18997 Hz)
  Q                 0.09 * (5 / 0.09) ** sigmoid(t)
  gains             10 ** (10 tanh(t) / 20)   (within +/-10 dB)

The DC gain is 1 everywhere. Being a function of the direction vector, the
grid is continuous across the azimuth wrap and around the pole. The five
reference records are written exactly as tuned.

    python3 src/dsp/renderer/tables/generators/gen_pinna_model.py \
        > src/dsp/renderer/tables/PinnaModelParams3DSerial.cpp
"""

import math
import random
import sys

NUM_AZIMUTH = 180
NUM_ZENITH = 89
NUM_VALUES = 17
STEP_RAD = math.radians(2.0)
ZENITH0_RAD = 0.02686934359371662

FREQ_RANGES = [(502.0, 5984.0), (6000.0, 9993.0), (10000.0, 18997.0)]
Q_RANGE = (0.09, 5.0)
GAIN_DB = 10.0

# Reference records: (azimuth index, zenith index) -> three sections of
# {centre Hz, Q, DC gain, centre gain, high gain}, as tuned.
REFERENCE = {
    (0, 44): ["748.671", "1.91671", "1", "0.97715", "1.12275",
              "6157.53", "1.51238", "1", "0.334819", "0.620412",
              "14221.8", "2.61433", "1", "2.79218", "1.23921"],
    (45, 44): ["602.842", "0.745212", "1", "1.40803", "0.584095",
               "7703.65", "3.09802", "1", "0.330058", "0.909244",
               "11884.2", "2.86775", "1", "2.77487", "0.600721"],
    (90, 44): ["3056.57", "0.687211", "1", "0.343356", "0.3399",
               "7664.23", "3.49442", "1", "0.591739", "0.762468",
               "13437.7", "3.17349", "1", "1.26109", "0.341392"],
    (135, 44): ["3874.08", "1.91719", "1", "0.510236", "0.879749",
                "6389.46", "1.92588", "1", "0.649805", "0.556446",
                "13782.8", "3.01801", "1", "3.1441", "0.816118"],
    (0, 0): ["1660.21", "1.5212", "1", "0.911005", "0.936393",
             "6864.19", "4.66984", "1", "1.1899", "1.11515",
             "11807.3", "1.04574", "1", "0.690217", "0.384664"],
}

BUMP_WIDTH = 0.9  # radians (angular scale of the correction bumps)


def direction(a, z):
    az = a * STEP_RAD
    zen = ZENITH0_RAD + z * STEP_RAD
    return (-math.sin(zen) * math.sin(az), math.sin(zen) * math.cos(az), math.cos(zen))


def sigmoid(t):
    return 1.0 / (1.0 + math.exp(-t))


def logit(p):
    return math.log(p / (1.0 - p))


def to_value(kind, t, section):
    if kind == "f":
        lo, hi = FREQ_RANGES[section]
        return lo * (hi / lo) ** sigmoid(t)
    if kind == "q":
        lo, hi = Q_RANGE
        return lo * (hi / lo) ** sigmoid(t)
    return 10.0 ** (GAIN_DB * math.tanh(t) / 20.0)


def to_field(kind, v, section):
    if kind == "f":
        lo, hi = FREQ_RANGES[section]
        return logit(math.log(v / lo) / math.log(hi / lo))
    if kind == "q":
        lo, hi = Q_RANGE
        return logit(math.log(v / lo) / math.log(hi / lo))
    return math.atanh(20.0 * math.log10(v) / GAIN_DB)


# Value slots that vary: (index in the record, kind, section).
SLOTS = []
for j in range(3):
    SLOTS += [(5 * j, "f", j), (5 * j + 1, "q", j), (5 * j + 3, "g", j), (5 * j + 4, "g", j)]

MONOMIALS = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (2, 0, 0), (0, 2, 0), (1, 1, 0), (1, 0, 1), (0, 1, 1),
             (3, 0, 0), (0, 0, 3), (1, 1, 1), (0, 2, 1)]


def solve(m, rhs):
    """Gaussian elimination with partial pivoting."""
    n = len(rhs)
    a = [row[:] + [rhs[i]] for i, row in enumerate(m)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        for r in range(n):
            if r != c:
                f = a[r][c] / a[c][c]
                for k in range(c, n + 1):
                    a[r][k] -= f * a[c][k]
    return [a[i][n] / a[i][i] for i in range(n)]


def bump(u, v):
    cosang = max(-1.0, min(1.0, u[0] * v[0] + u[1] * v[1] + u[2] * v[2]))
    return math.exp(-(1.0 - cosang) / (BUMP_WIDTH * BUMP_WIDTH * 0.5))


class Field:
    def __init__(self, rng, kind, section, slot):
        self.coefs = [rng.uniform(-0.7, 0.7) for _ in MONOMIALS]
        self.refs = [direction(a, z) for (a, z) in sorted(REFERENCE)]
        targets = [to_field(kind, float(REFERENCE[key][slot]), section) for key in sorted(REFERENCE)]
        residual = [t - self.base(u) for t, u in zip(targets, self.refs)]
        gram = [[bump(u, v) for v in self.refs] for u in self.refs]
        self.weights = solve(gram, residual)

    def base(self, u):
        return sum(c * u[0] ** i * u[1] ** j * u[2] ** k for c, (i, j, k) in zip(self.coefs, MONOMIALS))

    def __call__(self, u):
        return self.base(u) + sum(w * bump(u, r) for w, r in zip(self.weights, self.refs))


def fmt(value):
    text = "%.6g" % value
    return text if ("." not in text and "e" not in text) else text + "f"


def main():
    rng = random.Random(7001)
    fields = [(slot, kind, section, Field(rng, kind, section, slot)) for slot, kind, section in SLOTS]
    out = sys.stdout
    out.write("// Generated by generators/gen_pinna_model.py; do not edit.\n")
    out.write("//\n")
    out.write("// Smooth synthetic left-ear pinna grid (a polynomial field on the sphere plus\n")
    out.write("// Gaussian bumps through five reference directions); see the generator.\n")
    out.write("// Record: three sections {centre Hz, Q, DC gain, centre gain, high gain}, 0, 0.\n")
    out.write("#include \"RendererTables.h\"\n\n")
    out.write("const float PinnaModelParams3DSerial[kPinnaAzimuths][kPinnaZeniths][kPinnaValues] = {\n")
    for a in range(NUM_AZIMUTH):
        out.write("    {  // azimuth %d deg\n" % (2 * a))
        for z in range(NUM_ZENITH):
            if (a, z) in REFERENCE:
                values = [v if "." not in v else v + "f" for v in REFERENCE[(a, z)]]
            else:
                u = direction(a, z)
                values = ["1"] * 15
                for slot, kind, section, field in fields:
                    values[slot] = fmt(to_value(kind, field(u), section))
            out.write("        {%s, 0, 0},\n" % ", ".join(values))
        out.write("    },\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
