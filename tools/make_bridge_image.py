#!/usr/bin/env python3
"""Builds the bridge program image the driver embeds and loads into a bridge without a program.

The image is ours: a minimal 8051 program that the simulated bridge recognises and checks, not
the receiver maker's program. Layout (8,192 bytes, loaded at bridge address 0x0000):

    0x0000-0x0002  LJMP to the program entry (0x02, target big-endian, below 0x2000)
    0x0003-0x0032  interrupt vectors, each a RETI
    0x0040-0x0047  "VESKBRDG"
    0x0048-0x0049  program version, big-endian
    0x0050-...     the idle program: stack set up, interrupts off, processor idles in a loop
    ...-0x1FFD     zero
    0x1FFE-0x1FFF  CRC-16/CCITT-FALSE over 0x0000-0x1FFD, big-endian

Usage:
    tools/make_bridge_image.py                      # writes the image into the driver's tree
    tools/make_bridge_image.py --output other.bin   # somewhere else
    tools/make_bridge_image.py --check image.bin    # validates an image, prints what is wrong
"""

import argparse
import pathlib
import sys

IMAGE_SIZE = 8192
MAGIC_OFFSET = 0x40
MAGIC = b"VESKBRDG"
VERSION_OFFSET = 0x48
VERSION = 0x0100
ENTRY = 0x0050
CRC_OFFSET = IMAGE_SIZE - 2

# 8051 interrupt vectors: external 0, timer 0, external 1, timer 1, serial, timer 2.
INTERRUPT_VECTORS = (0x03, 0x0B, 0x13, 0x1B, 0x23, 0x2B)
RETI = 0x32

# The idle program at ENTRY.
IDLE_PROGRAM = bytes([
    0x75, 0x81, 0x2F,  # MOV  SP,#2Fh     stack above the register banks and bit space
    0xC2, 0xAF,        # CLR  EA          no interrupts
    0x43, 0x87, 0x01,  # loop: ORL PCON,#01h   idle until something wakes the processor
    0x80, 0xFB,        # SJMP loop
])

DEFAULT_OUTPUT = (pathlib.Path(__file__).resolve().parent.parent /
                  "driver/source/bda_capture/firmware/bridge_program.bin")


def crc16_ccitt_false(data: bytes) -> int:
    """CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final xor."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def build_image() -> bytes:
    image = bytearray(IMAGE_SIZE)
    image[0:3] = bytes([0x02, ENTRY >> 8, ENTRY & 0xFF])
    for vector in INTERRUPT_VECTORS:
        image[vector] = RETI
    image[MAGIC_OFFSET:MAGIC_OFFSET + len(MAGIC)] = MAGIC
    image[VERSION_OFFSET:VERSION_OFFSET + 2] = VERSION.to_bytes(2, "big")
    image[ENTRY:ENTRY + len(IDLE_PROGRAM)] = IDLE_PROGRAM
    image[CRC_OFFSET:] = crc16_ccitt_false(bytes(image[:CRC_OFFSET])).to_bytes(2, "big")
    return bytes(image)


def problems(image: bytes) -> list:
    """What keeps `image` from being a valid bridge program image; empty when it is one."""
    if len(image) != IMAGE_SIZE:
        return [f"holds {len(image)} bytes, not {IMAGE_SIZE}"]
    found = []
    target = int.from_bytes(image[1:3], "big")
    if image[0] != 0x02 or target >= IMAGE_SIZE:
        found.append("does not start with an LJMP into the image")
    if image[MAGIC_OFFSET:MAGIC_OFFSET + len(MAGIC)] != MAGIC:
        found.append(f"has no {MAGIC.decode()} mark at 0x{MAGIC_OFFSET:04X}")
    stored = int.from_bytes(image[CRC_OFFSET:], "big")
    computed = crc16_ccitt_false(image[:CRC_OFFSET])
    if stored != computed:
        found.append(f"CRC 0x{stored:04X} stored, 0x{computed:04X} computed")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--check", type=pathlib.Path, help="validate this image instead")
    args = parser.parse_args()

    assert crc16_ccitt_false(b"123456789") == 0x29B1  # the algorithm's published check value

    if args.check is not None:
        try:
            image = args.check.read_bytes()
        except OSError as error:
            print(f"{args.check}: {error.strerror}", file=sys.stderr)
            return 1
        found = problems(image)
        for problem in found:
            print(f"{args.check}: {problem}", file=sys.stderr)
        if not found:
            version = int.from_bytes(image[VERSION_OFFSET:VERSION_OFFSET + 2], "big")
            print(f"{args.check}: valid bridge program image, version {version >> 8}.{version & 0xFF}")
        return 1 if found else 0

    image = build_image()
    assert not problems(image)
    args.output.write_bytes(image)
    print(f"{args.output}: {len(image)} bytes, CRC 0x{int.from_bytes(image[CRC_OFFSET:], 'big'):04X}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
