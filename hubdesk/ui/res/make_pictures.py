#!/usr/bin/env python3
"""Draws the pictures Hub Desk's dialogs show and writes them as 24-bit BMP files beside this script.

HDU_About.bmp  the about box's background: a light gradient with a small hub and its links in the corner
369.bmp        the notice window's band
338.bmp        the general page's picture of the server name (a box with a label)
339.bmp        the general page's picture of the address part (linked nodes)
340.bmp        the login dialog's picture (a key)

Run it again after changing a drawing; the files are kept in the repository.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def bmp(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b), y counted from the top."""
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up rows
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def near_segment(x, y, x0, y0, x1, y1):
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy)))
    return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))


def about(x, y):
    """Light, so that the texts painted over it in the default colour (black) stay readable."""
    w, h = 200, 125
    base = mix((246, 249, 253), (208, 226, 245), (x + y) / float(w + h))
    hub = (30, 30)
    links = [(10, 10), (10, 52), (54, 8), (56, 52)]
    for lx, ly in links:
        if near_segment(x, y, hub[0], hub[1], lx, ly) < 1.2:
            return (70, 120, 190)
        if math.hypot(x - lx, y - ly) < 4:
            return (40, 90, 170)
    if math.hypot(x - hub[0], y - hub[1]) < 7:
        return (240, 160, 40)
    if y >= h - 3:  # a thin band along the bottom edge
        return (40, 90, 170)
    return base


def band(x, y):
    w, h = 223, 40
    base = mix((24, 96, 170), (120, 190, 240), x / float(w))
    if 8 <= x < 32 and 8 <= y < 32:  # a printer-like block
        if 12 <= y < 16 or 24 <= y < 28:
            return (240, 240, 240)
        return (40, 40, 60)
    if y >= h - 3:
        return (255, 196, 60)
    return base


def name_picture(x, y):
    if 6 <= x < 42 and 12 <= y < 36:
        if 10 <= x < 38 and 18 <= y < 24:
            return (255, 255, 255)
        return (60, 110, 180)
    return (236, 236, 236)


def address_picture(x, y):
    nodes = [(10, 10), (38, 10), (24, 38)]
    for i, (ax, ay) in enumerate(nodes):
        bx, by = nodes[(i + 1) % 3]
        if near_segment(x, y, ax, ay, bx, by) < 1.0:
            return (90, 90, 90)
    for nx, ny in nodes:
        if math.hypot(x - nx, y - ny) < 6:
            return (40, 150, 90)
    return (236, 236, 236)


def key_picture(x, y):
    if math.hypot(x - 20, y - 32) < 13 and math.hypot(x - 20, y - 32) >= 6:
        return (220, 170, 40)
    if 30 <= x < 58 and 29 <= y < 35:
        return (220, 170, 40)
    if (46 <= x < 50 or 53 <= x < 57) and 35 <= y < 42:
        return (220, 170, 40)
    return (236, 236, 236)


if __name__ == "__main__":
    bmp(os.path.join(HERE, "HDU_About.bmp"), 200, 125, about)
    bmp(os.path.join(HERE, "369.bmp"), 223, 40, band)
    bmp(os.path.join(HERE, "338.bmp"), 48, 48, name_picture)
    bmp(os.path.join(HERE, "339.bmp"), 48, 48, address_picture)
    bmp(os.path.join(HERE, "340.bmp"), 64, 64, key_picture)
