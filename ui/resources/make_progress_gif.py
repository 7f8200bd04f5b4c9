#!/usr/bin/env python3
"""Writes animated_progress.gif, the Send & Receive animation: five dots with a wave of blue
running through them, 12 frames of 80 ms, looping. Standard library only; the image data is
LZW-coded with a clear code every 126 pixels, so every code keeps 8 bits."""
import math
import struct
import sys

W, H, FRAMES, DOTS = 64, 16, 12, 5
BACKGROUND = (255, 255, 255)
LIGHT = (200, 215, 235)
DARK = (27, 79, 145)


def palette():
    colours = [BACKGROUND]
    for i in range(1, 128):
        t = (i - 1) / 126.0
        colours.append(tuple(round(LIGHT[c] + (DARK[c] - LIGHT[c]) * t) for c in range(3)))
    return colours


def frame(n):
    pixels = bytearray(W * H)
    for d in range(DOTS):
        phase = (n / FRAMES) * 2 * math.pi - d * (2 * math.pi / DOTS) * 0.6
        level = 1 + round(126 * (0.5 + 0.5 * math.cos(phase)) ** 2)
        cx, cy, r = 8 + d * 12, H / 2, 4.2
        for y in range(H):
            for x in range(W):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    pixels[y * W + x] = level
    return pixels


def lzw(pixels):
    codes = []
    for i, p in enumerate(pixels):
        if i % 126 == 0:
            codes.append(128)  # clear
        codes.append(p)
    codes.append(129)  # end of information
    out, acc, bits = bytearray(), 0, 0
    for c in codes:
        acc |= c << bits
        bits += 8
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    blocks = bytearray([7])  # LZW minimum code size
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return blocks + b"\x00"


def main(path):
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", W, H, 0xF6, 0, 0)  # global table of 128 colours
    for colour in palette():
        data += bytes(colour)
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for n in range(FRAMES):
        data += b"\x21\xF9\x04\x00" + struct.pack("<H", 8) + b"\x00\x00"  # 80 ms
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, W, H, 0)
        data += lzw(frame(n))
    data += b"\x3B"
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "animated_progress.gif")
