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

The right ear reads the record of the mirrored azimuth, so a source on the
right reaches the far (left) ear through a record of the right half and the
near ear through its mirror on the left. Left free, the field gives some far
records up to 12 dB more broadband level than their mirrors, which turns the
head's level difference between the ears against its time difference. So the
six gain fields of each record of the right half are lowered together,
t -> t - d, by the smallest d that brings its level within FAR_EAR_MARGIN_DB
of its mirror's. Lowering every gain does not always lower the level, and a
few records near the rear median plane never get there; where the lowest
level the shift reaches lies above the margin, or less than FAR_EAR_SLACK_DB
below it, d is the first shift within FAR_EAR_SLACK_DB of that lowest level
(aiming a little above the bottom, where the level is flat in d, keeps d
continuous). d is 0 wherever the margin already holds, the median plane and
the pole included, so the grid stays continuous; tanh keeps the gains in
their range; the left half is not changed.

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

# How much more broadband level the far ear's record may have than the near
# ear's, in dB.
FAR_EAR_MARGIN_DB = 1.0
# Where no shift meets the margin, how far above the lowest level reached the
# shift may stop.
FAR_EAR_SLACK_DB = 0.1
# Broadband level: the section cascade as the renderer runs it at 48 kHz (the
# bilinear transform pre-warped at 5 kHz) at log-spaced points from 100 Hz to
# 20 kHz, averaged with equal weight per Hz (white noise) and per octave
# (pink noise); the larger excess of the two counts.
LEVEL_RATE_HZ = 48000.0
LEVEL_POINTS = 96
# The gain shift d is searched in steps over [0, FAR_EAR_MAX_SHIFT], then bisected.
FAR_EAR_SHIFT_STEP = 1.0 / 16.0
FAR_EAR_MAX_SHIFT = 3.0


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


GAIN_SLOTS = [5 * j + k for j in range(3) for k in (3, 4)]


class BroadbandLevel:
    def __init__(self):
        warp = 2.0 * math.pi * 5000.0
        k = warp / math.tan(warp / (2.0 * LEVEL_RATE_HZ))
        freqs = [100.0 * 200.0 ** (i / (LEVEL_POINTS - 1)) for i in range(LEVEL_POINTS)]
        self.omega = [k * math.tan(math.pi * f / LEVEL_RATE_HZ) for f in freqs]
        # Log-spaced points: pink noise weighs them alike, white noise by f.
        self.white = [f / sum(freqs) for f in freqs]
        self.pink = [1.0 / LEVEL_POINTS] * LEVEL_POINTS

    def shape(self, record):
        """What the level needs of a record besides its gains: per section
        and point, (r^2, (r / Q)^2, 1 / |denominator|^2) with r = w / w0."""
        out = []
        for j in range(3):
            w0, q = 2.0 * math.pi * record[5 * j], record[5 * j + 1]
            rows = []
            for w in self.omega:
                r2 = (w / w0) ** 2
                rq2 = r2 / (q * q)
                rows.append((r2, rq2, 1.0 / ((1.0 - r2) ** 2 + rq2)))
            out.append(rows)
        return out

    def __call__(self, shape, gains):
        """White and pink level in dB; gains = the record's values at GAIN_SLOTS
        (centre and high gain of each section; the DC gain is 1)."""
        power = [1.0] * LEVEL_POINTS
        for j in range(3):
            g_mid, g_high = gains[2 * j], gains[2 * j + 1]
            for i, (r2, rq2, inv_den) in enumerate(shape[j]):
                power[i] *= ((1.0 - g_high * r2) ** 2 + g_mid * g_mid * rq2) * inv_den
        white = sum(p * w for p, w in zip(power, self.white))
        pink = sum(p * w for p, w in zip(power, self.pink))
        return 10.0 * math.log10(white), 10.0 * math.log10(pink)


def far_ear_shift(level, far, far_gain_fields, near):
    """The shift d of the far record's gain fields (see the module notes)."""
    near_white, near_pink = level(level.shape(near), [near[i] for i in GAIN_SLOTS])
    far_shape = level.shape(far)

    def excess(d):
        """Level over the near record's, less the margin: the larger of white
        and pink."""
        white, pink = level(far_shape, [to_value("g", t - d, 0) for t in far_gain_fields])
        return max(white - near_white, pink - near_pink) - FAR_EAR_MARGIN_DB

    if excess(0.0) <= 0.0:
        return 0.0
    # Lowering every gain does not always lower the level (below a section's
    # centre a lower high gain lifts it), and near its lowest the level is
    # flat in d. So the level aimed at lies FAR_EAR_SLACK_DB above the lowest
    # it reaches when that is above the margin, and the first d that reaches
    # it is taken: a small change of the record then moves d a little.
    steps = int(round(FAR_EAR_MAX_SHIFT / FAR_EAR_SHIFT_STEP))
    scan = [(0.0, excess(0.0))]
    for n in range(1, steps + 1):
        d = n * FAR_EAR_SHIFT_STEP
        scan.append((d, excess(d)))
        if scan[-1][1] <= -FAR_EAR_SLACK_DB:
            break
    aim = max(min(e for d, e in scan), -FAR_EAR_SLACK_DB) + FAR_EAR_SLACK_DB
    n = next(n for n, (d, e) in enumerate(scan) if e <= aim)
    lo, hi = scan[n - 1][0], scan[n][0]
    for _ in range(16):
        mid = 0.5 * (lo + hi)
        if excess(mid) > aim:
            lo = mid
        else:
            hi = mid
    return hi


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
    out.write("// Gaussian bumps through five reference directions), the far-side records'\n")
    out.write("// gains lowered to the level of their mirrors; see the generator.\n")
    out.write("// Record: three sections {centre Hz, Q, DC gain, centre gain, high gain}, 0, 0.\n")
    out.write("#include \"RendererTables.h\"\n\n")
    out.write("const float PinnaModelParams3DSerial[kPinnaAzimuths][kPinnaZeniths][kPinnaValues] = {\n")
    # Field values of every record but the reference ones, by slot.
    field_values = {}
    for a in range(NUM_AZIMUTH):
        for z in range(NUM_ZENITH):
            if (a, z) not in REFERENCE:
                u = direction(a, z)
                field_values[(a, z)] = {slot: field(u) for slot, kind, section, field in fields}

    def record(a, z):
        values = [1.0] * 15
        for slot, kind, section, field in fields:
            values[slot] = to_value(kind, field_values[(a, z)][slot], section)
        return values

    # The right half (azimuths above 180 degrees) against its mirror.
    level = BroadbandLevel()
    for a in range(NUM_AZIMUTH // 2 + 1, NUM_AZIMUTH):
        for z in range(NUM_ZENITH):
            if (a, z) in REFERENCE:
                continue
            t = field_values[(a, z)]
            d = far_ear_shift(level, record(a, z), [t[i] for i in GAIN_SLOTS], record(NUM_AZIMUTH - a, z))
            for i in GAIN_SLOTS:
                t[i] -= d

    for a in range(NUM_AZIMUTH):
        out.write("    {  // azimuth %d deg\n" % (2 * a))
        for z in range(NUM_ZENITH):
            if (a, z) in REFERENCE:
                values = [v if "." not in v else v + "f" for v in REFERENCE[(a, z)]]
            else:
                values = ["1"] * 15
                for slot, kind, section, field in fields:
                    values[slot] = fmt(to_value(kind, field_values[(a, z)][slot], section))
            out.write("        {%s, 0, 0},\n" % ", ".join(values))
        out.write("    },\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
