#!/usr/bin/env python3
"""Writes SpatialConfigurationsStereo.cpp: the 55 virtual rooms of the renderer.

Each room is a shoebox with the listener at the origin facing +y and the two
stereo speakers at +/-30 degrees, 1.5 m away, at ear height. Its 62 reflection
records are image sources of the two speakers (orders 1 to 3, every surface
reflecting). A room keeps, per speaker, a fixed number of arrivals of each
order - the earliest ones of that order - so that the rooms differ in how
diffuse they sound, not only in size; the quotas of all rooms add up to the
type counts the renderer's tuning assumes (376 first-order, 1016 second-order
and 2018 third-order records). Each speaker feeds exactly 31 records per room.

Room 0 carries three hand-placed arrivals that are kept exactly as they were
tuned (records 2, 16 and 26); its image sources are chosen so that they fall
around those three in distance order.

The listener's ears are at least 1.75 m above the floor (standing, or on raised
seats), which keeps the floor reflection at least 11 ms late. The rooms range
from small studios to large halls: the earliest reflection of
a room arrives 11.0 to 18.7 ms after emission, the last kept one 30.3 to
169 ms. Four rooms are scaled (by bisection on their size) so that these
limits are reached.

Everything is deterministic (fixed seeds), so the output is reproducible:

    python3 src/dsp/renderer/tables/generators/gen_spatial_configurations.py \
        > src/dsp/renderer/tables/SpatialConfigurationsStereo.cpp

Record layout: {type, distance (ms of travel), lateral (deg), polar (deg), input}.
Angles are interaural-polar: lateral = atan2(x, sqrt(y^2 + z^2)),
polar = atan2(z, y), x right, y front, z up.
"""

import math
import random
import sys

NUM_ROOMS = 55
NUM_RECORDS = 64
PER_INPUT = 31  # reflection records fed by each speaker
METRES_PER_MS = 0.343
MAX_ORDER = 3

SPEAKER_DISTANCE_M = 1.5
SPEAKERS = [  # input 0 left, input 1 right
    (-SPEAKER_DISTANCE_M * math.sin(math.radians(30.0)), SPEAKER_DISTANCE_M * math.cos(math.radians(30.0)), 0.0),
    (SPEAKER_DISTANCE_M * math.sin(math.radians(30.0)), SPEAKER_DISTANCE_M * math.cos(math.radians(30.0)), 0.0),
]

# The direct pair every room starts with, as the renderer's direct layout has it.
DIRECT_PAIR = [("0", "4.37317801", "-30", "0", "0"), ("0", "4.37317801", "30", "0", "1")]

# Hand-placed arrivals of room 0: record index -> record (kept exactly as tuned).
ROOM0_FIXED = {
    2: ("3", "12.3779", "1.88839", "101.349", "1"),
    16: ("2", "51.7649", "-56.0052", "-63.2866", "0"),
    26: ("1", "60.0424", "-12.3006", "3.64119", "1"),
}

TYPE_TOTALS = {1: 376, 2: 1016, 3: 2018}

SHORTEST_MS = (11.0, 18.7)
LONGEST_MS = (30.3, 169.0)
# Four rooms are scaled to meet the limits above. Each lands inside its limit by
# less than one step of the six significant digits the table keeps, so the
# stored value cannot round to a delay outside the range.
EXTREME_ROOMS = {
    7: ("shortest", 11.0004),
    44: ("shortest", 18.6996),
    3: ("longest", 30.3004),
    51: ("longest", 168.996),
}
# Every other room stays this far inside the limits.
INNER_MARGIN_MS = 0.05

def fmt(value):
    text = "%.6g" % value
    if text in ("-0", "-0.0"):
        text = "0"
    return text


def rounded(value):
    return float(fmt(value))


def images_1d(s, lo, hi, max_order):
    """Positions of a point's mirror images between walls lo and hi, with their orders."""
    out = [(s, 0)]
    for first in (hi, lo):
        p, wall = s, first
        for n in range(1, max_order + 1):
            p = 2.0 * wall - p
            out.append((p, n))
            wall = lo if wall == hi else hi
    return out


def image_sources(room):
    """All image sources of orders 1..3 per input: list of (distance m, order, x, y, z)."""
    xl, xr, yb, yf, zf, zc = room
    result = []
    for src in SPEAKERS:
        ix = images_1d(src[0], -xl, xr, MAX_ORDER)
        iy = images_1d(src[1], -yb, yf, MAX_ORDER)
        iz = images_1d(src[2], -zf, zc, MAX_ORDER)
        imgs = []
        for x, nx in ix:
            for y, ny in iy:
                for z, nz in iz:
                    order = nx + ny + nz
                    if 1 <= order <= MAX_ORDER:
                        imgs.append((math.sqrt(x * x + y * y + z * z), order, x, y, z))
        imgs.sort()
        result.append(imgs)
    return result


def select(room, quotas):
    """The earliest quotas[input][order] images of each order and input, sorted by distance."""
    per_input = image_sources(room)
    chosen = []
    for inp in (0, 1):
        for order in (1, 2, 3):
            of_order = [im for im in per_input[inp] if im[1] == order]
            for im in of_order[: quotas[inp][order]]:
                chosen.append((im[0] / METRES_PER_MS, order, inp, im[2], im[3], im[4]))
    chosen.sort(key=lambda r: (r[0], r[2], r[1]))
    return chosen


def record_of(sel):
    ms, order, inp, x, y, z = sel
    lateral = math.degrees(math.atan2(x, math.sqrt(y * y + z * z)))
    polar = math.degrees(math.atan2(z, y))
    return (str(order), fmt(ms), fmt(lateral), fmt(polar), str(inp))


def split(n1, n2):
    """Per-input quotas {input: {order: count}} for room totals n1, n2 (n3 fills up to 31 each)."""
    a1 = (n1 + 1) // 2
    a2 = n2 // 2 if n1 % 2 else (n2 + 1) // 2
    q0 = {1: a1, 2: a2, 3: PER_INPUT - a1 - a2}
    q1 = {1: n1 - a1, 2: n2 - a2, 3: PER_INPUT - (n1 - a1) - (n2 - a2)}
    return [q0, q1]


def random_room(rng, size):
    """Distances of the six surfaces from the listener (left, right, back, front, floor, ceiling).

    size sets the horizontal extent; the ears sit 1.75 to 2.8 m above the floor
    (standing or raised seats) and the ceiling rises with the room.
    """
    def around(lo, scale, spread):
        return max(lo, scale * math.exp(rng.uniform(-spread, spread)))
    return (around(2.2, size, 0.5), around(2.2, size, 0.5), around(2.0, size, 0.5), around(2.6, size, 0.5),
            rng.uniform(1.75, 2.8), around(1.75, 1.2 + 0.25 * size, 0.3))


def scaled(room, s, horizontal_only=False):
    if horizontal_only:
        return tuple(d * s for d in room[:4]) + room[4:]
    return tuple(d * s for d in room)


def room0(rng):
    """Geometry and quotas of room 0 that fit around its three hand-placed arrivals."""
    fixed_ms = [float(ROOM0_FIXED[i][1]) for i in sorted(ROOM0_FIXED)]
    fixed_inputs = [int(ROOM0_FIXED[i][4]) for i in sorted(ROOM0_FIXED)]
    wanted = [13, 9, 37]  # arrivals between the hand-placed ones and after the last
    for _ in range(200000):
        room = random_room(rng, math.exp(rng.uniform(math.log(4.0), math.log(10.0))))
        q0 = {1: rng.randint(1, 5), 2: rng.randint(5, 12)}
        q1 = {1: rng.randint(1, 5), 2: rng.randint(5, 12)}
        q0[3] = PER_INPUT - fixed_inputs.count(0) - q0[1] - q0[2]
        q1[3] = PER_INPUT - fixed_inputs.count(1) - q1[1] - q1[2]
        quotas = [q0, q1]
        chosen = select(room, quotas)
        ms = [rounded(c[0]) for c in chosen]
        if ms[0] <= fixed_ms[0] or ms[-1] >= LONGEST_MS[1] - INNER_MARGIN_MS:
            continue
        counts = [
            sum(1 for m in ms if fixed_ms[0] < m < fixed_ms[1]),
            sum(1 for m in ms if fixed_ms[1] < m < fixed_ms[2]),
            sum(1 for m in ms if m > fixed_ms[2]),
        ]
        if counts == wanted:
            return room, quotas, chosen
    raise SystemExit("no geometry found for room 0")


def room_quotas(rng, totals_left, rooms):
    """Per-room (n1, n2) for the given rooms whose sums hit totals_left."""
    plan = {k: [rng.randint(4, 10), rng.randint(13, 24)] for k in rooms}
    bounds = ((2, 12), (8, 30))
    for t, order in enumerate((1, 2)):
        while True:
            diff = totals_left[order] - sum(p[t] for p in plan.values())
            if diff == 0:
                break
            k = rng.choice(rooms)
            step = 1 if diff > 0 else -1
            if bounds[t][0] <= plan[k][t] + step <= bounds[t][1]:
                plan[k][t] += step
    return plan


def span_ms(room, quotas):
    chosen = select(room, quotas)
    return rounded(chosen[0][0]), rounded(chosen[-1][0]), chosen


def inside(first, last, margin):
    return (SHORTEST_MS[0] + margin <= first <= SHORTEST_MS[1] - margin
            and LONGEST_MS[0] + margin <= last <= LONGEST_MS[1] - margin)


def tune_extreme(room, quotas, which, target):
    """Scales a room so that its first (or last) arrival lands on target ms.

    The first arrival is moved by scaling the whole room, the last one by
    stretching the floor plan only.
    """
    horizontal = which == "longest"

    def value(s):
        first, last, _ = span_ms(scaled(room, s, horizontal), quotas)
        return first if which == "shortest" else last
    lo, hi = 0.2, 8.0
    if not (value(lo) < target < value(hi)):
        return None
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        if value(mid) < target:
            lo = mid
        else:
            hi = mid
    return scaled(room, hi, horizontal)


def build():
    rng = random.Random(20240611)
    rooms = {}
    r0_room, r0_quotas, r0_chosen = room0(rng)
    rooms[0] = (r0_room, r0_chosen)

    totals_left = dict(TYPE_TOTALS)
    for order in (1, 2, 3):
        totals_left[order] -= r0_quotas[0][order] + r0_quotas[1][order]
        totals_left[order] -= sum(1 for r in ROOM0_FIXED.values() if int(r[0]) == order)
    others = list(range(1, NUM_ROOMS))
    plan = room_quotas(rng, totals_left, others)

    # Sizes spread from a small studio to a large hall, shuffled over the room numbers.
    sizes = [math.exp(math.log(2.4) + (math.log(13.0) - math.log(2.4)) * i / (len(others) - 1))
             for i in range(len(others))]
    rng.shuffle(sizes)
    # The rooms that set the limits of the last arrival get the smallest and largest sizes.
    for k, pick in ((3, min(sizes)), (51, max(sizes))):
        j = sizes.index(pick)
        sizes[j], sizes[k - 1] = sizes[k - 1], sizes[j]
    for k, size in zip(others, sizes):
        quotas = split(*plan[k])
        which, target = EXTREME_ROOMS.get(k, (None, None))
        for attempt in range(20000):
            room = random_room(rng, size * math.exp(rng.uniform(-0.2, 0.2)))
            if which is not None:
                room = tune_extreme(room, quotas, which, target)
                if room is None:
                    continue
                first, last, chosen = span_ms(room, quotas)
                value, other = (first, last) if which == "shortest" else (last, first)
                other_range = LONGEST_MS if which == "shortest" else SHORTEST_MS
                if (abs(value - target) < 0.0005
                        and other_range[0] + INNER_MARGIN_MS <= other <= other_range[1] - INNER_MARGIN_MS):
                    break
                continue
            first, last, chosen = span_ms(room, quotas)
            if inside(first, last, INNER_MARGIN_MS):
                break
        else:
            raise SystemExit("no geometry found for room %d" % k)
        rooms[k] = (room, chosen)
    return rooms


def room_records(k, chosen):
    records = list(DIRECT_PAIR)
    generated = [record_of(c) for c in chosen]
    if k == 0:
        merged = []
        it = iter(generated)
        for index in range(2, NUM_RECORDS):
            merged.append(ROOM0_FIXED[index] if index in ROOM0_FIXED else next(it))
        generated = merged
    records += generated
    assert len(records) == NUM_RECORDS
    return records


def main():
    rooms = build()
    out = sys.stdout
    out.write("// Generated by generators/gen_spatial_configurations.py; do not edit.\n")
    out.write("//\n")
    out.write("// Image-source model of 55 shoebox rooms (orders 1 to 3, fixed per-order\n")
    out.write("// quotas of earliest arrivals per speaker); room 0 keeps three hand-placed\n")
    out.write("// arrivals (records 2, 16, 26). See the generator for the model.\n")
    out.write("#include \"RendererTables.h\"\n\n")
    out.write("// Surface distances (m) of each room from the listener: left, right, back,\n")
    out.write("// front, floor, ceiling.\n")
    for k in range(NUM_ROOMS):
        out.write("//   room %2d: %s\n" % (k, ", ".join("%.2f" % d for d in rooms[k][0])))
    out.write("\nconst RoomRecord SpatialConfigurationsStereo[kSpatialConfigRooms][kSpatialConfigRecords] = {\n")
    for k in range(NUM_ROOMS):
        out.write("    {  // room %d\n" % k)
        for rec in room_records(k, rooms[k][1]):
            out.write("        {%s},\n" % ", ".join(v if "." not in v and "e" not in v else v + "f" for v in rec))
        out.write("    },\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
