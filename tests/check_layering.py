#!/usr/bin/env python3
"""Checks the tree's layering: check_layering.py <source tree>

A source or header of a folder may include headers of its own folder and of the folders
below it in LAYERS, never of a folder above it. Prints each offending include and exits
with 1; exits with 0 when every include points down.
"""
import os
import re
import sys

# The folders of the program, bottom to top, in the order of README.md's layout table
# (platform, KRVNCommon, KRVNModel, KRVNDLNA, engine, Tavrimo). Where a row of that table
# names several folders, or the table's rows do not follow the links of the folders'
# CMake targets, the order is the one in which the CMakeLists.txt files add the targets
# (each links only targets added before it):
# - the receivers' row: samsung-lg links firetv-roku-dial-relay;
# - the Tavrimo/ rows describe the application's parts, not its layers: runtime, models,
#   PlayVideoFile, screens, the screens' folders, WidgetView and shell follow
#   Tavrimo/CMakeLists.txt, and Tavrimo/ itself (the program: main.cpp and the command-line
#   session) links them all.
# A folder not listed belongs to the nearest listed folder above it in the file system.
LAYERS = [
    "platform",
    "KRVNCommon",
    "KRVNModel",
    "KRVNModel/MediaItems",
    "KRVNDLNA/server",
    "KRVNDLNA/upnp",
    "KRVNDLNA/renderer",
    "KRVNDLNA/receivers/firetv-roku-dial-relay",
    "KRVNDLNA/receivers/samsung-lg",
    "KRVNDLNA/Opencast",
    "KRVNDLNA/facade",
    "engine",
    "Tavrimo/runtime",
    "Tavrimo/models",
    "Tavrimo/PlayVideoFile",
    "Tavrimo/screens",
    "Tavrimo/About",
    "Tavrimo/Bulletin",
    "Tavrimo/CompanionApps",
    "Tavrimo/MirrorScreen",
    "Tavrimo/MainScreen",
    "Tavrimo/Support",
    "Tavrimo/TVDetectionHelp",
    "Tavrimo/WidgetView",
    "Tavrimo/shell",
    "Tavrimo",
]
RANK = {folder: rank for rank, folder in enumerate(LAYERS)}
TOP_FOLDERS = {folder.split("/")[0] for folder in LAYERS}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".h.in", ".cpp.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of(path):
    """The listed folder a file belongs to, or None for a file outside the program."""
    folder = os.path.dirname(path)
    while folder:
        if folder in RANK:
            return folder
        folder = os.path.dirname(folder)
    return None


def sources(root):
    for top in sorted(TOP_FOLDERS):
        for directory, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root)


def included_file(root, source, header, by_name):
    """The tree's file an include names: beside the including file, from the tree's root,
    or (a bare name) through the include folder of any target, which each exports."""
    beside = os.path.normpath(os.path.join(os.path.dirname(source), header))
    if os.path.isfile(os.path.join(root, beside)):
        return beside
    if os.path.isfile(os.path.join(root, header)):
        return os.path.normpath(header)
    if "/" not in header and by_name.get(header):
        return max(by_name[header], key=lambda path: RANK[layer_of(path)])
    return None


def readme_rows(root):
    """The layout table of README.md: for each row, the folders it names in backticks."""
    rows = []
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    table = text.split("## Layout", 1)[1]
    for line in table.splitlines():
        if not line.startswith("| `"):
            if rows:
                break
            continue
        first_cell = line.split("|")[1]
        rows.append([name.rstrip("/") for name in re.findall(r"`([^`]+)`", first_cell)])
    return rows


def readme_rank(rows, folder):
    """The row of the README's table that names a folder (a row may name its parent with
    "…" or "<Screen>" for the folders below it)."""
    for index, names in enumerate(rows):
        for name in names:
            stem = re.sub(r"/(…|<[^>]+>)$", "", name)
            if folder == name or (stem != name and folder.startswith(stem + "/")):
                return index
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = []

    # The list above keeps the README's order: only the Tavrimo/ rows may differ.
    rows = readme_rows(root)
    previous = None
    for folder in LAYERS:
        if folder.split("/")[0] == "Tavrimo":
            continue
        rank = readme_rank(rows, folder)
        if rank is None:
            problems.append(f"check_layering.py: {folder} is not in README.md's layout table")
        elif previous is not None and rank < previous[1]:
            problems.append(f"check_layering.py: {folder} comes after {previous[0]} here but before it in README.md's layout table")
        else:
            previous = (folder, rank)

    files = list(sources(root))
    by_name = {}
    unlisted = set()
    for path in files:
        if layer_of(path) is None:
            unlisted.add(os.path.dirname(path))
        else:
            by_name.setdefault(os.path.basename(path), []).append(path)
    problems += [f"{folder}/: holds sources but is not in check_layering.py's LAYERS" for folder in sorted(unlisted)]

    for path in files:
        own = layer_of(path)
        if own is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                target = included_file(root, path, found.group(1), by_name)
                other = layer_of(target) if target else None
                if other is not None and RANK[other] > RANK[own]:
                    problems.append(f"{path}:{number}: {line.strip()} (folder {own} may not include folder {other})")

    if problems:
        print("Includes that point up the layering (README.md's layout table, tests/check_layering.py):")
        print("\n".join(problems))
        return 1
    print(f"{len(files)} sources of {len(LAYERS)} folders include only their own folder and folders below it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
