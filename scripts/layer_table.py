#!/usr/bin/env python3
"""The layer table in cmake/layers.txt: its one reader.

A row is a named layer: the folders it holds, low to high, and the rows
below it that it includes from. CMake runs this reader at configure time
(--cmake) to create one library per row from its folders' sources and link
it to exactly the rows it names; scripts/check-layers imports it to hold
every include to the same table. Both refuse a table that is malformed,
names a row that is not on a line above it (so the table, and with it the
library graph, stays acyclic), places a folder in two rows, or leaves a
source folder outside every row.
"""
import os
import re
import sys

TABLE = os.path.join("cmake", "layers.txt")
SECTIONS = {"[common]": "common", "[server]": "server"}
SOURCE_ROOTS = {"common": "common", "server": os.path.join("server", "src")}
ROW_NAME = re.compile(r"^[a-z][a-z0-9_]*$")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".c")


class Folder:
    """One entry of a row: a folder below its section's root, or the
    program's one file. A sub-folder that is an entry of its own
    (links/store) is not part of its parent's entry."""

    def __init__(self, path, row, index):
        self.path = path          # "links/store", "main.cpp"
        self.row = row
        self.index = index        # its place in the row, low to high

    @property
    def section(self):
        return self.row.section

    @property
    def is_file(self):
        return self.path.endswith((".cpp", ".c"))


class Row:
    def __init__(self, name, section, line):
        self.name = name          # "stores"
        self.section = section    # "common" or "server"
        self.folders = []         # its entries, low to high
        self.deps = []            # the rows it may include, in table order
        self.line = line

    @property
    def target(self):
        """The CMake library of the row: brellix_stores."""
        return "brellix_" + self.name

    @property
    def is_program(self):
        return any(folder.is_file for folder in self.folders)


def logical_lines(path):
    """[line number, text] per row, its continuation lines joined and the
    comments removed."""
    logical = []
    with open(path, encoding="utf-8") as text:
        for number, raw in enumerate(text, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if line[0].isspace() and logical and logical[-1][1] not in SECTIONS:
                logical[-1][1] += " " + line.strip()
            else:
                logical.append([number, line.strip()])
    return logical


def parse(root):
    """The rows of the table, low to high, and the faults found in it."""
    rows, faults = [], []
    by_name, by_path = {}, {}
    section = None
    for number, line in logical_lines(os.path.join(root, TABLE)):
        where = f"{TABLE}:{number}"
        if line in SECTIONS:
            section = SECTIONS[line]
            continue
        if section is None:
            faults.append(f"{where}: a row before the first section ([common] or [server])")
            continue
        name, equals, rest = line.partition("=")
        name = name.strip()
        entries, _, named = rest.partition(":")
        if not equals or not ROW_NAME.match(name):
            faults.append(f"{where}: expected \"<row> = <folders, low to high> : <rows it includes>\"")
            continue
        if name in by_name:
            faults.append(f"{where}: row {name} is listed twice (first on line {by_name[name].line})")
            continue
        row = Row(name, section, number)
        for path in entries.split():
            path = path.strip("/")
            key = (section, path)
            if key in by_path:
                first = by_path[key].row
                where_first = "earlier in the row" if first is row else f"in row {first.name} on line {first.line}"
                faults.append(f"{where}: {path} is in row {name} and {where_first}: a folder is in one row")
                continue
            folder = Folder(path, row, len(row.folders))
            row.folders.append(folder)
            by_path[key] = folder
        if not row.folders:
            faults.append(f"{where}: row {name} holds no folder")
        if row.is_program and len(row.folders) != 1:
            faults.append(f"{where}: the program's row {name} holds its one file and nothing else")
        for dep in named.split():
            if dep == name:
                faults.append(f"{where}: {name} names itself")
            elif dep not in by_name:
                faults.append(f"{where}: {name} names {dep}, which is not a row on a line above it "
                              "(a row includes only rows below it, so the table stays acyclic)")
            elif section == "common" and by_name[dep].section != "common":
                faults.append(f"{where}: the common row {name} names the server row {dep}")
            elif by_name[dep].is_program:
                faults.append(f"{where}: {name} names {dep}, a program, which nothing links")
            elif by_name[dep] in row.deps:
                faults.append(f"{where}: {name} names {dep} twice")
            else:
                row.deps.append(by_name[dep])
        rows.append(row)
        by_name[name] = row
    return rows, faults


def folders_of(rows):
    return [folder for row in rows for folder in row.folders]


def by_length(rows):
    """The entries of every row, longest path first, for folder_of."""
    return sorted(folders_of(rows), key=lambda folder: len(folder.path), reverse=True)


def folder_of(longest, section, relative):
    """The entry that a path below a section's root belongs to: the longest
    entry that is the path itself or a folder above it."""
    for folder in longest:
        if folder.section == section and (relative == folder.path or relative.startswith(folder.path + "/")):
            return folder
    return None


def coverage_faults(root, rows):
    """Every folder of a source root belongs to an entry: a new module is
    placed in the table when it is created. A folder some of whose
    sub-folders are entries of their own may hold no file outside them
    unless it is an entry too."""
    faults = []
    entries = folders_of(rows)
    longest = by_length(rows)
    for section, base in SOURCE_ROOTS.items():
        top = os.path.join(root, base)
        if not os.path.isdir(top):
            continue
        for entry in sorted(os.listdir(top)):
            full = os.path.join(top, entry)
            if os.path.isdir(full):
                if folder_of(longest, section, entry) is None and not any(
                        folder.section == section and folder.path.startswith(entry + "/") for folder in entries):
                    faults.append(f"{base}/{entry}/: folder missing from the layer table in {TABLE}")
                    continue
                for folder, _, names in os.walk(full):
                    for name in names:
                        if not name.endswith(SOURCE_SUFFIXES):
                            continue
                        relative = os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/")
                        if folder_of(longest, section, relative) is None:
                            faults.append(f"{base}/{relative}: in no row of the layer table in {TABLE}")
            elif section == "server" and entry.endswith((".cpp", ".c")) and folder_of(longest, section, entry) is None:
                faults.append(f"{base}/{entry}: in no row of the layer table in {TABLE}")
    for folder in entries:
        if not os.path.exists(os.path.join(root, SOURCE_ROOTS[folder.section], folder.path)):
            faults.append(f"{TABLE}:{folder.row.line}: row {folder.row.name} holds {folder.path}, "
                          f"which is no folder or file of {SOURCE_ROOTS[folder.section]}/")
    return faults


def load(root):
    """The rows and every fault of the table and of the folders it covers."""
    rows, faults = parse(root)
    if not faults:
        faults = coverage_faults(root, rows)
    return rows, faults


def cmake_lines(rows):
    """The table for CMake, one line per row and then one per entry:
    row|<row>|<section>|<library or "program">|<libraries it links>
    folder|<row>|<path>|<its sub-folders that are entries of their own>
    with the items of the last field apart by commas."""
    lines = []
    entries = folders_of(rows)
    for row in rows:
        kind = "program" if row.is_program else row.target
        lines.append("|".join(["row", row.name, row.section, kind, ",".join(dep.target for dep in row.deps)]))
    for folder in entries:
        inner = [other.path[len(folder.path) + 1:] for other in entries
                 if other.section == folder.section and other.path.startswith(folder.path + "/")]
        lines.append("|".join(["folder", folder.row.name, folder.path, ",".join(inner)]))
    return lines


INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def included_rows(root, rows, sources):
    """The rows whose headers the given sources (tests, benchmarks) include,
    directly or through headers of their own tree that they include."""
    longest = by_length(rows)
    firsts = {folder.path.split("/")[0]: folder.section for folder in longest}
    tests = os.path.join(root, "tests")
    found, seen, pending = set(), set(), [os.path.abspath(source) for source in sources]
    while pending:
        path = pending.pop()
        if path in seen or not os.path.isfile(path):
            continue
        seen.add(path)
        with open(path, encoding="utf-8", errors="replace") as text:
            for line in text:
                match = INCLUDE_RE.match(line)
                if not match:
                    continue
                target = match.group(1)
                section = firsts.get(target.split("/")[0])
                folder = folder_of(longest, section, os.path.dirname(target)) if section and "/" in target else None
                if folder is not None and not folder.is_file:
                    found.add(folder.row.name)
                    continue
                for base in (os.path.dirname(path), tests):
                    candidate = os.path.abspath(os.path.join(base, target))
                    if os.path.isfile(candidate) and candidate.startswith(os.path.abspath(root) + os.sep):
                        pending.append(candidate)
                        break
    return [row for row in rows if row.name in found]


def main(argv):
    root = argv[argv.index("--root") + 1] if "--root" in argv else os.path.join(os.path.dirname(__file__), "..")
    rows, faults = load(root)
    if faults:
        print("layer table: " + TABLE + " does not hold:", file=sys.stderr)
        for fault in faults:
            print("  " + fault, file=sys.stderr)
        return 1
    if "--cmake" in argv:
        print("\n".join(cmake_lines(rows)))
    elif "--included-by" in argv:
        # The libraries that the sources after the flag use, for a test or
        # benchmark executable (";"-separated, as CMake lists are).
        sources = argv[argv.index("--included-by") + 1:]
        print(";".join(row.target for row in included_rows(root, rows, sources)), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
