#!/usr/bin/env python3
"""The journeys' "nothing under HOME changed" check on a home laid out as a
signed-in user's with the tray installed and running: what the running tray
writes of its own while a command runs beside it is left out, and every file,
link or folder a command wrote, removed or replaced is still found, however
close to the tray's own files it lies.

Usage: journey_lib_test.py
"""
import os
import shutil
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import home_changes  # noqa: E402
from tray_update_journey import UpdateJourney  # noqa: E402

ENGINE_STORAGE = ".local/share/quillmesh-tray/localstorage/quillmesh-app_localhost_0.localstorage"
HOME_FILES = {
    ".quillmesh/installation.json": b'{"schema":1,"owner":"managed"}\n',
    ".quillmesh/tray/install.provenance": b'{"format":"native","sha256":"ab12"}\n',
    ".quillmesh/application-updates/state.json": b'{"schema":1}\n',
    ".local/opt/quillmesh-tray/quillmesh-tray": b"\x7fELF program",
    ".local/share/applications/quillmesh-tray.desktop": b"[Desktop Entry]\nName=Quillmesh\n",
    ".local/share/com.quillmesh.tray/attention-state.json": b'{"schema":4}\n',
    ".local/share/com.quillmesh.tray/workspace-names.json": b'{"names":{"acme":"Acme"}}\n',
    ".local/share/com.quillmesh.tray/first-run-complete.json": b'{"schema":1}\n',
    ENGINE_STORAGE: b"SQLite format 3\x00",
    ENGINE_STORAGE + "-wal": b"wal 1",
    ENGINE_STORAGE + "-shm": b"shm 1",
    ".local/share/quillmesh-tray/storage/salt": b"salt",
    ".cache/quillmesh-tray/WebKitCache/Version 17/salt": b"salt",
    ".claude.json": b'{"mcpServers":{}}\n',
}


def write(home, rel, data):
    path = os.path.join(home, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    # A rewrite always shows in the modification time, as on a real disk
    # across the seconds a command runs.
    info = os.stat(path)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns + 1_000_000_000))


def remove(home, rel):
    path = os.path.join(home, rel)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def relink(home, rel, target):
    path = os.path.join(home, rel)
    os.remove(path)
    os.symlink(target, path)


# What the running tray writes of its own while a command runs.
TRAY_WRITES = [
    lambda h: write(h, ENGINE_STORAGE + "-wal", b"wal 2"),
    lambda h: write(h, ENGINE_STORAGE + "-shm", b"shm 2"),
    lambda h: write(h, ENGINE_STORAGE, b"SQLite format 3\x00 checkpointed"),
    lambda h: write(h, ".local/share/quillmesh-tray/hsts-storage.sqlite", b"new"),
    lambda h: write(h, ".cache/quillmesh-tray/CacheStorage/salt", b"new"),
    lambda h: write(h, ".local/share/com.quillmesh.tray/attention-state.json", b'{"schema":4,"pending":[]}\n'),
]

# What a command might do, each with the path the check must name.
COMMAND_WRITES = [
    ("rewrites the tray's install record", lambda h: write(h, ".quillmesh/tray/install.provenance", b"{}\n"),
     ".quillmesh/tray/install.provenance"),
    ("replaces the tray program", lambda h: write(h, ".local/opt/quillmesh-tray/quillmesh-tray", b"\x7fELF new"),
     ".local/opt/quillmesh-tray/quillmesh-tray"),
    ("rewrites the tray's workspace names", lambda h: write(
        h, ".local/share/com.quillmesh.tray/workspace-names.json", b'{"names":{}}\n'),
     ".local/share/com.quillmesh.tray/workspace-names.json"),
    ("adds a file to the tray's data folder", lambda h: write(
        h, ".local/share/com.quillmesh.tray/attention-state.json.tmp.4242", b"{"),
     ".local/share/com.quillmesh.tray/attention-state.json.tmp.4242"),
    ("removes the attention state", lambda h: remove(h, ".local/share/com.quillmesh.tray/attention-state.json"),
     ".local/share/com.quillmesh.tray/attention-state.json"),
    ("writes beside the web engine's folder under a longer name", lambda h: write(
        h, ".local/share/quillmesh-tray-old/localstorage/x.localstorage", b"x"),
     ".local/share/quillmesh-tray-old/"),
    ("removes the web engine's data", lambda h: remove(h, ".local/share/quillmesh-tray"),
     ".local/share/quillmesh-tray/"),
    ("removes the web engine's cache", lambda h: remove(h, ".cache/quillmesh-tray"), ".cache/quillmesh-tray/"),
    ("points the command's link elsewhere", lambda h: relink(h, ".local/bin/quillmesh", "/usr/bin/true"),
     ".local/bin/quillmesh"),
    ("touches a coding tool's file", lambda h: write(h, ".claude.json", b'{"mcpServers":{}}\n'), ".claude.json"),
    ("records an update check", lambda h: write(h, ".quillmesh/application-updates/state.json", b'{"schema":2}\n'),
     ".quillmesh/application-updates/state.json"),
]


class HomeCheck(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-home-check-")
        self.addCleanup(shutil.rmtree, self.home, True)
        for rel, data in HOME_FILES.items():
            write(self.home, rel, data)
        os.makedirs(os.path.join(self.home, ".local/bin"))
        os.symlink(os.path.join(self.home, ".local/opt/quillmesh-tray/quillmesh-tray"),
                   os.path.join(self.home, ".local/bin/quillmesh"))
        # The journeys' own snapshot: every file's bytes and time, every link, every folder.
        self.journey = types.SimpleNamespace(home=self.home)

    def snapshot(self):
        return UpdateJourney.home_state(self.journey)

    def test_what_the_running_tray_writes_of_its_own_is_left_out_only_while_it_runs(self):
        before = self.snapshot()
        for change in TRAY_WRITES:
            change(self.home)
        after = self.snapshot()
        self.assertEqual(home_changes(before, after, tray_running=True), [])
        found = home_changes(before, after)
        for rel in (ENGINE_STORAGE + "-wal", ENGINE_STORAGE + "-shm", ENGINE_STORAGE,
                    ".local/share/com.quillmesh.tray/attention-state.json", ".cache/quillmesh-tray/CacheStorage/salt"):
            self.assertIn(rel, found)

    def test_every_change_a_command_makes_is_found_beside_the_running_trays_own(self):
        for name, change, path in COMMAND_WRITES:
            with self.subTest(name):
                self.setUp()
                before = self.snapshot()
                for tray_write in TRAY_WRITES:
                    tray_write(self.home)
                change(self.home)
                found = home_changes(before, self.snapshot(), tray_running=True)
                self.assertIn(path, found)
                self.assertFalse([p for p in found if p.startswith(ENGINE_STORAGE)], found)

    def test_nothing_changed_is_nothing(self):
        self.assertEqual(home_changes(self.snapshot(), self.snapshot(), tray_running=True), [])
        self.assertEqual(home_changes(self.snapshot(), self.snapshot()), [])


if __name__ == "__main__":
    unittest.main()
