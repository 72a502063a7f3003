#!/usr/bin/env python3
"""The module table in cmake/layers.txt: its one reader.

CMake runs it at configure time (--cmake) to create one library per row and
link each to exactly the rows it names; scripts/check-layers imports it to
hold every include to the same rows. Both refuse a table that is malformed,
names a row that is not on a line above it (so the table, and with it the
library graph, stays acyclic), or leaves a source folder outside every row.
"""
import os
import re
import sys

TABLE = os.path.join("cmake", "layers.txt")
SECTIONS = {"[common]": "common", "[server]": "server"}
SOURCE_ROOTS = {"common": "common", "server": os.path.join("server", "src")}


class Row:
    def __init__(self, name, section, deps, line):
        self.name = name          # "links/store", "main.cpp": a path below its section's root
        self.section = section    # "common" or "server"
        self.deps = deps          # the rows it may include, in table order
        self.line = line

    @property
    def target(self):
        """The CMake library of the row: brellix_links_store."""
        return "brellix_" + self.name.replace("/", "_").replace(".", "_")

    @property
    def is_file(self):
        return self.name.endswith((".cpp", ".c"))


def parse(root):
    """The rows of the table, low to high, and the faults found in it."""
    rows, faults = [], []
    by_name = {}
    section = None
    path = os.path.join(root, TABLE)
    logical = []  # [line number, text]: a row with its continuation lines joined
    with open(path, encoding="utf-8") as text:
        for number, raw in enumerate(text, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if line[0].isspace() and logical and logical[-1][1] not in SECTIONS:
                logical[-1][1] += " " + line.strip()
            else:
                logical.append([number, line.strip()])
    for number, line in logical:
        where = f"{TABLE}:{number}"
        if line in SECTIONS:
            section = SECTIONS[line]
            continue
        if section is None:
            faults.append(f"{where}: a row before the first section ([common] or [server])")
            continue
        name, colon, rest = line.partition(":")
        name = name.strip()
        if not colon or not name or " " in name:
            faults.append(f"{where}: expected \"<row>: <rows it includes>\"")
            continue
        if name in by_name:
            faults.append(f"{where}: {name} is listed twice (first on line {by_name[name].line})")
            continue
        deps = []
        for dep in rest.split():
            if dep == name:
                faults.append(f"{where}: {name} names itself")
            elif dep not in by_name:
                faults.append(f"{where}: {name} names {dep}, which is not a row on a line above it "
                              "(a row includes only rows below it, so the table stays acyclic)")
            elif section == "common" and by_name[dep].section != "common":
                faults.append(f"{where}: common/{name} names the server row {dep}")
            elif by_name[dep].is_file:
                faults.append(f"{where}: {name} names {dep}, a program, which nothing links")
            elif dep in deps:
                faults.append(f"{where}: {name} names {dep} twice")
            else:
                deps.append(dep)
        row = Row(name, section, deps, number)
        rows.append(row)
        by_name[name] = row
    return rows, faults


def row_of(rows_by_length, section, relative):
    """The row that a path below a section's root belongs to: the longest row
    that is the path itself or a folder above it."""
    for row in rows_by_length:
        if row.section == section and (relative == row.name or relative.startswith(row.name + "/")):
            return row
    return None


def by_length(rows):
    return sorted(rows, key=lambda row: len(row.name), reverse=True)


def coverage_faults(root, rows):
    """Every folder of a source root belongs to a row: a new module is placed
    in the table when it is created. A folder some of whose sub-folders have
    rows of their own (points/accounts) may hold no file outside them unless
    it has a row too."""
    faults = []
    longest = by_length(rows)
    for section, base in SOURCE_ROOTS.items():
        top = os.path.join(root, base)
        if not os.path.isdir(top):
            continue
        for entry in sorted(os.listdir(top)):
            full = os.path.join(top, entry)
            if os.path.isdir(full):
                if row_of(longest, section, entry) is None and not any(
                        row.section == section and row.name.startswith(entry + "/") for row in rows):
                    faults.append(f"{base}/{entry}/: folder missing from the module table in {TABLE}")
                    continue
                for folder, _, names in os.walk(full):
                    for name in names:
                        if not name.endswith((".h", ".hpp", ".cpp", ".c")):
                            continue
                        relative = os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/")
                        if row_of(longest, section, relative) is None:
                            faults.append(f"{base}/{relative}: in no row of the module table in {TABLE}")
            elif section == "server" and entry.endswith((".cpp", ".c")) and row_of(longest, section, entry) is None:
                faults.append(f"{base}/{entry}: in no row of the module table in {TABLE}")
    for row in rows:
        if not os.path.exists(os.path.join(root, SOURCE_ROOTS[row.section], row.name)):
            faults.append(f"{TABLE}:{row.line}: {row.name} names no folder or file of {SOURCE_ROOTS[row.section]}/")
    return faults


def load(root):
    """The rows and every fault of the table and of the folders it covers."""
    rows, faults = parse(root)
    if not faults:
        faults = coverage_faults(root, rows)
    return rows, faults


def cmake_lines(rows):
    """One line per row for CMake:
    <row>|<section>|<library or "program">|<libraries it links>|<sub-folders with rows of their own>
    with the items of the last two fields apart by commas."""
    lines = []
    by_name = {row.name: row for row in rows}
    for row in rows:
        inner = [other.name[len(row.name) + 1:] for other in rows
                 if other.section == row.section and other.name.startswith(row.name + "/")]
        kind = "program" if row.is_file else row.target
        lines.append("|".join([row.name, row.section, kind,
                               ",".join(by_name[dep].target for dep in row.deps), ",".join(inner)]))
    return lines


INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def included_rows(root, rows, sources):
    """The rows whose headers the given sources (tests, benchmarks) include,
    directly or through headers of their own tree that they include."""
    longest = by_length(rows)
    firsts = {row.name.split("/")[0]: row.section for row in rows}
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
                row = row_of(longest, section, os.path.dirname(target)) if section and "/" in target else None
                if row is not None and not row.is_file:
                    found.add(row.name)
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
