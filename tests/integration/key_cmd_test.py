"""The master-key and download-key commands as the page uses them."""

import base64
import json
import os
import unittest

from harness import Harness


def error(code, message):
    return {"code": code, "message": message}


class KeyCommandsTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.cleanup)

    def ok(self, cmd, args=None):
        reply = self.h.call(cmd, args or {})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def fails(self, cmd, args=None):
        reply = self.h.call(cmd, args or {})
        self.assertFalse(reply["ok"], reply)
        return reply["error"]

    def settings(self):
        path = os.path.join(self.h.data_home, "com.veltrin.app", "settings.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_setup_lock_unlock_and_the_key_in_use(self):
        self.assertFalse(self.ok("check_setup"))
        result = self.ok("setup_device_key", {"ownerUserId": "u1"})
        self.assertEqual(list(result), ["recoveryKey", "wrappedMasterKey"])
        self.assertEqual(len(result["recoveryKey"]), 44)
        self.assertEqual(len(result["wrappedMasterKey"]), 80)
        self.assertTrue(self.ok("check_setup"))
        stored = self.settings()
        self.assertEqual(stored["master_key_owner"], "u1")
        self.assertEqual(stored["wrapped_master_key"], result["wrappedMasterKey"])
        # The local key is protected, never the bare 32 bytes.
        self.assertNotEqual(len(base64.b64decode(stored["master_key"])), 32)

        self.assertIsNone(self.ok("set_download_key", {"downloadKey": "dl"}))
        self.assertIsNone(self.ok("lock"))
        self.assertIsNone(self.ok("lock"))
        for cmd, args in [("set_download_key", {"downloadKey": "x"}),
                          ("verify_download_key", {"inputKey": "dl"})]:
            self.assertEqual(self.fails(cmd, args), error("NOT_LOGGED_IN", "请先登录"))
        # Escrow export needs no unlocked key.
        escrow = self.ok("export_master_key_for_escrow", {"ownerUserId": "u1"})
        self.assertEqual(len(escrow), 44)
        self.assertIsNone(self.ok("unlock_device_key", {"ownerUserId": "u1"}))
        self.assertEqual(self.ok("verify_download_key", {"inputKey": "dl"}), {"valid": True})
        self.assertEqual(self.ok("export_wrapped_key"), result["wrappedMasterKey"])

    def test_a_second_setup_never_replaces_an_intact_key_of_the_account(self):
        first = self.ok("setup_device_key", {"ownerUserId": "u1"})
        self.assertEqual(self.fails("setup_device_key", {"ownerUserId": "u1"})["code"],
                         "STORE_ERROR")
        self.assertEqual(self.ok("export_wrapped_key"), first["wrappedMasterKey"])
        # Another account's key is replaced, as the page's first login of a new account needs.
        self.assertEqual(self.fails("unlock_device_key", {"ownerUserId": "u2"}),
                         error("STORE_ERROR", "本机密钥不属于当前账号，请使用恢复密钥同步"))
        second = self.ok("setup_device_key", {"ownerUserId": "u2"})
        self.assertNotEqual(second["wrappedMasterKey"], first["wrappedMasterKey"])
        self.assertEqual(self.settings()["master_key_owner"], "u2")

    def test_recover_and_import_issue_a_fresh_recovery_key(self):
        first = self.ok("setup_device_key", {"ownerUserId": "u1"})
        escrow = self.ok("export_master_key_for_escrow", {"ownerUserId": "u1"})
        self.ok("set_download_key", {"downloadKey": "dl"})

        imported = self.ok("import_wrapped_key", {
            "wrappedMasterKeyB64": first["wrappedMasterKey"],
            "recoveryKeyStr": "\u3000 " + first["recoveryKey"] + "\n", "ownerUserId": "u1"})
        self.assertNotEqual(imported["recoveryKey"], first["recoveryKey"])
        self.assertTrue(self.ok("has_download_key"))  # import keeps the download key
        self.assertEqual(self.ok("verify_download_key", {"inputKey": "dl"}), {"valid": True})
        # The old recovery key no longer opens the newly stored wrapped key.
        self.assertEqual(
            self.fails("import_wrapped_key", {
                "wrappedMasterKeyB64": imported["wrappedMasterKey"],
                "recoveryKeyStr": first["recoveryKey"], "ownerUserId": "u1"}),
            error("CRYPTO_ERROR", "恢复密钥错误，无法解密主密钥"))
        self.assertEqual(
            self.fails("import_wrapped_key", {
                "wrappedMasterKeyB64": imported["wrappedMasterKey"] + "\n",
                "recoveryKeyStr": imported["recoveryKey"], "ownerUserId": "u1"}),
            error("CRYPTO_ERROR", "密钥数据格式错误"))
        self.assertEqual(
            self.fails("import_wrapped_key", {
                "wrappedMasterKeyB64": imported["wrappedMasterKey"],
                "recoveryKeyStr": imported["recoveryKey"][:-1], "ownerUserId": "u1"}),
            error("CRYPTO_ERROR", "恢复密钥无效"))

        recovered = self.ok("recover_escrowed_key",
                            {"masterKeyB64": " " + escrow + "\r\n", "ownerUserId": "u1"})
        self.assertEqual(len(recovered["wrappedMasterKey"]), 80)
        self.assertFalse(self.ok("has_download_key"))  # recovery drops it
        self.assertEqual(self.ok("export_master_key_for_escrow", {"ownerUserId": "u1"}), escrow)
        for text, message in [("not base64!", "托管密钥格式错误"),
                              (base64.b64encode(b"x" * 16).decode(), "托管密钥长度错误")]:
            self.assertEqual(self.fails("recover_escrowed_key",
                                        {"masterKeyB64": text, "ownerUserId": "u1"}),
                             error("CRYPTO_ERROR", message))

    def test_clear_by_another_owner_changes_nothing(self):
        self.ok("setup_device_key", {"ownerUserId": "u1"})
        before = self.settings()
        self.assertIsNone(self.ok("clear_device_key", {"ownerUserId": "u2"}))
        self.assertEqual(self.settings(), before)
        # ... but locks: the key is no longer held.
        self.assertEqual(self.fails("set_download_key", {"downloadKey": "x"})["code"],
                         "NOT_LOGGED_IN")
        self.assertIsNone(self.ok("clear_device_key", {"ownerUserId": "u1"}))
        self.assertFalse(self.ok("check_setup"))
        self.assertEqual(self.fails("export_wrapped_key"),
                         error("STORE_ERROR", "未找到本地密钥数据"))

    def test_download_key_compares_exactly_and_fails_closed_on_damage(self):
        self.ok("setup_device_key", {"ownerUserId": "u1"})
        self.assertEqual(self.ok("verify_download_key", {"inputKey": "anything"}), {"valid": True})
        self.ok("set_download_key", {"downloadKey": "Key"})
        for text, valid in [("Key", True), ("key", False), ("Key ", False), ("", False)]:
            self.assertEqual(self.ok("verify_download_key", {"inputKey": text}), {"valid": valid})
        self.ok("set_download_key", {"downloadKey": ""})
        self.assertEqual(self.ok("verify_download_key", {"inputKey": ""}), {"valid": True})

    def test_a_damaged_download_key_entry_is_reported_never_valid(self):
        self.ok("setup_device_key", {"ownerUserId": "u1"})
        self.h.close()
        path = os.path.join(self.h.data_home, "com.veltrin.app", "settings.json")
        for damaged, message in [(17, "配置数据损坏"), ("%%%", "配置数据损坏"),
                                 (base64.b64encode(b"\0" * 40).decode(), "下载密钥数据损坏")]:
            with self.subTest(entry=damaged):
                stored = self.settings()
                stored["download_key"] = damaged
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(stored, f)
                h = Harness(env={"HOME": self.h.home.name, "XDG_DATA_HOME": self.h.data_home,
                                 "VELTRIN_PROTECTION_KEY_FILE":
                                     os.path.join(self.h.home.name, "protection.key")})
                try:
                    self.assertTrue(h.call("unlock_device_key", {"ownerUserId": "u1"})["ok"])
                    self.assertTrue(h.call("has_download_key", {})["value"])
                    self.assertEqual(h.call("verify_download_key", {"inputKey": "x"})["error"],
                                     error("STORE_ERROR", message))
                finally:
                    h.cleanup()


if __name__ == "__main__":
    unittest.main()
