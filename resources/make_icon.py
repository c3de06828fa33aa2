#!/usr/bin/env python3
"""Draw the application icon and write it as tavrin.ico.

The motif is a small portable radio (rounded body, round speaker grille,
tuning dial, telescopic antenna) with a red recording dot on its lower right
corner. Every size is drawn from the same vector shapes; the small sizes drop
details that would only turn into grey mush, snap straight edges to whole
pixels and keep strokes at least one pixel wide.

Only the standard library is used, so the icon can be rebuilt anywhere:

    python3 resources/make_icon.py [output.ico]
    python3 resources/make_icon.py --hicolor DIR NAME

The second form writes the freedesktop icon theme's PNGs,
DIR/<size>x<size>/apps/NAME.png, for the desktop menu and the package.

The output is byte-for-byte reproducible. Sizes up to 128 px are stored as
32-bit BMP entries (readable by every ICO loader); 256 px is stored as PNG,
as Windows expects for that size.
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
PNG_FROM = 256
SUPERSAMPLE = 6


def hex_rgb(text):
    return tuple(int(text[i : i + 2], 16) / 255.0 for i in (1, 3, 5))


BODY_TOP = hex_rgb("#4A7F93")
BODY_BOTTOM = hex_rgb("#2A5263")
BODY_EDGE = hex_rgb("#173440")
GRILLE = hex_rgb("#172A33")
GRILLE_HOLE = hex_rgb("#6D98A8")
DIAL = hex_rgb("#F5EEDC")
DIAL_TICK = hex_rgb("#7A6A52")
NEEDLE = hex_rgb("#D9382A")
METAL = hex_rgb("#B9C4C9")
METAL_DARK = hex_rgb("#7D8A90")
RING = hex_rgb("#FFFFFF")
REC_TOP = hex_rgb("#F0453A")
REC_BOTTOM = hex_rgb("#B8231B")
SHADOW = (0.0, 0.0, 0.0)


# --- signed distance functions, in pixels; negative inside -----------------


def sd_circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def sd_round_rect(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def f(x, y):
        qx = abs(x - cx) - hx
        qy = abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r

    return f


def sd_segment(ax, ay, bx, by, r):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def f(x, y):
        t = ((x - ax) * dx + (y - ay) * dy) / length2
        t = min(max(t, 0.0), 1.0)
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - r

    return f


def sd_ring(cx, cy, r, half_width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - half_width


# --- paints: colour at a point ---------------------------------------------


def flat(rgb):
    return lambda x, y: rgb


def vertical(top_rgb, bottom_rgb, y0, y1):
    def f(x, y):
        t = min(max((y - y0) / (y1 - y0), 0.0), 1.0)
        return tuple(a + (b - a) * t for a, b in zip(top_rgb, bottom_rgb))

    return f


class Layer:
    """One filled shape: hard edge (antialiased by supersampling) or soft."""

    def __init__(self, sdf, bbox, paint, opacity=1.0, softness=0.0):
        self.sdf = sdf
        self.bbox = bbox
        self.paint = paint
        self.opacity = opacity
        self.softness = softness


class Canvas:
    def __init__(self, size):
        self.size = size
        # premultiplied RGBA floats
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def coverage(self, layer, x, y):
        if layer.softness > 0.0:
            d = layer.sdf(x, y)
            t = min(max(0.5 - d / layer.softness, 0.0), 1.0)
            return t * t * (3.0 - 2.0 * t)
        d = layer.sdf(x, y)
        # Far from the edge the pixel is wholly in or out; only edge pixels
        # pay for the supersampling grid.
        if d >= 0.75:
            return 0.0
        if d <= -0.75:
            return 1.0
        n = SUPERSAMPLE
        inside = 0
        for j in range(n):
            sy = y - 0.5 + (j + 0.5) / n
            for i in range(n):
                if layer.sdf(x - 0.5 + (i + 0.5) / n, sy) < 0.0:
                    inside += 1
        return inside / (n * n)

    def draw(self, layer):
        x0, y0, x1, y1 = layer.bbox
        pad = 1 + int(math.ceil(layer.softness))
        ix0 = max(0, int(math.floor(x0)) - pad)
        iy0 = max(0, int(math.floor(y0)) - pad)
        ix1 = min(self.size, int(math.ceil(x1)) + pad)
        iy1 = min(self.size, int(math.ceil(y1)) + pad)
        for py in range(iy0, iy1):
            for px in range(ix0, ix1):
                cx, cy = px + 0.5, py + 0.5
                a = self.coverage(layer, cx, cy) * layer.opacity
                if a <= 0.0:
                    continue
                r, g, b = layer.paint(cx, cy)
                dst = self.px[py * self.size + px]
                keep = 1.0 - a
                dst[0] = r * a + dst[0] * keep
                dst[1] = g * a + dst[1] * keep
                dst[2] = b * a + dst[2] * keep
                dst[3] = a + dst[3] * keep

    def rgba_rows(self):
        """Straight (non-premultiplied) 8-bit RGBA, top row first."""
        rows = []
        for py in range(self.size):
            row = bytearray()
            for px in range(self.size):
                r, g, b, a = self.px[py * self.size + px]
                if a <= 0.0:
                    row += b"\x00\x00\x00\x00"
                    continue
                row += bytes(
                    (
                        min(255, int(round(r / a * 255))),
                        min(255, int(round(g / a * 255))),
                        min(255, int(round(b / a * 255))),
                        min(255, int(round(a * 255))),
                    )
                )
            rows.append(bytes(row))
        return rows


# --- the picture -------------------------------------------------------------


def scene(size):
    """Layers for one icon size, back to front, in pixel coordinates."""
    s = float(size)
    small = size <= 32
    tiny = size <= 16

    def u(v):
        return v * s

    def edge(v):
        # Whole-pixel edges keep small sizes crisp.
        return round(v * s) if size <= 48 else v * s

    def stroke(v, minimum=1.0):
        return max(v * s, minimum)

    layers = []

    # Antenna, behind the body.
    ant_w = stroke(0.013, 0.5 if tiny else 0.6)
    ax, ay, bx, by = u(0.64), u(0.34), u(0.86), u(0.075)
    layers.append(
        Layer(
            sd_segment(ax, ay, bx, by, ant_w),
            (min(ax, bx) - ant_w, min(ay, by) - ant_w, max(ax, bx) + ant_w, max(ay, by) + ant_w),
            flat(METAL_DARK if small else METAL),
        )
    )
    tip_r = stroke(0.032, 1.0)
    layers.append(Layer(sd_circle(bx, by, tip_r), (bx - tip_r, by - tip_r, bx + tip_r, by + tip_r), flat(METAL_DARK)))

    bx0, by0, bx1, by1 = edge(0.04), edge(0.30), edge(0.92), edge(0.86)
    radius = max(u(0.11), 2.0)

    if size >= 48:
        off = u(0.025)
        layers.append(
            Layer(
                sd_round_rect(bx0 + off * 0.3, by0 + off, bx1 + off * 0.3, by1 + off, radius),
                (bx0, by0, bx1 + off, by1 + off * 2),
                flat(SHADOW),
                opacity=0.30,
                softness=u(0.035),
            )
        )

    # Body: dark rim, then the lighter face inset by the rim width.
    rim = stroke(0.018, 1.0)
    layers.append(Layer(sd_round_rect(bx0, by0, bx1, by1, radius), (bx0, by0, bx1, by1), flat(BODY_EDGE)))
    layers.append(
        Layer(
            sd_round_rect(bx0 + rim, by0 + rim, bx1 - rim, by1 - rim, max(radius - rim, 0.5)),
            (bx0, by0, bx1, by1),
            vertical(BODY_TOP, BODY_BOTTOM, by0, by1),
        )
    )
    if size >= 48:
        # A faint sheen along the top of the face.
        hl = u(0.012)
        layers.append(
            Layer(
                sd_round_rect(bx0 + rim + u(0.05), by0 + rim + hl, bx1 - rim - u(0.05), by0 + rim + hl * 3, hl),
                (bx0, by0, bx1, by0 + u(0.1)),
                flat((1.0, 1.0, 1.0)),
                opacity=0.22,
            )
        )

    # Speaker grille.
    gx, gy, gr = u(0.29), u(0.585), u(0.185)
    if tiny:
        gx, gy, gr = 5.5, 9.5, 3.3
    layers.append(Layer(sd_circle(gx, gy, gr), (gx - gr, gy - gr, gx + gr, gy + gr), flat(GRILLE)))
    if size >= 48:
        pitch = gr / 3.4
        hole_r = pitch * 0.30
        margin = 0.45
        if size <= 64:
            # Whole-pixel pitch centred on a pixel, or the holes blur into a mesh.
            gx, gy = math.floor(gx) + 0.5, math.floor(gy) + 0.5
            pitch = float(max(round(gr / 3.0), 3))
            hole_r = pitch * 0.32
            margin = 0.25
        for j in range(-4, 5):
            for i in range(-4, 5):
                hx = gx + i * pitch
                hy = gy + j * pitch
                if math.hypot(hx - gx, hy - gy) + hole_r > gr - pitch * margin:
                    continue
                layers.append(
                    Layer(
                        sd_circle(hx, hy, hole_r),
                        (hx - hole_r, hy - hole_r, hx + hole_r, hy + hole_r),
                        flat(GRILLE_HOLE),
                    )
                )
    elif not tiny:
        # Too few pixels for holes: a cone ring reads as a speaker instead.
        ring_w = 0.5
        layers.append(
            Layer(sd_ring(gx, gy, gr * 0.55, ring_w), (gx - gr, gy - gr, gx + gr, gy + gr), flat(GRILLE_HOLE))
        )
    else:
        layers.append(Layer(sd_circle(gx, gy, 1.1), (gx - 2, gy - 2, gx + 2, gy + 2), flat(GRILLE_HOLE)))

    # Tuning dial window with scale and needle.
    dx0, dy0, dx1, dy1 = edge(0.53), edge(0.39), edge(0.84), edge(0.53)
    if tiny:
        dx0, dy0, dx1, dy1 = 9.0, 6.0, 14.0, 8.0
    dial_r = max(u(0.025), 0.5)
    layers.append(Layer(sd_round_rect(dx0, dy0, dx1, dy1, dial_r), (dx0, dy0, dx1, dy1), flat(DIAL)))
    if size >= 48:
        tick_w = stroke(0.006, 0.8)
        count = 9
        for k in range(count):
            tx = dx0 + (dx1 - dx0) * (k + 1) / (count + 1)
            long_tick = k % 2 == 0
            ty1 = dy0 + (dy1 - dy0) * (0.62 if long_tick else 0.45)
            layers.append(
                Layer(
                    sd_segment(tx, dy0 + (dy1 - dy0) * 0.22, tx, ty1, tick_w / 2),
                    (tx - tick_w, dy0, tx + tick_w, ty1 + tick_w),
                    flat(DIAL_TICK),
                )
            )
    if not tiny:
        nx = dx0 + (dx1 - dx0) * 0.38
        nw = stroke(0.014, 1.0) / 2
        if small:
            nx = math.floor(nx) + 0.5
        layers.append(
            Layer(
                sd_round_rect(nx - nw, dy0 + u(0.012), nx + nw, dy1 - u(0.012), min(nw, u(0.006))),
                (nx - nw, dy0, nx + nw, dy1),
                flat(NEEDLE),
            )
        )

    # Recording dot with a white ring, sitting on the lower right corner.
    rx, ry, rr = u(0.765), u(0.765), u(0.175)
    ring_w = stroke(0.04, 1.0)
    if tiny:
        rx, ry, rr, ring_w = 12.5, 12.5, 2.4, 1.0
    if size >= 48:
        layers.append(
            Layer(
                sd_circle(rx + u(0.008), ry + u(0.02), rr + ring_w),
                (rx - rr - ring_w, ry - rr - ring_w, rx + rr + ring_w + u(0.04), ry + rr + ring_w + u(0.06)),
                flat(SHADOW),
                opacity=0.35,
                softness=u(0.03),
            )
        )
    outer = rr + ring_w
    layers.append(Layer(sd_circle(rx, ry, outer), (rx - outer, ry - outer, rx + outer, ry + outer), flat(RING)))
    layers.append(
        Layer(sd_circle(rx, ry, rr), (rx - rr, ry - rr, rx + rr, ry + rr), vertical(REC_TOP, REC_BOTTOM, ry - rr, ry + rr))
    )
    if size >= 32:
        # Small specular highlight so the dot reads as a lit button.
        hx, hy, hr = rx - rr * 0.36, ry - rr * 0.40, rr * 0.30
        layers.append(
            Layer(
                sd_circle(hx, hy, hr),
                (hx - hr, hy - hr, hx + hr, hy + hr),
                flat((1.0, 1.0, 1.0)),
                opacity=0.35,
                softness=max(hr * 0.9, 1.0),
            )
        )
    return layers


def render(size):
    canvas = Canvas(size)
    for layer in scene(size):
        canvas.draw(layer)
    return canvas.rgba_rows()


# --- file formats ------------------------------------------------------------


def png_bytes(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def bmp_bytes(size, rows):
    """A DIB as stored inside .ico: BGRA bottom-up, then a 1-bit AND mask."""
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack(
        "<IiiHHIIiiII",
        40,
        size,
        size * 2,  # colour image plus mask
        1,
        32,
        0,
        size * size * 4 + size * mask_stride,
        0,
        0,
        0,
        0,
    )
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = row[x * 4 : x * 4 + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: list of (size, encoded entry)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + directory + data


def write_hicolor(root, name):
    for size in SIZES:
        folder = os.path.join(root, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png_bytes(size, render(size)))


def main(argv):
    if len(argv) == 4 and argv[1] == "--hicolor":
        write_hicolor(argv[2], argv[3])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    target = argv[1] if len(argv) > 1 else os.path.join(here, "tavrin.ico")
    images = []
    for size in SIZES:
        rows = render(size)
        blob = png_bytes(size, rows) if size >= PNG_FROM else bmp_bytes(size, rows)
        images.append((size, blob))
    with open(target, "wb") as f:
        f.write(ico_bytes(images))
    print("wrote %s (%s px)" % (target, ", ".join(str(s) for s, _ in images)))


if __name__ == "__main__":
    main(sys.argv)
