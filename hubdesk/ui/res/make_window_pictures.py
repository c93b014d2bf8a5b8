#!/usr/bin/env python3
"""Draws the pictures of Hub Desk's main window and writes them beside this script.

342.ico ... 367.ico  the tree's pictures, 16 x 16: server box (342), printer or MFP (343), scanner (344),
                     mass storage (345), audio (346), HID (366), any other device (367)
ZEV_logo.ico         the program's icon (tray and window), a hub with four links, 16, 32 and 48 pixels
312.ico              the window's icon drawn when it is minimised: the same logo
331.bmp ... 355.bmp  the six buttons' pictures, 32 x 32: Configure (331), Auto-Connect Printer (347),
                     Connect (349), Disconnect (351), Network Scanner (353), Request (355)
357.bmp ... 365.bmp  the context menus' item pictures, 13 x 13: Add (357) and Delete (358) of the
                     auto-connect popup, Configure (359), Connect (360), Disconnect (361), Network
                     Scanner (362), Request (363), Add Auto-Connect Printer (364), Delete it (365)

The .ico files hold PNG entries (the form the program's icon loader reads); the button pictures are
24-bit BMP files. Run it again after changing a drawing; the files are kept in the repository.
"""
import math
import os
import struct
import zlib

import make_pictures  # its BMP writer

HERE = os.path.dirname(os.path.abspath(__file__))


def png_bytes(size, pixel):
    """pixel(x, y) -> (r, g, b, a) or None for transparent; coordinates scaled to a 16-unit square."""
    raw = bytearray()
    scale = 16.0 / size
    for y in range(size):
        raw.append(0)
        for x in range(size):
            # Four samples a pixel, so the small drawings keep soft edges.
            acc = [0, 0, 0, 0]
            for sy in (0.25, 0.75):
                for sx in (0.25, 0.75):
                    c = pixel((x + sx) * scale, (y + sy) * scale)
                    if c is not None:
                        r, g, b = c[:3]
                        a = c[3] if len(c) > 3 else 255
                        acc[0] += r * a
                        acc[1] += g * a
                        acc[2] += b * a
                        acc[3] += a
            if acc[3] == 0:
                raw += bytes((0, 0, 0, 0))
            else:
                raw += bytes((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], acc[3] // 4))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def ico(path, sizes, pixel):
    """An icon file: the directory, then one PNG picture per size."""
    pictures = [png_bytes(s, pixel) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, pictures):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(pictures))


def bmp(path, size, pixel, back=(255, 255, 255)):
    """A 24-bit BMP; transparent parts of the drawing lie on `back`."""
    scale = 16.0 / size
    make_pictures.bmp(path, size, size, lambda x, y: (pixel((x + 0.5) * scale, (y + 0.5) * scale) or back)[:3])


def seg(x, y, x0, y0, x1, y1):
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy or 1)))
    return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))


def box(x, y, x0, y0, x1, y1):
    return x0 <= x < x1 and y0 <= y < y1


DARK = (50, 55, 70)
BLUE = (40, 100, 200)
LIGHT = (230, 236, 245)


# ---- the tree's pictures (16 units)

def server(x, y):
    if box(x, y, 1, 4, 15, 12):
        if box(x, y, 2, 5, 14, 11):
            return (90, 130, 190) if y < 8 else (70, 110, 170)
        return DARK
    if box(x, y, 3, 12, 5, 14) or box(x, y, 11, 12, 13, 14):
        return DARK
    if math.hypot(x - 12, y - 8) < 1.0:
        return (80, 230, 90)
    return None


def printer(x, y):
    if box(x, y, 4, 1, 12, 6):
        return (250, 250, 250) if box(x, y, 5, 2, 11, 6) else DARK
    if box(x, y, 1, 6, 15, 12):
        if math.hypot(x - 12.5, y - 8) < 0.9:
            return (80, 230, 90)
        return (120, 125, 140) if box(x, y, 2, 7, 14, 11) else DARK
    if box(x, y, 4, 12, 12, 15):
        return (250, 250, 250) if box(x, y, 5, 12, 11, 14) else DARK
    return None


def scanner(x, y):
    if box(x, y, 1, 8, 15, 13):
        return (130, 135, 150) if box(x, y, 2, 9, 14, 12) else DARK
    if seg(x, y, 2, 7, 14, 3) < 0.8:
        return DARK
    if box(x, y, 3, 10, 13, 11):
        return (120, 220, 255)
    return None


def storage(x, y):
    if box(x, y, 5, 1, 11, 5):
        return (200, 200, 200) if not box(x, y, 6, 2, 10, 4) else (120, 120, 120)
    if box(x, y, 3, 5, 13, 15):
        return (210, 140, 40) if box(x, y, 4, 6, 12, 14) else DARK
    return None


def audio(x, y):
    if box(x, y, 2, 6, 6, 10):
        return DARK
    if seg(x, y, 6, 6, 10, 2) < 0.8 or seg(x, y, 6, 10, 10, 14) < 0.8 or box(x, y, 9.5, 2, 10.5, 14):
        return DARK
    if x < 10.3 and seg(x, y, 6, 8, 10, 3) < 10 and x > 6 and abs(y - 8) < (x - 6) + 2:
        return (90, 130, 190)
    r = math.hypot(x - 10, y - 8)
    if x > 11 and (abs(r - 3.5) < 0.5 or abs(r - 5.5) < 0.5):
        return BLUE
    return None


def hid(x, y):
    # A mouse: an egg shape with a button line and a cable.
    if ((x - 8) / 4.5) ** 2 + ((y - 9.5) / 5.5) ** 2 < 1:
        if ((x - 8) / 3.7) ** 2 + ((y - 9.5) / 4.7) ** 2 < 1:
            if box(x, y, 7.5, 4, 8.5, 9) or box(x, y, 3, 8.5, 13, 9.3):
                return DARK
            return (225, 228, 235)
        return DARK
    if seg(x, y, 8, 4, 8, 0.5) < 0.6:
        return DARK
    return None


def other(x, y):
    # A plug.
    if box(x, y, 4, 6, 12, 12):
        return (120, 125, 140) if box(x, y, 5, 7, 11, 11) else DARK
    if box(x, y, 5.5, 2, 7, 6) or box(x, y, 9, 2, 10.5, 6):
        return (200, 170, 60)
    if box(x, y, 7, 12, 9, 15.5):
        return DARK
    return None


# ---- the program's logo: a hub with four links

def logo(x, y):
    cx, cy = 8, 8
    if math.hypot(x - cx, y - cy) < 7.6:
        base = (30, 80, 170) if math.hypot(x - cx, y - cy) < 7.0 else (15, 40, 100)
        for lx, ly in ((3.5, 3.5), (12.5, 3.5), (3.5, 12.5), (12.5, 12.5)):
            if math.hypot(x - lx, y - ly) < 1.5:
                return (255, 255, 255)
            if seg(x, y, cx, cy, lx, ly) < 0.6:
                return (190, 215, 250)
        if math.hypot(x - cx, y - cy) < 2.6:
            return (255, 196, 60)
        return base
    return None


# ---- the buttons' pictures (drawn on white, 32 pixels)

def configure(x, y):
    r = math.hypot(x - 8, y - 8)
    a = math.atan2(y - 8, x - 8)
    teeth = 5.6 + (0.9 if math.cos(8 * a) > 0 else 0)
    if r < 2.0:
        return None
    if r < teeth:
        return (110, 120, 140)
    return None


def auto_printer(x, y):
    c = printer(x, y)
    if c is not None:
        return c
    return None


def connect(x, y):
    if seg(x, y, 2, 8, 14, 8) < 0.9:
        return (30, 150, 60)
    if seg(x, y, 14, 8, 10, 4) < 0.9 or seg(x, y, 14, 8, 10, 12) < 0.9:
        return (30, 150, 60)
    return None


def disconnect(x, y):
    if seg(x, y, 2, 8, 6, 8) < 0.9 or seg(x, y, 10, 8, 14, 8) < 0.9:
        return (200, 40, 40)
    if seg(x, y, 6.5, 4, 9.5, 12) < 0.7:
        return DARK
    return None


def request(x, y):
    if seg(x, y, 3, 12, 3, 4) < 0.8 or seg(x, y, 3, 4, 13, 4) < 0.8:
        return BLUE
    if seg(x, y, 13, 4, 10, 1.5) < 0.8 or seg(x, y, 13, 4, 10, 6.5) < 0.8:
        return BLUE
    if math.hypot(x - 10, y - 11) < 3:
        return (240, 180, 40) if math.hypot(x - 10, y - 11) < 2.2 else DARK
    return None


def network_scanner(x, y):
    c = scanner(x, y + 2)
    if c is not None:
        return c
    r = math.hypot(x - 12, y - 3)
    if x > 12 and y < 3 and (abs(r - 1.5) < 0.4 or abs(r - 3.0) < 0.4):
        return BLUE
    return None


def plus(x, y):
    if seg(x, y, 8, 3, 8, 13) < 1.6 or seg(x, y, 3, 8, 13, 8) < 1.6:
        return (30, 150, 60)
    return None


def minus(x, y):
    if seg(x, y, 3, 8, 13, 8) < 1.6:
        return (200, 40, 40)
    return None


if __name__ == "__main__":
    for number, drawing in ((342, server), (343, printer), (344, scanner), (345, storage), (346, audio),
                            (366, hid), (367, other)):
        ico(os.path.join(HERE, "%d.ico" % number), (16,), drawing)
    ico(os.path.join(HERE, "ZEV_logo.ico"), (16, 32, 48), logo)
    ico(os.path.join(HERE, "312.ico"), (16, 32, 48), logo)
    for number, drawing in ((331, configure), (347, auto_printer), (349, connect), (351, disconnect),
                            (353, network_scanner), (355, request)):
        bmp(os.path.join(HERE, "%d.bmp" % number), 32, drawing)
    for number, drawing in ((357, plus), (358, minus), (359, configure), (360, connect), (361, disconnect),
                            (362, network_scanner), (363, request), (364, plus), (365, minus)):
        bmp(os.path.join(HERE, "%d.bmp" % number), 13, drawing)
