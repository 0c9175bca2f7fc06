"""The device identity and message signatures as the page sees them, driven through the harness."""

import base64
import hashlib
import json
import os
import tempfile
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from harness import Harness

INVALID_REQUEST = {"code": "CRYPTO_ERROR", "message": "设备签名请求无效"}


class DeviceIdentityTest(unittest.TestCase):
    def setUp(self):
        # One protection user for every harness of a test, whatever its home.
        keys = tempfile.TemporaryDirectory(prefix="veltrin-it-key-")
        self.addCleanup(keys.cleanup)
        self.key_env = {"VELTRIN_PROTECTION_KEY_FILE": os.path.join(keys.name, "protection.key")}
        self.h = self.start()

    def start(self, same_data_as=None):
        env = dict(self.key_env)
        if same_data_as is not None:
            env.update({"HOME": same_data_as.home.name, "XDG_DATA_HOME": same_data_as.data_home})
        h = Harness(env=env)
        self.addCleanup(h.cleanup)
        return h

    @staticmethod
    def identity_file(h):
        return os.path.join(h.data_home, "Veltrin", "device-identity.dpapi")

    @staticmethod
    def settings_file(h):
        return os.path.join(h.data_home, "com.veltrin.app", "settings.json")

    def ok(self, h, cmd, args=None):
        reply = h.call(cmd, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def test_the_identity_is_created_once_and_survives_a_restart(self):
        first = self.ok(self.h, "get_device_identity")
        self.assertEqual(list(first), ["installationId", "devicePublicKey"])
        public_key = base64.b64decode(first["devicePublicKey"], validate=True)
        self.assertEqual(len(public_key), 32)
        self.assertEqual(first["installationId"], hashlib.sha256(public_key).hexdigest())
        self.assertEqual(self.ok(self.h, "get_device_identity"), first)
        self.assertEqual(self.h.close(), 0)

        again = self.start(same_data_as=self.h)
        self.assertEqual(self.ok(again, "get_device_identity"), first)

    def test_signatures_verify_with_the_device_public_key(self):
        message = "veltrin-device-request-v1\nPUT /u/1/备份.txt\n1700000000"
        signature = base64.b64decode(
            self.ok(self.h, "sign_device_message", {"message": message}), validate=True)
        public_key = self.ok(self.h, "get_device_identity")["devicePublicKey"]
        Ed25519PublicKey.from_public_bytes(base64.b64decode(public_key)).verify(
            signature, message.encode())

    def test_long_or_unlabelled_messages_are_refused(self):
        for message in ["veltrin-device-request-v1\n" + "x" * (4097 - 26),
                        "veltrin-device-upload-v1\nx"]:
            with self.subTest(length=len(message.encode())):
                reply = self.h.call("sign_device_message", {"message": message})
                self.assertEqual(reply["error"], INVALID_REQUEST)
        self.assertFalse(os.path.exists(self.identity_file(self.h)))

    def test_a_damaged_identity_file_is_reported_and_kept(self):
        damaged = os.urandom(120)
        path = self.identity_file(self.h)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(damaged)
        expected = {"code": "STORE_ERROR", "message": "DPAPI CryptUnprotectData failed"}
        self.assertEqual(self.h.call("get_device_identity")["error"], expected)
        self.assertEqual(self.h.call("sign_device_message",
                                     {"message": "veltrin-device-login-v1\nx"})["error"], expected)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), damaged)

    def test_an_identity_in_the_older_settings_entry_is_taken_over(self):
        identity = self.ok(self.h, "get_device_identity")
        with open(self.identity_file(self.h), "rb") as f:
            blob = f.read()
        self.assertEqual(self.h.close(), 0)

        fresh = self.start()
        settings = {"device_signing_key_dpapi": base64.b64encode(blob).decode()}
        os.makedirs(os.path.dirname(self.settings_file(fresh)))
        with open(self.settings_file(fresh), "w", encoding="utf-8") as f:
            json.dump(settings, f)
        self.assertEqual(self.ok(fresh, "get_device_identity"), identity)
        with open(self.identity_file(fresh), "rb") as f:
            self.assertEqual(f.read(), blob)
        with open(self.settings_file(fresh), encoding="utf-8") as f:
            self.assertEqual(json.load(f), settings)


if __name__ == "__main__":
    unittest.main()
