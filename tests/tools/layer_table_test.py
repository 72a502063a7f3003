#!/usr/bin/env python3
"""scripts/check-layers and the layer table it shares with CMake, on small
trees: a table that could give the libraries a cycle, a folder in two rows or
in none, an include from a later folder of the same row or from a higher row,
an include the row does not name and a named row nothing uses fail; a tree
that keeps to its table passes, and CMake reads each row's libraries and
folders."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import layer_table  # noqa: E402

BASE_TABLE = """[common]
common = support protocol
[server]
runtime = runtime
stores = store links/store : runtime common
transports = session links
    : stores runtime
program = main.cpp : transports
"""

BASE_FILES = {
    "common/support/text.h": "",
    "common/protocol/frame.h": '#include "support/text.h"\n',
    "server/src/runtime/clock.h": "",
    "server/src/store/rows.cpp": '#include "runtime/clock.h"\n',
    "server/src/links/store/peers.cpp": '#include "store/rows.h"\n#include "protocol/frame.h"\n',
    "server/src/session/conn.h": '#include "runtime/clock.h"\n',
    "server/src/links/session.cpp": '#include "links/store/peers.h"\n#include "session/conn.h"\n'
                                    '#include "links/session.h"\n',
    "server/src/main.cpp": '#include "links/session.h"\n',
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

    def test_faults_of_the_table(self):
        cases = [
            (BASE_TABLE.replace("stores = store", "stores: store"), "expected \"<row> = <folders"),
            # A row naming a row below it would let the libraries link in a cycle.
            (BASE_TABLE.replace(": runtime common", ": runtime common transports"),
             "stores names transports, which is not a row on a line above it"),
            (BASE_TABLE.replace("[server]", "[server]\nlow = runtime\n").replace("runtime = runtime\n", ""),
             "stores names runtime, which is not a row on a line above it"),
            (BASE_TABLE + "[common]\nencoding = encoding : runtime\n",
             "the common row encoding names the server row runtime"),
            (BASE_TABLE + "runtime = clock\n", "row runtime is listed twice"),
            (BASE_TABLE.replace("stores = store", "stores = store session"),
             "session is in row transports and in row stores on line 5: a folder is in one row"),
            (BASE_TABLE.replace("session links", "session links links/"),
             "links is in row transports and earlier in the row"),
            (BASE_TABLE.replace("runtime = runtime", "runtime = runtime mail"),
             "row runtime holds mail, which is no folder or file of server/src/"),
            (BASE_TABLE.replace("runtime = runtime", "runtime ="), "row runtime holds no folder"),
            (BASE_TABLE + "tools = tools : program\n", "tools names program, a program, which nothing links"),
        ]
        for table, expected in cases:
            with self.subTest(expected=expected):
                status, errors = check(table)
                self.assertEqual(status, 1)
                self.assertIn(expected, errors)

    def test_faults_of_the_tree(self):
        cases = [
            (BASE_TABLE, {"server/src/mail/smtp.cpp": ""},
             "server/src/mail/: folder missing from the layer table"),
            (BASE_TABLE.replace("session links", "session"), {},
             "server/src/links/session.cpp: in no row of the layer table"),
            # Back-edges: a folder including a later one of its own row, a
            # row including a higher row.
            (BASE_TABLE, {"server/src/session/conn.h": '#include "runtime/clock.h"\n#include "links/session.h"\n'},
             "server/src/session/conn.h:2: session includes \"links/session.h\" from links, "
             "which comes after it in row transports"),
            (BASE_TABLE, {"server/src/store/rows.cpp": '#include "runtime/clock.h"\n#include "session/conn.h"\n'},
             "server/src/store/rows.cpp:2: store includes \"session/conn.h\" from session in row transports, "
             "which is above its row stores"),
            (BASE_TABLE.replace(": stores runtime", ": stores"), {},
             "server/src/session/conn.h:1: session includes \"runtime/clock.h\" from runtime in row runtime, "
             "which its row transports in cmake/layers.txt does not name"),
            (BASE_TABLE, {"common/support/text.h": '#include "runtime/clock.h"\n'},
             "common/ includes server code \"runtime/clock.h\""),
            (BASE_TABLE.replace(": stores runtime", ": stores runtime common"), {},
             "transports names common but includes nothing from it"),
        ]
        for table, changed, expected in cases:
            with self.subTest(expected=expected):
                status, errors = check(table, {**BASE_FILES, **changed})
                self.assertEqual(status, 1)
                self.assertIn(expected, errors)

    def test_cmake_gets_each_rows_libraries_and_folders(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, BASE_TABLE, BASE_FILES)
            rows, faults = layer_table.load(root)
            self.assertEqual(faults, [])
            self.assertEqual(layer_table.cmake_lines(rows), [
                "row|common|common|brellix_common|",
                "row|runtime|server|brellix_runtime|",
                "row|stores|server|brellix_stores|brellix_runtime,brellix_common",
                "row|transports|server|brellix_transports|brellix_stores,brellix_runtime",
                "row|program|server|program|brellix_transports",
                "folder|common|support|",
                "folder|common|protocol|",
                "folder|runtime|runtime|",
                "folder|stores|store|",
                "folder|stores|links/store|",
                "folder|transports|session|",
                "folder|transports|links|store",
                "folder|program|main.cpp|",
            ])

    def test_a_test_links_the_rows_of_what_it_includes(self):
        files = {**BASE_FILES,
                 "tests/server/links/session_test.cpp": '#include "links/session.h"\n#include "testkit/peer.h"\n',
                 "tests/testkit/peer.h": '#include "links/store/peers.h"\n'}
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, BASE_TABLE, files)
            rows, _ = layer_table.load(root)
            found = layer_table.included_rows(root, rows, [os.path.join(root, "tests/server/links/session_test.cpp")])
            self.assertEqual([row.target for row in found], ["brellix_stores", "brellix_transports"])


if __name__ == "__main__":
    unittest.main()
