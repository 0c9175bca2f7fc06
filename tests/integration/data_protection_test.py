"""The per-user protection key in a desktop keyring, on a private session bus."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Harness


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and shutil.which("dbus-daemon"),
                     "needs gnome-keyring and dbus-daemon")
class KeyringTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="veltrin-keyring-")
        self.addCleanup(self.home.cleanup)
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.bus.stdout.close)
        self.addCleanup(self.bus.wait)
        self.addCleanup(self.bus.terminate)
        self.address = self.bus.stdout.readline().strip()
        self.env = {"HOME": self.home.name, "DBUS_SESSION_BUS_ADDRESS": self.address,
                    "XDG_DATA_HOME": os.path.join(self.home.name, "data")}
        keyring = subprocess.run(
            ["gnome-keyring-daemon", "--unlock", "--components=secrets"],
            input="test-password", capture_output=True, text=True, timeout=60,
            env={**os.environ, **self.env})
        self.assertEqual(keyring.returncode, 0, keyring.stderr)

    def harness(self):
        # The private bus stays, and no key file is named: the keyring is to hold the key.
        h = Harness(env=self.env, keep_bus=True)
        self.addCleanup(h.cleanup)
        return h

    def test_the_key_lives_in_the_keyring_and_survives_a_restart(self):
        first = self.harness()
        self.assertTrue(first.call("setup_device_key", {"ownerUserId": "u1"})["ok"])
        escrow = first.call("export_master_key_for_escrow", {"ownerUserId": "u1"})["value"]
        self.assertEqual(first.close(), 0)
        key_file = os.path.join(self.env["XDG_DATA_HOME"], "com.veltrin.app",
                                "user-protection.key")
        self.assertFalse(os.path.exists(key_file))

        second = self.harness()
        self.assertEqual(
            second.call("export_master_key_for_escrow", {"ownerUserId": "u1"})["value"], escrow)


if __name__ == "__main__":
    unittest.main()
