#!/usr/bin/env python3
"""Fails when a library folder under src/ includes a header of a folder it
does not sit on. LAYERS mirrors the DEPS of each folder's CMakeLists.txt."""
import pathlib
import re
import sys

LAYERS = {
    "core": [],
    "store": ["core"],
    "media": ["store"],
    "views": ["store"],
    "memory": ["store"],
    "dispatch": ["store", "views", "memory"],
    "sources": ["dispatch"],
    "music": ["media", "dispatch"],
    "social": ["sources"],
}


def reach(folder, seen=None):
    seen = set() if seen is None else seen
    if folder not in seen:
        seen.add(folder)
        for lower in LAYERS[folder]:
            reach(lower, seen)
    return seen


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "src"
    include = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".inc"):
            continue
        folder = path.relative_to(src).parts[0]
        if folder == "bin":
            continue
        if folder not in LAYERS:
            faults.append(f"{path}: folder {folder} has no layer")
            continue
        allowed = reach(folder)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = include.match(line)
            if match and match.group(1) in LAYERS and match.group(1) not in allowed:
                faults.append(f"{path}:{number}: {folder} includes {match.group(1)}")
    for fault in faults:
        print(fault)
    print(f"layering: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
