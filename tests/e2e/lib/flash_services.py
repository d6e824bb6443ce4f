#!/usr/bin/env python3
"""Clears or sets service flags in the valid parameter set of a flash image.

  flash_services.py IMAGE clear|set MASK

The image holds the parameter blocks at 0 and 512: an in-use marker and a
state word (0x5555 each for the valid set), then one parameter byte per
16-bit word. The application record starts at parameter byte 28; its
service flags are its byte 8.
"""
import sys

SERVICES = 4 + 2 * (28 + 8)

image, action, mask = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
data = bytearray(open(image, "rb").read())
for block in (0, 512):
    if data[block:block + 4] == b"\x55\x55\x55\x55":
        at = block + SERVICES
        data[at] = data[at] & ~mask if action == "clear" else data[at] | mask
        open(image, "wb").write(data)
        sys.exit(0)
sys.exit("no valid parameter set in " + image)
