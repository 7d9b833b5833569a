#!/usr/bin/env python3
"""The floors of src/: no file includes anything from a folder above its own.

Every project include is written from the one include root, src/
("network/FFNN.h"); a file may include its own folder and the floors below
it, never one above, nor a folder beside its own on the same floor. The
generated headers (the build record, the built defaults) are the only
project includes without a folder.

Usage: floors_test.py SRC_DIR
"""
import pathlib
import re
import sys

# Bottom to top; folders on one floor stand on nothing of each other.
FLOORS = [
    {"base", "language"},
    {"problems"},
    {"kernels"},
    {"network"},
    {"ensemble"},
    {"settings"},
    {"run"},
]
GENERATED = {"BuildRecord.h", "ExperimentConfig.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def floor_of(folder):
    for level, folders in enumerate(FLOORS):
        if folder in folders:
            return level
    return None


def problems(src):
    found = []
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in (".h", ".cpp", ".in"):
            continue
        relative = path.relative_to(src)
        if len(relative.parts) != 2:
            found.append(f"{relative}: every source file lives in a floor's folder")
            continue
        own = relative.parts[0]
        own_floor = floor_of(own)
        if own_floor is None:
            found.append(f"{relative}: the folder {own}/ is on no floor (tests/floors_test.py lists them)")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            parts = target.split("/")
            if len(parts) == 1:
                if target not in GENERATED:
                    found.append(f"{relative}:{number}: \"{target}\" is not written from the include root")
                continue
            if len(parts) != 2 or not (src / target).is_file():
                found.append(f"{relative}:{number}: \"{target}\" is no file of src/")
                continue
            folder = parts[0]
            if folder == own:
                continue
            level = floor_of(folder)
            if level is None or level > own_floor:
                found.append(f"{relative}:{number}: {own}/ includes \"{target}\" from the floor above")
            elif level == own_floor:
                found.append(f"{relative}:{number}: {own}/ includes \"{target}\" from {folder}/ beside it")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    found = problems(src)
    for line in found:
        print(f"floors: {line}", file=sys.stderr)
    if found:
        return 1
    print(f"floors: {sum(1 for p in src.rglob('*') if p.is_file())} files, no include runs back up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
