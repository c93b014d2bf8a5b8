#!/usr/bin/env python3
"""Draws the pictures of the two device-request windows and writes them as PNG files beside this script.

SendRequestDlg.png     asking for a device: a hand-over arrow between two computers
SendRequestDlgYes.png  the device was handed over: a green tick
SendRequestDlgNo.png   the request was refused: a red cross
RecieveRequestDlg.png  another computer asks: an arrow coming in towards this computer

Run it again after changing a drawing; the files are kept in the repository.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 96


def png(path, pixel):
    """pixel(x, y) -> (r, g, b), y counted from the top."""
    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)  # no filter
        for x in range(SIZE):
            raw += bytes(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
                + chunk(b"IEND", b""))


def near_segment(x, y, x0, y0, x1, y1):
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy)))
    return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))


def background(x, y):
    v = 246 - int(18 * y / SIZE)
    return (v, v, 252)


def computer(x, y, left):
    """A small screen with a stand, its left edge at `left`."""
    if left <= x < left + 30 and 30 <= y < 52:
        inner = left + 3 <= x < left + 27 and 33 <= y < 49
        return (120, 170, 230) if inner else (60, 60, 70)
    if left + 12 <= x < left + 18 and 52 <= y < 58:
        return (60, 60, 70)
    if left + 6 <= x < left + 24 and 58 <= y < 61:
        return (60, 60, 70)
    return None


def arrow(x, y, x0, x1, yy, colour):
    if near_segment(x, y, x0, yy, x1, yy) < 2.5:
        return colour
    head = 1 if x1 > x0 else -1
    if near_segment(x, y, x1, yy, x1 - head * 8, yy - 7) < 2.5 or near_segment(x, y, x1, yy, x1 - head * 8, yy + 7) < 2.5:
        return colour
    return None


def send(x, y):
    return computer(x, y, 4) or computer(x, y, 62) or arrow(x, y, 36, 58, 44, (30, 90, 200)) or background(x, y)


def receive(x, y):
    return computer(x, y, 4) or computer(x, y, 62) or arrow(x, y, 58, 36, 44, (20, 140, 40)) or background(x, y)


def tick(x, y):
    if near_segment(x, y, 22, 50, 40, 70) < 6 or near_segment(x, y, 40, 70, 76, 26) < 6:
        return (0, 153, 0)
    return background(x, y)


def cross(x, y):
    if near_segment(x, y, 24, 24, 72, 72) < 6 or near_segment(x, y, 72, 24, 24, 72) < 6:
        return (220, 0, 0)
    return background(x, y)


if __name__ == "__main__":
    png(os.path.join(HERE, "SendRequestDlg.png"), send)
    png(os.path.join(HERE, "SendRequestDlgYes.png"), tick)
    png(os.path.join(HERE, "SendRequestDlgNo.png"), cross)
    png(os.path.join(HERE, "RecieveRequestDlg.png"), receive)
