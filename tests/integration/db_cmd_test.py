"""The database source commands through the harness."""

import base64
import json
import os
import re
import stat
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from harness import Harness

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
VIEW_KEYS = ["id", "name", "host", "port", "database", "authType", "username",
             "scheduleEnabled", "scheduleFreq", "scheduleHour", "scheduleMinute",
             "intervalMinutes"]
PAGE_DEFAULTS = {"port": 1433, "scheduleEnabled": False, "scheduleFreq": "daily",
                 "scheduleHour": 0, "scheduleMinute": 0, "intervalMinutes": 60}


def source(auth="sql", **extra):
    return {"name": "财务库", "host": "db01\\SQLEXPRESS", "database": "Finance",
            "authType": auth, **extra}


def schedule(source_id, hour=0, minute=0, interval=60, enabled=True, freq="daily"):
    return {"sourceId": source_id, "scheduleEnabled": enabled, "scheduleFreq": freq,
            "scheduleHour": hour, "scheduleMinute": minute, "intervalMinutes": interval}


class DbSourceCommandsTest(unittest.TestCase):
    def setUp(self):
        self.h = self.harness()
        self.file = self.sources_file(self.h)

    def harness(self, **env):
        h = Harness(env=env)
        self.addCleanup(h.cleanup)
        return h

    @staticmethod
    def sources_file(h):
        return os.path.join(h.data_home, "com.veltrin.app", "db_sources.json")

    def ok(self, cmd, args=None, h=None):
        reply = (h or self.h).call(cmd, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def error(self, cmd, args=None, h=None):
        reply = (h or self.h).call(cmd, args)
        self.assertFalse(reply["ok"], reply)
        return reply["error"]

    def stored(self):
        with open(self.file, encoding="utf-8") as f:
            return json.load(f)

    def password_of(self, entry):
        """The clear text the entry's protected password holds, under this run's user key."""
        blob = base64.b64decode(entry["protectedPassword"], validate=True)
        with open(os.path.join(self.h.home.name, "protection.key"), "rb") as f:
            key = f.read()
        header, nonce, sealed = blob[:5], blob[5:17], blob[17:]
        return AESGCM(key).decrypt(nonce, sealed, header).decode()

    def test_no_file_lists_nothing_and_removes_nothing(self):
        self.assertEqual(self.ok("list_db_sources"), [])
        self.assertIs(self.ok("remove_db_source", {"id": "x"}), False)
        self.assertFalse(os.path.exists(self.file))
        self.assertTrue(self.ok("get_runtime_health", {})["schedulerOk"])

    def test_added_sources_are_listed_without_passwords_and_stored_protected(self):
        windows = self.ok("add_db_source", {"input": source(
            "windows", username="someone", password="ignored")})
        self.assertRegex(windows["id"], UUID4)
        self.assertEqual(list(windows), VIEW_KEYS)
        self.assertEqual(windows, {**source("windows"), "id": windows["id"], "username": None,
                                   **PAGE_DEFAULTS})
        sql = self.ok("add_db_source", {"input": source(password="s3cret-密码")})
        self.assertEqual(sql["username"], "")
        self.assertNotEqual(sql["id"], windows["id"])

        self.assertEqual(self.ok("list_db_sources"), [windows, sql])
        self.assertEqual(stat.S_IMODE(os.stat(self.file).st_mode), 0o600)
        with open(self.file, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("s3cret", text)
        self.assertNotIn("ignored", text)
        first, second = self.stored()
        self.assertEqual((first["authKind"], first["username"], first["protectedPassword"]),
                         ("windows", None, None))
        self.assertEqual((second["authKind"], second["username"]), ("sql", ""))
        self.assertEqual(self.password_of(second), "s3cret-密码")

    def test_an_input_with_a_stored_id_replaces_that_source_whole(self):
        first = self.ok("add_db_source", {"input": source(
            username="sa", password="old", scheduleEnabled=True, scheduleHour=5)})
        again = self.ok("add_db_source", {"input": source(id=first["id"], username="sa",
                                                          port=None)})
        self.assertEqual(again, {**first, **PAGE_DEFAULTS})
        [entry] = self.stored()
        self.assertEqual(self.password_of(entry), "")

    def test_schedule_updates_are_limited_and_keep_the_login(self):
        added = self.ok("add_db_source", {"input": source(username="sa", password="pw")})
        cases = [((24, 75, 0), (23, 59, 1)), ((5, 6, 5000), (5, 6, 1440))]
        for given, kept in cases:
            with self.subTest(given=given):
                view = self.ok("update_db_source_schedule",
                               schedule(added["id"], *given, freq="Weekly"))
                self.assertEqual(view, {**added, "scheduleEnabled": True, "scheduleFreq": "Weekly",
                                        "scheduleHour": kept[0], "scheduleMinute": kept[1],
                                        "intervalMinutes": kept[2]})
                self.assertEqual(self.ok("list_db_sources"), [view])
                [entry] = self.stored()
                self.assertEqual(entry["username"], "sa")
                self.assertEqual(self.password_of(entry), "pw")

    def test_remove_takes_every_source_with_the_id(self):
        os.makedirs(os.path.dirname(self.file))
        entry = {"id": "x", "name": "n", "host": "h", "database": "d", "authKind": "windows"}
        with open(self.file, "w", encoding="utf-8") as f:
            json.dump([entry, entry], f)
        self.assertIs(self.ok("remove_db_source", {"id": "x"}), True)
        with open(self.file, encoding="utf-8") as f:
            self.assertEqual(f.read(), "[]")

    def test_refusals_change_nothing(self):
        frame = "invalid args `input` for command `add_db_source`: "
        no_name = source()
        del no_name["name"]
        cases = [
            ("add_db_source", {"input": source("SQL")}, "未知认证类型: SQL"),
            ("add_db_source", {"input": no_name}, frame + "missing field `name`"),
            ("add_db_source", {"input": source(port=70000)},
             frame + "invalid value: integer `70000`, expected u16"),
            ("update_db_source_schedule", schedule("nobody"), "数据源不存在"),
            ("update_db_source_schedule", {"sourceId": "x"},
             "invalid args `scheduleEnabled` for command `update_db_source_schedule`: "
             "command update_db_source_schedule missing required key scheduleEnabled"),
        ]
        for cmd, args, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.error(cmd, args), text)
                self.assertFalse(os.path.exists(self.file))

    def test_an_unreadable_file_fails_every_command_until_mended(self):
        os.makedirs(os.path.dirname(self.file))
        with open(self.file, "w", encoding="utf-8") as f:
            f.write("[{")
        for cmd, args in [("list_db_sources", None), ("add_db_source", {"input": source()}),
                          ("remove_db_source", {"id": "x"}),
                          ("update_db_source_schedule", schedule("x"))]:
            with self.subTest(cmd=cmd):
                self.assertTrue(self.error(cmd, args).startswith("解析数据源失败: "))
        with open(self.file, encoding="utf-8") as f:
            self.assertEqual(f.read(), "[{")
        with open(self.file, "w", encoding="utf-8") as f:
            f.write("[]")
        self.assertEqual(self.ok("list_db_sources"), [])

    def test_another_users_file_cannot_be_read(self):
        self.ok("add_db_source", {"input": source(password="pw")})
        other = self.harness()
        os.makedirs(os.path.dirname(self.sources_file(other)))
        with open(self.file, "rb") as src, open(self.sources_file(other), "wb") as dst:
            dst.write(src.read())
        self.assertEqual(self.error("list_db_sources", h=other),
                         "解密数据库密码失败: DPAPI CryptUnprotectData failed")

    def test_a_password_that_cannot_be_protected_is_not_stored(self):
        h = self.harness(VELTRIN_PROTECTION_KEY_FILE="/dev/null/protection.key")
        self.assertEqual(self.error("add_db_source", {"input": source(password="pw")}, h=h),
                         "加密数据库密码失败: DPAPI CryptProtectData failed")
        self.assertFalse(os.path.exists(self.sources_file(h)))
        self.ok("add_db_source", {"input": source("windows")}, h=h)
        self.assertEqual(len(self.ok("list_db_sources", h=h)), 1)


if __name__ == "__main__":
    unittest.main()
