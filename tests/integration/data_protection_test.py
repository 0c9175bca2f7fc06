"""The per-user protection key in a desktop keyring, on a private session bus."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import PATIENCE, Harness

KEYRING_PASSWORD = "test-password"
UNREACHABLE = "无法访问系统密钥环（Secret Service），本机密钥暂不可用"
LOCKED = "系统密钥环（Secret Service）已锁定，本机密钥暂不可用"

# A session bus that starts no services: a stopped keyring stays stopped.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def store_error(message):
    return {"code": "STORE_ERROR", "message": message}


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and shutil.which("dbus-daemon")
                     and shutil.which("gdbus"), "needs gnome-keyring, dbus-daemon and gdbus")
class KeyringTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="veltrin-keyring-")
        self.addCleanup(self.home.cleanup)
        config = os.path.join(self.home.name, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(folder=self.home.name))
        self.bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.bus.stdout.close)
        self.addCleanup(self.bus.wait)
        self.addCleanup(self.bus.terminate)
        self.address = self.bus.stdout.readline().strip()
        self.data_home = os.path.join(self.home.name, "data")
        self.env = {"HOME": self.home.name, "DBUS_SESSION_BUS_ADDRESS": self.address,
                    "XDG_DATA_HOME": self.data_home}
        self.start_keyring()

    def start_keyring(self):
        """Starts the keyring daemon, or unlocks the keyring it kept on disk."""
        keyring = subprocess.run(
            ["gnome-keyring-daemon", "--unlock", "--components=secrets"],
            input=KEYRING_PASSWORD, capture_output=True, text=True, timeout=PATIENCE,
            env={**os.environ, **self.env})
        self.assertEqual(keyring.returncode, 0, keyring.stderr)
        # The daemon may answer before it owns its name on the bus, and this bus starts no
        # service for a call: a program started now could find no keyring at all.
        self.wait_for_name(True)

    def wait_for_name(self, owned):
        deadline = time.monotonic() + PATIENCE
        while (self.bus_call("NameHasOwner", "org.freedesktop.secrets") == "(true,)") != owned:
            self.assertLess(time.monotonic(), deadline, "the keyring daemon's name on the bus")
            time.sleep(0.05)

    def gdbus(self, destination, path, method, *arguments):
        reply = subprocess.run(
            ["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
             "--method", method, *arguments],
            capture_output=True, text=True, timeout=PATIENCE, env={**os.environ, **self.env})
        self.assertEqual(reply.returncode, 0, reply.stderr)
        return reply.stdout.strip()

    def bus_call(self, method, *arguments):
        return self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          f"org.freedesktop.DBus.{method}", *arguments)

    def stop_keyring(self):
        reply = self.bus_call("GetConnectionUnixProcessID", "org.freedesktop.secrets")
        os.kill(int(re.fullmatch(r"\(uint32 (\d+),\)", reply).group(1)), signal.SIGTERM)
        # Stopped once the bus has dropped its name.
        self.wait_for_name(False)

    def lock_keyring(self):
        self.gdbus("org.freedesktop.secrets", "/org/freedesktop/secrets",
                   "org.freedesktop.Secret.Service.Lock",
                   "['/org/freedesktop/secrets/collection/login']")

    def harness(self, **env):
        # The private bus stays, and no key file is named: the keyring is to hold the key.
        h = Harness(env={**self.env, **env}, keep_bus=True)
        self.addCleanup(h.cleanup)
        return h

    def ok(self, h, cmd, args=None):
        reply = h.call(cmd, args or {})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def fails(self, h, cmd, args=None):
        reply = h.call(cmd, args or {})
        self.assertFalse(reply["ok"], reply)
        return reply["error"]

    def files(self):
        """Every file the program keeps in the data folder, with its bytes."""
        found = {}
        for folder, _, names in os.walk(self.data_home):
            if os.path.basename(folder) in ("keyrings", "logs"):
                continue
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.data_home)] = f.read()
        return found

    def test_the_key_lives_in_the_keyring_and_survives_a_restart(self):
        first = self.harness()
        self.assertTrue(first.call("setup_device_key", {"ownerUserId": "u1"})["ok"])
        escrow = first.call("export_master_key_for_escrow", {"ownerUserId": "u1"})["value"]
        self.assertEqual(first.close(), 0)
        app_folder = os.path.join(self.data_home, "com.veltrin.app")
        self.assertFalse(os.path.exists(os.path.join(app_folder, "user-protection.key")))
        with open(os.path.join(app_folder, "user-protection.place"), encoding="ascii") as f:
            self.assertEqual(f.read(), "secret-service\n")

        second = self.harness()
        self.assertEqual(
            second.call("export_master_key_for_escrow", {"ownerUserId": "u1"})["value"], escrow)

    def test_a_keyring_that_does_not_answer_is_reported_and_its_key_never_replaced(self):
        no_bus = {"DBUS_SESSION_BUS_ADDRESS": ""}
        def restart():
            self.stop_keyring()
            self.start_keyring()

        ways = [
            # owner, way, what takes the keyring away, the program's environment, the text,
            # what brings the keyring back
            ("u1", "no session bus", lambda: None, no_bus, UNREACHABLE, lambda: None),
            ("u2", "keyring daemon stopped", self.stop_keyring, {}, UNREACHABLE,
             self.start_keyring),
            ("u3", "keyring locked", self.lock_keyring, {}, LOCKED, restart),
        ]
        for owner, way, take_away, env, message, bring_back in ways:
            with self.subTest(way):
                first = self.harness()
                self.ok(first, "setup_device_key", {"ownerUserId": owner})
                escrow = self.ok(first, "export_master_key_for_escrow", {"ownerUserId": owner})
                identity = self.ok(first, "get_device_identity")
                source = self.ok(first, "add_db_source", {"input": {
                    "name": "财务库", "host": "db01", "database": "Finance", "authType": "sql",
                    "username": "sa", "password": "pw"}})
                self.assertEqual(first.close(), 0)
                kept = self.files()

                take_away()
                gone = self.harness(**env)
                for cmd in ["unlock_device_key", "export_master_key_for_escrow"]:
                    self.assertEqual(self.fails(gone, cmd, {"ownerUserId": owner}),
                                     store_error(message))
                self.assertEqual(self.fails(gone, "get_device_identity"), store_error(message))
                self.assertEqual(self.fails(gone, "list_db_sources"),
                                 "解密数据库密码失败: " + message)
                # The page's first-key path: the stored key must not be overwritten.
                self.assertEqual(self.fails(gone, "setup_device_key", {"ownerUserId": owner}),
                                 store_error(message))
                self.assertTrue(self.ok(gone, "check_setup"))
                self.assertEqual(gone.close(), 0)
                self.assertEqual(self.files(), kept)

                bring_back()
                back = self.harness()
                self.assertEqual(
                    self.ok(back, "export_master_key_for_escrow", {"ownerUserId": owner}), escrow)
                self.assertEqual(self.ok(back, "get_device_identity"), identity)
                self.assertEqual([s["id"] for s in self.ok(back, "list_db_sources")],
                                 [source["id"]])
                self.assertTrue(self.ok(back, "remove_db_source", {"id": source["id"]}))
                self.assertEqual(back.close(), 0)


    def test_a_key_kept_before_its_place_was_recorded_is_found_and_then_recorded(self):
        first = self.harness()
        self.ok(first, "setup_device_key", {"ownerUserId": "u1"})
        escrow = self.ok(first, "export_master_key_for_escrow", {"ownerUserId": "u1"})
        self.assertEqual(first.close(), 0)
        record = os.path.join(self.data_home, "com.veltrin.app", "user-protection.place")
        os.remove(record)

        upgraded = self.harness()
        self.assertEqual(
            self.ok(upgraded, "export_master_key_for_escrow", {"ownerUserId": "u1"}), escrow)
        self.assertEqual(upgraded.close(), 0)
        with open(record, encoding="ascii") as f:
            self.assertEqual(f.read(), "secret-service\n")
        gone = self.harness(DBUS_SESSION_BUS_ADDRESS="")
        self.assertEqual(self.fails(gone, "unlock_device_key", {"ownerUserId": "u1"}),
                         store_error(UNREACHABLE))

    def test_a_key_kept_before_its_place_was_recorded_is_never_replaced_while_out_of_reach(self):
        first = self.harness()
        self.ok(first, "setup_device_key", {"ownerUserId": "u1"})
        escrow = self.ok(first, "export_master_key_for_escrow", {"ownerUserId": "u1"})
        identity = self.ok(first, "get_device_identity")
        self.assertEqual(first.close(), 0)
        os.remove(os.path.join(self.data_home, "com.veltrin.app", "user-protection.place"))
        kept = self.files()

        # The first start of this version finds the keyring silent and no key file beside it.
        gone = self.harness(DBUS_SESSION_BUS_ADDRESS="")
        for cmd in ["unlock_device_key", "export_master_key_for_escrow", "setup_device_key"]:
            self.assertEqual(self.fails(gone, cmd, {"ownerUserId": "u1"}), store_error(UNREACHABLE))
        self.assertEqual(self.fails(gone, "get_device_identity"), store_error(UNREACHABLE))
        self.assertEqual(gone.close(), 0)
        self.assertEqual(self.files(), kept)

        back = self.harness()
        self.assertEqual(
            self.ok(back, "export_master_key_for_escrow", {"ownerUserId": "u1"}), escrow)
        self.assertEqual(self.ok(back, "get_device_identity"), identity)

    def test_without_any_keyring_a_first_start_keeps_its_key_in_the_file(self):
        no_bus = {"DBUS_SESSION_BUS_ADDRESS": ""}
        first = self.harness(**no_bus)
        self.ok(first, "setup_device_key", {"ownerUserId": "u1"})
        escrow = self.ok(first, "export_master_key_for_escrow", {"ownerUserId": "u1"})
        self.assertEqual(first.close(), 0)
        self.assertTrue(os.path.exists(
            os.path.join(self.data_home, "com.veltrin.app", "user-protection.key")))
        again = self.harness(**no_bus)
        self.assertEqual(
            self.ok(again, "export_master_key_for_escrow", {"ownerUserId": "u1"}), escrow)


if __name__ == "__main__":
    unittest.main()
