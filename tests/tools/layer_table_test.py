#!/usr/bin/env python3
"""scripts/check-layers and the module table it shares with CMake, on small
trees: a table that could give the libraries a cycle, a folder outside every
row, an include the row does not name and a named row nothing uses fail; a
tree that keeps to its table passes, and CMake reads each row's libraries."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import layer_table  # noqa: E402

BASE_TABLE = """[common]
support:
protocol: support
[server]
runtime:
store: runtime
links/store: store protocol
links: links/store
    runtime
"""

BASE_FILES = {
    "common/support/text.h": "",
    "common/protocol/frame.h": '#include "support/text.h"\n',
    "server/src/runtime/clock.h": "",
    "server/src/store/rows.cpp": '#include "runtime/clock.h"\n',
    "server/src/links/store/peers.cpp": '#include "store/rows.h"\n#include "protocol/frame.h"\n',
    "server/src/links/session.cpp": '#include "links/store/peers.h"\n#include "runtime/clock.h"\n'
                                    '#include "links/session.h"\n',
}


def make_tree(root, table, files):
    for path, text in {**files, "cmake/layers.txt": table}.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)
    subprocess.run(["git", "init", "-q", root], check=True)


def check(table=BASE_TABLE, files=BASE_FILES):
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, table, files)
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check-layers"), "--root", root],
                              capture_output=True, text=True)
        return done.returncode, done.stderr


class LayerTable(unittest.TestCase):
    def test_a_tree_that_keeps_to_its_table_passes(self):
        status, errors = check()
        self.assertEqual((status, errors), (0, ""))

    def test_faults_of_the_table_or_the_tree(self):
        cases = [
            # A row naming a row below it would let the libraries link in a cycle.
            (BASE_TABLE.replace("store: runtime", "store: runtime links"), {},
             "store names links, which is not a row on a line above it"),
            (BASE_TABLE + "[common]\nencoding: runtime\n", {"common/encoding/cp.h": ""},
             "common/encoding names the server row runtime"),
            (BASE_TABLE + "runtime:\n", {}, "runtime is listed twice"),
            (BASE_TABLE, {"server/src/mail/smtp.cpp": ""},
             "server/src/mail/: folder missing from the module table"),
            (BASE_TABLE.replace("links: links/store", "links/codec: links/store"), {},
             "server/src/links/session.cpp: in no row of the module table"),
            (BASE_TABLE, {"server/src/store/rows.cpp": '#include "links/store/peers.h"\n'},
             "store includes \"links/store/peers.h\" from links/store, which its row"),
            (BASE_TABLE, {"common/support/text.h": '#include "runtime/clock.h"\n'},
             "common/ includes server code \"runtime/clock.h\""),
            (BASE_TABLE.replace("links: links/store", "links: links/store protocol"), {},
             "links names protocol but includes nothing from it"),
        ]
        for table, changed, expected in cases:
            with self.subTest(expected=expected):
                status, errors = check(table, {**BASE_FILES, **changed})
                self.assertEqual(status, 1)
                self.assertIn(expected, errors)

    def test_cmake_gets_each_rows_libraries_and_inner_rows(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, BASE_TABLE, BASE_FILES)
            rows, faults = layer_table.load(root)
            self.assertEqual(faults, [])
            self.assertEqual(layer_table.cmake_lines(rows)[-2:], [
                "links/store|server|brellix_links_store|brellix_store,brellix_protocol|",
                "links|server|brellix_links|brellix_links_store,brellix_runtime|store",
            ])


if __name__ == "__main__":
    unittest.main()
