#!/usr/bin/env python3
"""Checks that the source folders' includes point down the layers, and that the files of a
folder do not include each other in a circle.

Layers, top to bottom: sso; transport; registry and security; foundation; platform; the exported
header and the stand-ins' headers. A file of src/ may include its own folder and the layers below
its own. Inside a folder, a file and its header count as one: x.cpp including y.h and y.cpp
including x.h is a circle, and so is a .cpp that includes the header of a class that includes
the .cpp's own header (to define a member of that class there, say).

Usage: scripts/check-includes.py [SOURCE_DIR]   (the repository root; default: this script's)
Prints each fault and exits 1 when there is one.
"""

import pathlib
import re
import sys

LAYERS = {"platform": 1, "foundation": 2, "registry": 3, "security": 3, "transport": 4, "sso": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(root):
    """(file, included path) for each quoted include of src/."""
    for path in sorted((root / "src").glob("*/*")):
        if path.suffix in (".h", ".cpp"):
            for included in INCLUDE.findall(path.read_text()):
                yield path.relative_to(root), included


def circles(folder, edges):
    """The circles among a folder's files; `edges` maps a file's stem to the stems it includes."""
    found = []
    state = {}

    # Depth-first search; a file met again while it is still on the path closes a circle.
    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                found.append(f"{folder} files in a circle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    return found


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    # The exported header and the stand-ins' headers lie beneath every folder of src/.
    bottom = {p.name for p in (root / "include").iterdir()}
    bottom |= {p.name for p in root.glob("standins/*/include/*")}

    faults = []
    inside = {}
    for path, included in includes(root):
        folder, stem = path.parent.name, path.stem
        target = included.split("/")[0] if "/" in included else folder
        if folder not in LAYERS:
            faults.append(f"src/{folder}/ has no layer in {pathlib.Path(__file__).name}")
        elif target != folder and target not in bottom and LAYERS.get(target, 99) >= LAYERS[folder]:
            faults.append(f"{path}: includes {included}, which is not below {folder}")
        if target == folder:
            other = pathlib.Path(included).stem
            if other != stem:
                inside.setdefault(folder, {}).setdefault(stem, set()).add(other)

    for folder in sorted(inside):
        faults += circles(folder, inside[folder])

    for fault in dict.fromkeys(faults):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
