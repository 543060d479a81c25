#!/usr/bin/env python3
"""scripts/make-key-material.py keeps files that exist unless told to replace them.

Each case runs a copy of the script in a tree of its own, with a copy of config/, so that a
script that overwrites the shipped files harms only the copy."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))


class MakeKeyMaterial(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="make-key-material-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.mkdir(os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(SOURCE, "scripts", "make-key-material.py"), os.path.join(self.tree, "scripts"))
        shutil.copytree(os.path.join(SOURCE, "config"), os.path.join(self.tree, "config"))
        self.settings = os.path.join(self.tree, "config", "pxipc-settings.json")
        self.key = os.path.join(self.tree, "config", "pxipc-product-signing-key.pem")

    def run_script(self, *args):
        return subprocess.run([sys.executable, os.path.join(self.tree, "scripts", "make-key-material.py"), *args],
                              capture_output=True, text=True)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def test_no_arguments_leaves_the_shipped_files_alone(self):
        before = (self.read(self.settings), self.read(self.key))
        done = self.run_script()
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("refusing to replace", done.stderr)
        self.assertIn("--force", done.stderr)
        self.assertEqual((self.read(self.settings), self.read(self.key)), before)

    def test_new_files_then_refused_then_forced(self):
        out = os.path.join(self.tree, "deployment")
        os.mkdir(out)
        settings = os.path.join(out, "settings.json")
        key = os.path.join(out, "key.pem")
        done = self.run_script("--settings", settings, "--signing-key", key)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(settings, encoding="utf-8") as f:
            written = json.load(f)
        with open(self.settings, encoding="utf-8") as f:
            shipped = json.load(f)
        # The other sections come from the shipped file; the keys are new.
        self.assertEqual({k: v for k, v in written.items() if k != "cryptor"},
                         {k: v for k, v in shipped.items() if k != "cryptor"})
        self.assertNotEqual(written["cryptor"]["aesKey"], shipped["cryptor"]["aesKey"])
        self.assertEqual(os.stat(settings).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

        first = (self.read(settings), self.read(key))
        refused = self.run_script("--settings", settings, "--signing-key", key)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual((self.read(settings), self.read(key)), first)

        forced = self.run_script("--settings", settings, "--signing-key", key, "--force")
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertNotEqual(self.read(key), first[1])


if __name__ == "__main__":
    unittest.main()
