#!/usr/bin/env python3
"""Writes EqCompensationTables.cpp: the compensation EQ sets by sample rate.

Each set is twelve analog sections {DC gain, centre gain, high gain, centre
Hz, Q} that the renderer turns into biquads at its own rate, pre-warped at the
section's centre frequency, with the numerator of section j built from the
square roots of the gains (numerator {sqrt a, sqrt b / (Q w), sqrt c / w^2},
denominator {1 / sqrt a, 1 / (Q w sqrt b), 1 / (w^2 sqrt c)}, w = 2 pi f0),
and with the rate's overall gain on section 0.

The 44100 Hz set, all six overall gains and section 0 of the 48000 Hz set are
the tuned values and are written as they stand. The bilinear transform bends
a section's response near half the sample rate, so the same analog records
sound different at another rate (by up to 5 dB around 3 kHz at 96 kHz, where
the broad 16 kHz section unfolds). The remaining sections of every other rate
are therefore fitted at that rate: a Levenberg-Marquardt fit of all free
records (log-parametrised, so gains, frequencies and Q stay positive) to the
magnitude response of the 44100 Hz set at 44100 Hz, from 20 Hz to 16 kHz,
starting from the 44100 Hz records. The script stops with an error unless
every rate stays within 0.05 dB of the 44100 Hz response after rounding.

    python3 src/dsp/renderer/tables/generators/gen_eq_compensation.py \
        > src/dsp/renderer/tables/EqCompensationTables.cpp
"""

import cmath
import math
import sys

RATES = [44100, 48000, 88200, 96000, 176400, 192000]

SET_44100 = [
    ("1.321664", "3.302169", "0.796971", "7956.422852", "0.679486"),
    ("1.378853", "0.594728", "0.76488", "598.796692", "1.618844"),
    ("0.237835", "7.136561", "8.320392", "15999.538086", "0.167571"),
    ("0.459649", "7.656317", "1.235908", "614.193054", "0.529756"),
    ("1.273528", "1.296574", "1.224767", "294.194061", "3.441466"),
    ("1.058715", "1.537334", "0.890331", "186.489792", "2.111373"),
    ("1.257986", "0.871489", "1.037783", "116.653053", "3.202017"),
    ("0.864903", "0.433267", "1.03387", "314.883789", "0.274536"),
    ("1.125232", "1.469754", "1.054749", "55.677101", "1.076579"),
    ("0.631135", "3.076152", "0.951078", "2926.712402", "1.031225"),
    ("4.396614", "0.290964", "0.395121", "1950.036133", "0.950898"),
    ("1.674729", "0.849522", "1.600032", "12824.988281", "1.019633"),
]
SECTION0_48000 = ("1.344449", "3.032389", "0.840586", "7956.42041", "0.746078")
GAINS = ["0.444325", "0.319279", "0.187867", "0.183258", "0.171904", "0.163495"]

FIT_LOW_HZ = 20.0
FIT_HIGH_HZ = 16000.0
FIT_POINTS = 240
TOLERANCE_DB = 0.05
TWO_PI_F32 = 6.2831854820251465  # 2 pi as the renderer forms w
TWO_PI_WARP = 6.28318530717958   # 2 pi of the pre-warping constant


def section_db(rec, fs, freqs):
    a, b, c, f0, q = rec
    w = TWO_PI_F32 * f0
    sa, sb, sc = math.sqrt(a), math.sqrt(b), math.sqrt(c)
    num = [sa, sb / (q * w), sc / (w * w)]
    den = [1.0 / sa, 1.0 / (q * w * sb), 1.0 / (w * w * sc)]
    ww = TWO_PI_WARP * f0
    k = ww / math.tan(ww / fs * 0.5)
    bz = [num[0] + k * num[1] + k * k * num[2], 2 * num[0] - 2 * k * k * num[2], num[0] - k * num[1] + k * k * num[2]]
    az = [den[0] + k * den[1] + k * k * den[2], 2 * den[0] - 2 * k * k * den[2], den[0] - k * den[1] + k * k * den[2]]
    out = []
    for f in freqs:
        z = cmath.exp(-2j * math.pi * f / fs)
        h = (bz[0] + bz[1] * z + bz[2] * z * z) / (az[0] + az[1] * z + az[2] * z * z)
        out.append(20.0 * math.log10(abs(h)))
    return out


def set_db(records, gain, fs, freqs):
    total = [20.0 * math.log10(gain)] * len(freqs)
    for rec in records:
        total = [t + v for t, v in zip(total, section_db(rec, fs, freqs))]
    return total


def solve(m, rhs):
    """Gaussian elimination with partial pivoting."""
    n = len(rhs)
    a = [row[:] + [rhs[i]] for i, row in enumerate(m)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        for r in range(c + 1, n):
            f = a[r][c] / a[c][c]
            if f:
                for k in range(c, n + 1):
                    a[r][k] -= f * a[c][k]
    x = [0.0] * n
    for i in reversed(range(n)):
        x[i] = (a[i][n] - sum(a[i][k] * x[k] for k in range(i + 1, n))) / a[i][i]
    return x


def fit(fs, gain, start, fixed, target, freqs):
    """Fits the sections not in `fixed` so that the set's response at fs matches target (dB)."""
    free = [j for j in range(len(start)) if j not in fixed]

    def unpack(x):
        recs = [list(r) for r in start]
        for n, j in enumerate(free):
            recs[j] = [math.exp(v) for v in x[5 * n:5 * n + 5]]
        return recs

    def residual(x):
        return [a - b for a, b in zip(set_db(unpack(x), gain, fs, freqs), target)]

    x = [math.log(v) for j in free for v in start[j]]
    r = residual(x)
    cost = sum(v * v for v in r)
    lam = 1e-2
    for _ in range(80):
        recs = unpack(x)
        jac = []
        for j in free:
            base = section_db(recs[j], fs, freqs)
            for k in range(5):
                h = 1e-6
                rec = list(recs[j])
                rec[k] *= math.exp(h)
                moved = section_db(rec, fs, freqs)
                jac.append([(m - b) / h for m, b in zip(moved, base)])
        n = len(x)
        jtj = [[sum(p * q for p, q in zip(jac[i], jac[j])) for j in range(n)] for i in range(n)]
        jtr = [sum(p * q for p, q in zip(jac[i], r)) for i in range(n)]
        improved = False
        while lam < 1e8:
            a = [row[:] for row in jtj]
            for i in range(n):
                a[i][i] += lam * (1.0 + jtj[i][i])
            step = solve(a, [-v for v in jtr])
            xn = [p + q for p, q in zip(x, step)]
            rn = residual(xn)
            cn = sum(v * v for v in rn)
            if cn < cost:
                x, r, cost, lam, improved = xn, rn, cn, lam * 0.3, True
                break
            lam *= 10.0
        if not improved:
            break
    return unpack(x)


def fmt(value, digits=7):
    return "%.*g" % (digits, value)


def main():
    freqs = [FIT_LOW_HZ * (FIT_HIGH_HZ / FIT_LOW_HZ) ** (i / (FIT_POINTS - 1)) for i in range(FIT_POINTS)]
    ref = [tuple(float(v) for v in rec) for rec in SET_44100]
    target = set_db(ref, float(GAINS[0]), RATES[0], freqs)

    sets = [[list(rec) for rec in SET_44100]]
    errors = [0.0]
    for ri in range(1, len(RATES)):
        start = [list(r) for r in ref]
        fixed = {}
        if ri == 1:
            start[0] = [float(v) for v in SECTION0_48000]
            fixed[0] = list(SECTION0_48000)
        fitted = fit(RATES[ri], float(GAINS[ri]), start, fixed, target, freqs)
        texts = [fixed[j] if j in fixed else [fmt(v) for v in fitted[j]] for j in range(len(fitted))]
        rounded = [[float(v) for v in rec] for rec in texts]
        err = max(abs(a - b) for a, b in zip(set_db(rounded, float(GAINS[ri]), RATES[ri], freqs), target))
        if err > TOLERANCE_DB:
            raise SystemExit("rate %d: fit off by %.3f dB" % (RATES[ri], err))
        sets.append(texts)
        errors.append(err)

    def lit(v):
        return v + "f" if ("." in v or "e" in v) else v

    out = sys.stdout
    out.write("// Generated by generators/gen_eq_compensation.py; do not edit.\n")
    out.write("//\n")
    out.write("// The 44100 Hz set, section 0 of the 48000 Hz set and the six overall gains\n")
    out.write("// are the tuned values. Every other section was fitted at its own rate to the\n")
    out.write("// magnitude response of the 44100 Hz set (20 Hz to 16 kHz); largest deviation\n")
    out.write("// after rounding: %s.\n" % ", ".join(
        "%g Hz %.4f dB" % (RATES[i], errors[i]) for i in range(1, len(RATES))))
    out.write("#include \"RendererTables.h\"\n\n")
    out.write("// {DC gain, centre gain, high gain, centre Hz, Q} by rate index and section.\n")
    out.write("const float m_OptimizedEQCompensationCoefs[kEqCompensationRates][kEqCompensationSections][5] = {\n")
    for ri, recs in enumerate(sets):
        how = "tuned" if ri == 0 else ("section 0 tuned, 1..11 fitted" if ri == 1 else "fitted")
        out.write("    {  // %d Hz (%s)\n" % (RATES[ri], how))
        for rec in recs:
            out.write("        {%s},\n" % ", ".join(lit(v) for v in rec))
        out.write("    },\n")
    out.write("};\n\n")
    out.write("const float m_OptimizedEQCompenstionGain[kEqCompensationRates] = {%s};\n"
              % ", ".join(lit(g) for g in GAINS))


if __name__ == "__main__":
    main()
