#!/usr/bin/env python3
"""Writes art.scnassets/JKHead.dae, the head the control application shows.

A COLLADA file with two nodes: "FaceTextures", a closed head surface (a
deformed ellipsoid with a rounded back of the head, brows, eye sockets, a
nose, a mouth and a chin) with two ears, each a closed shell of its own with
a rim, a bowl and a lobe, and "Dots", points over the face only
(eyes, brows, nose ridge, mouth and a sparse mask), so that the front of the
head reads at a glance from any side. Units: the head is about 400 units
wide, so the view's scale of 0.08 makes it about 32 scene units, which fills
the view seen from its camera 60 units away.
Axes: x to the listener's right, y forward out of the face (towards the
view's camera), z up: the scene's axes. Standard library only; re-running reproduces the file.
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "art.scnassets", "JKHead.dae")

RINGS, SEGMENTS = 56, 96
SCALE = 3.2  # model units per design unit


def bump(d, width):
    return math.exp(-(d / width) ** 2)


def smoothstep(a, b, v):
    t = min(1.0, max(0.0, (v - a) / (b - a)))
    return t * t * (3.0 - 2.0 * t)


def surface(theta, phi):
    """theta: 0 at the top .. pi at the bottom; phi: 0 facing forward (+y)."""
    sx, sy, sz = math.sin(theta) * math.sin(phi), math.sin(theta) * math.cos(phi), math.cos(theta)
    rx, ry, rz = 60.0, 72.0, 86.0
    # The back of the skull bulges out above the neck.
    if sy < 0:
        ry *= 1.0 + 0.10 * bump(sz - 0.25, 0.45) * -sy
    # Jaw and neck: narrower towards the bottom.
    if sz < 0:
        rx *= 1.0 + 0.30 * sz
        ry *= 1.0 + 0.12 * sz
    x, y, z = rx * sx, ry * sy, rz * sz
    front = smoothstep(0.0, 0.35, sy)
    ax = abs(sx)
    # Brow ridge, eye sockets under it.
    y += 6.0 * front * bump(sz - 0.30, 0.07) * bump(ax - 0.30, 0.22)
    y -= 8.0 * front * bump(math.hypot(ax - 0.31, (sz - 0.16) * 1.3), 0.11)
    # Nose: a ridge from between the eyes down to a tip, wider at the bottom.
    t = smoothstep(0.22, -0.14, sz)  # 0 at the root .. 1 at the tip
    ridge = bump(sx, 0.05 + 0.07 * t) * (t ** 1.4) * smoothstep(-0.26, -0.14, sz)
    y += 24.0 * front * ridge
    # Mouth: a shallow groove; chin: forward below it.
    y -= 4.0 * front * bump(sz + 0.40, 0.03) * bump(sx, 0.22)
    y += 7.0 * front * bump(math.hypot(sx * 1.4, sz + 0.62), 0.14)
    return x * SCALE, y * SCALE, z * SCALE


# Ears: a shell of their own on each side, joined to the head at the front
# edge and standing out towards the back, with a rolled rim, a hollow bowl
# inside it and a lobe; the back of the shell is smooth, the edge round.
EAR_HEIGHT, EAR_WIDTH = 44.0, 25.0  # design units, up and back
EAR_TOP_Z, EAR_FRONT_Y = 24.0, -2.0  # where the ear's top and front edge meet the head
EAR_RINGS, EAR_SEGMENTS = 14, 48


def head_side(y, z):
    """How far the head's side stands from the middle at (y, z), design units."""
    rx, ry, rz = 60.0, 72.0, 86.0
    if z < 0:
        rx *= 1.0 + 0.30 * z / rz
    inside = 1.0 - (y / ry) ** 2 - (z / rz) ** 2
    return rx * math.sqrt(max(0.0, inside))


EAR_TILT = 0.22  # radians the ear leans back at its top


def ear_outline(a):
    """The ear's outline at angle a (0 the back edge, pi/2 the top, pi the
    front, 3pi/2 the lobe): (up, back) from its centre, before the tilt;
    narrower at the lobe."""
    up = 0.5 * EAR_HEIGHT * math.sin(a)
    back = 0.5 * EAR_WIDTH * math.cos(a)
    if up < 0:
        back *= 1.0 + 0.30 * up / (0.5 * EAR_HEIGHT)
    return up, back


def ear_point(side, rho, a, outer):
    """A point of one ear's shell: rho 0 (centre) .. 1 (edge), outer or inner face."""
    up, back = ear_outline(a)
    up, back = up * rho, back * rho
    up, back = (up * math.cos(EAR_TILT) - back * math.sin(EAR_TILT),
                back * math.cos(EAR_TILT) + up * math.sin(EAR_TILT))
    centre_z = EAR_TOP_Z - 0.5 * EAR_HEIGHT
    centre_back = 0.5 * EAR_WIDTH
    y = EAR_FRONT_Y - (centre_back + back)
    z = centre_z + up
    depth = max(0.0, (centre_back + back) / EAR_WIDTH)  # 0 at the front edge .. 1 at the back
    # The shell leaves the head at its front edge and stands out towards the back.
    out = -2.5 + 15.5 * depth
    half = 3.0 * math.sqrt(max(0.0, 1.0 - rho * rho))
    if outer:
        # The rim rolls over the top and down the back to the lobe and fades
        # out at the front, where the bowl opens.
        along = smoothstep(-0.25, 0.45, math.cos(a - math.pi / 5))
        rim = 4.5 * bump(rho - 0.84, 0.12) * along
        # A lower ridge inside the rim, and the bowl in front of it, low;
        # the lobe below the bowl stays solid.
        ridge = 1.6 * bump(rho - 0.52, 0.10) * smoothstep(0.0, 0.6, math.cos(a - math.pi / 4))
        bowl = 2.2 * bump(math.hypot(rho * math.cos(a) + 0.25, rho * math.sin(a) + 0.12), 0.27)
        out += half + rim + ridge - bowl
    else:
        out -= half
    x = side * (head_side(y, z) + out)
    return x * SCALE, y * SCALE, z * SCALE


def orient(verts, tri, outward):
    """The triangle wound so that its normal points along `outward`."""
    a, b, c = (verts[i] for i in tri)
    u = [b[k] - a[k] for k in range(3)]
    w = [c[k] - a[k] for k in range(3)]
    n = (u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0])
    return tri if sum(n[k] * outward[k] for k in range(3)) >= 0 else (tri[0], tri[2], tri[1])


def ear(verts, tris, side):
    """Appends one ear: two faces over a polar grid sharing their edge ring."""
    start = len(verts)
    ring_of = {}
    for outer in (True, False):
        centre = len(verts)
        verts.append(ear_point(side, 0.0, 0.0, outer))
        for i in range(1, EAR_RINGS + 1):
            rho = i / EAR_RINGS
            for j in range(EAR_SEGMENTS):
                if i == EAR_RINGS and not outer:
                    continue  # the edge ring belongs to both faces
                ring_of[(outer, i, j)] = len(verts)
                verts.append(ear_point(side, rho, 2.0 * math.pi * j / EAR_SEGMENTS, outer))
        for j in range(EAR_SEGMENTS):
            ring_of[(False, EAR_RINGS, j)] = ring_of[(True, EAR_RINGS, j)]
        ring_of[(outer, 0)] = centre
    # The faces' winding: taken from a triangle near the centre, where the
    # outer face looks away from the head and the inner face towards it.
    for outer in (True, False):
        outward = (side, 0.0, 0.0) if outer else (-side, 0.0, 0.0)
        ref = orient(verts, (ring_of[(outer, 0)], ring_of[(outer, 1, 0)], ring_of[(outer, 1, 1)]), outward)
        flip = ref[1] != ring_of[(outer, 1, 0)]

        def put(t):
            tris.append((t[0], t[2], t[1]) if flip else t)

        for j in range(EAR_SEGMENTS):
            k = (j + 1) % EAR_SEGMENTS
            put((ring_of[(outer, 0)], ring_of[(outer, 1, j)], ring_of[(outer, 1, k)]))
            for i in range(1, EAR_RINGS):
                a, b = ring_of[(outer, i, j)], ring_of[(outer, i, k)]
                c, d = ring_of[(outer, i + 1, j)], ring_of[(outer, i + 1, k)]
                put((a, c, d))
                put((a, d, b))
    return start


def mesh():
    verts = [surface(0.0, 0.0)]
    for i in range(1, RINGS):
        theta = math.pi * i / RINGS
        for j in range(SEGMENTS):
            verts.append(surface(theta, 2.0 * math.pi * j / SEGMENTS))
    verts.append(surface(math.pi, 0.0))
    bottom = len(verts) - 1
    tris = []
    ring = lambda i, j: 1 + (i - 1) * SEGMENTS + (j % SEGMENTS)
    for j in range(SEGMENTS):
        tris.append((0, ring(1, j + 1), ring(1, j)))
        tris.append((bottom, ring(RINGS - 1, j), ring(RINGS - 1, j + 1)))
    for i in range(1, RINGS - 1):
        for j in range(SEGMENTS):
            a, b, c, d = ring(i, j), ring(i, j + 1), ring(i + 1, j), ring(i + 1, j + 1)
            tris += [(a, b, d), (a, d, c)]
    for side in (-1.0, 1.0):
        ear(verts, tris, side)
    return verts, tris


def on_surface(sx, sz, lift=1.02):
    """The surface point straight ahead at face coordinates (sx, sz), lifted."""
    theta = math.acos(max(-1.0, min(1.0, sz)))
    s = math.sin(theta)
    phi = math.asin(max(-1.0, min(1.0, sx / s))) if s > 1e-6 else 0.0
    x, y, z = surface(theta, phi)
    return (x * lift, y * lift, z * lift)


def dots(_verts):
    out = []
    # A sparse mask over the front of the face.
    for i in range(-4, 5):
        for k in range(-5, 5):
            sx, sz = i * 0.15, k * 0.14 + 0.02
            if sx * sx + sz * sz < 0.45 and abs(sz - 0.16) > 0.06 and abs(sx) > 0.05:
                out.append(on_surface(sx, sz, 1.01))
    # Eyes: a ring each; brows; the nose ridge; the mouth.
    for side in (-1.0, 1.0):
        for n in range(14):
            a = 2.0 * math.pi * n / 14
            out.append(on_surface(side * 0.31 + 0.08 * math.cos(a), 0.16 + 0.05 * math.sin(a), 1.03))
        for n in range(9):
            out.append(on_surface(side * (0.15 + 0.04 * n), 0.31 + 0.02 * math.sin(n / 8.0 * math.pi), 1.03))
    for n in range(12):
        out.append(on_surface(0.0, 0.20 - n * 0.032, 1.03))
    for n in range(15):
        sx = -0.21 + n * 0.03
        out.append(on_surface(sx, -0.40 + 0.25 * sx * sx, 1.03))
    return out


def fmt(values):
    return " ".join("%.3f" % v for v in values)


def geometry(gid, points, tris):
    flat = [c for p in points for c in p]
    body = ['    <geometry id="%s" name="%s"><mesh>' % (gid, gid),
            '      <source id="%s-pos"><float_array id="%s-pos-array" count="%d">%s</float_array>'
            % (gid, gid, len(flat), fmt(flat)),
            '        <technique_common><accessor source="#%s-pos-array" count="%d" stride="3">'
            '<param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>'
            '</accessor></technique_common></source>' % (gid, len(points)),
            '      <vertices id="%s-vtx"><input semantic="POSITION" source="#%s-pos"/></vertices>' % (gid, gid)]
    if tris:
        body.append('      <triangles count="%d"><input semantic="VERTEX" source="#%s-vtx" offset="0"/><p>%s</p></triangles>'
                    % (len(tris), gid, " ".join(str(i) for t in tris for i in t)))
    else:
        body.append('      <points count="%d"><input semantic="VERTEX" source="#%s-vtx" offset="0"/><p>%s</p></points>'
                    % (len(points), gid, " ".join(str(i) for i in range(len(points)))))
    body.append('    </mesh></geometry>')
    return "\n".join(body)


def main():
    verts, tris = mesh()
    cloud = dots(verts)
    text = "\n".join([
        '<?xml version="1.0" encoding="utf-8"?>',
        '<!-- Generated by gen_head_model.py; do not edit. -->',
        '<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">',
        '  <asset><unit name="centimeter" meter="0.01"/><up_axis>Z_UP</up_axis></asset>',
        '  <library_geometries>',
        geometry("FaceTexturesMesh", verts, tris),
        geometry("DotsMesh", cloud, None),
        '  </library_geometries>',
        '  <library_visual_scenes><visual_scene id="Scene">',
        '    <node id="Head" name="Head">',
        '      <node id="FaceTextures" name="FaceTextures"><instance_geometry url="#FaceTexturesMesh"/></node>',
        '      <node id="Dots" name="Dots"><instance_geometry url="#DotsMesh"/></node>',
        '    </node>',
        '  </visual_scene></library_visual_scenes>',
        '  <scene><instance_visual_scene url="#Scene"/></scene>',
        '</COLLADA>',
        ''])
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
