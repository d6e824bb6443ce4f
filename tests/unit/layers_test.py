#!/usr/bin/env python3
"""Every include of the firmware and the simulator points down the layers.

Usage: layers_test.py SOURCE_DIR. Prints each include that points up (or,
from the firmware, into the simulator beyond its hooks and register image)
and exits 1 when there is one.
"""
import pathlib
import re
import sys

# Top to bottom; a folder may include itself and any folder below it.
LAYERS = ["app", "services", "stack", "hw", "kernel", "chip", "sim", "draw", "base"]
FIRMWARE = {"app", "services", "stack", "hw", "kernel", "chip"}
# What the firmware may read of the simulator.
SEAM = {"sim/sim_hooks.h", "sim/registers.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"')


def faults(root):
    rank = {folder: len(LAYERS) - i for i, folder in enumerate(LAYERS)}
    for folder in LAYERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) not in rank:
                    continue
                target = match.group(1)
                header = f"{target}/{match.group(2)}"
                where = f"{path.relative_to(root)}:{number}"
                if rank[target] > rank[folder]:
                    yield f"{where}: {folder}/ includes {header}, a layer above it"
                elif folder in FIRMWARE and target == "sim" and header not in SEAM:
                    yield (f"{where}: the firmware includes {header}; it reads only "
                           + " and ".join(sorted(SEAM)) + " of the simulator")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    found = list(faults(pathlib.Path(sys.argv[1])))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
