"""The command frame as the page sees it, driven through the harness."""

import unittest

from harness import Harness

STS = {
    "access_key_id": "STS.id-SECRET", "access_key_secret": "secret-SECRET",
    "security_token": "token-SECRET", "bucket": "b1", "region": "cn-hangzhou",
    "prefix": "u/1/",
}
GOOD = {"paths": ["/a", "/b"], "backupName": "docs", "sts": STS, "count": 3}


def frame(key, command, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


class DispatcherTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness("--probe-commands")
        self.addCleanup(self.h.cleanup)

    def test_unknown_names_answer_not_found_with_the_name_as_sent(self):
        for name in ["no_such_command", "probe_args ", "Probe_args", "Start_backup",
                     "start_backup "]:
            reply = self.h.call(name, {})
            self.assertEqual(reply, {"id": reply["id"], "ok": False,
                                     "error": f"Command {name} not found"})

    def test_arguments_are_read_in_order_and_the_first_failure_named(self):
        cases = [
            ({**GOOD, "paths": "x", "backupName": 1},
             frame("paths", "probe_args", "invalid type: string, expected a sequence")),
            ({k: v for k, v in GOOD.items() if k != "sts"},
             frame("sts", "probe_args", "command probe_args missing required key sts")),
            ({**GOOD, "count": -2},
             frame("count", "probe_args", "invalid value: integer `-2`, expected u32")),
            ({**GOOD, "isScheduled": "yes"},
             frame("isScheduled", "probe_args", "invalid type: string, expected a boolean")),
            ({**GOOD, "sts": list(STS.values())[:5]},
             frame("sts", "probe_args",
                   "invalid length 5, expected struct StsInput with 8 elements")),
            ({**GOOD, "sts": [*STS.values(), None, None, "x"]},
             frame("sts", "probe_args", "invalid length 9, expected fewer elements in array")),
        ]
        for args, error in cases:
            with self.subTest(error=error):
                reply = self.h.call("probe_args", args)
                self.assertFalse(reply["ok"])
                self.assertEqual(reply["error"], error)
                self.assertNotIn("SECRET", reply["error"])

    def test_the_page_commands_read_their_arguments_in_table_order(self):
        cases = [
            ("start_backup", {"paths": ["/a"], "backupName": "x"},
             frame("sts", "start_backup", "command start_backup missing required key sts")),
            ("start_backup", {"paths": "x", "backupName": 1, "sts": STS},
             frame("paths", "start_backup", "invalid type: string, expected a sequence")),
            ("start_backup", {"paths": ["/a"], "backupName": "x", "sts": STS, "isScheduled": "1"},
             frame("isScheduled", "start_backup", "invalid type: string, expected a boolean")),
            ("resume_backup", {"taskId": "t"},
             frame("sts", "resume_backup", "command resume_backup missing required key sts")),
            ("setup_device_key", {}, frame("ownerUserId", "setup_device_key",
                                           "command setup_device_key missing required key "
                                           "ownerUserId")),
            ("decrypt_file", {"encryptedPath": "/a.enc", "destPath": 3},
             frame("destPath", "decrypt_file", "invalid type: integer `3`, expected a string")),
        ]
        for cmd, args, error in cases:
            with self.subTest(cmd=cmd, error=error):
                self.assertEqual(self.h.call(cmd, args)["error"], error)

    def test_bytes_payload_is_refused_at_the_first_data_argument(self):
        reply = self.h.call("probe_args", raw_bytes="AAEC")
        self.assertEqual(reply["error"], frame(
            "paths", "probe_args",
            "command probe_args expected a value for key paths but the IPC call used a bytes "
            "payload"))

    def test_optional_arguments_given_as_null_are_absent(self):
        reply = self.h.call("probe_args", {**GOOD, "isScheduled": None, "note": None,
                                           "sts": {**STS, "api_base": None, "extra": 1}})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"], {
            "paths": ["/a", "/b"], "backupName": "docs", "bucket": "b1",
            "hasApiBase": False, "hasAuthToken": False, "count": 3,
            "isScheduled": None, "note": None})
        eight = self.h.call("probe_args", {**GOOD, "sts": [*STS.values(), "http://api", "t"],
                                           "isScheduled": True})
        self.assertTrue(eight["value"]["hasApiBase"])
        self.assertTrue(eight["value"]["hasAuthToken"])
        self.assertTrue(eight["value"]["isScheduled"])

    def test_inline_commands_run_on_the_calling_thread_and_others_off_it(self):
        self.assertEqual(self.h.call("probe_inline")["value"], {"onMainThread": True})
        self.assertEqual(self.h.call("probe_on_runtime")["value"], {"onMainThread": False})

    def test_command_errors_reach_the_page_as_objects(self):
        self.assertEqual(self.h.call("probe_command_error", {"code": "NOT_LOGGED_IN"})["error"],
                         {"code": "NOT_LOGGED_IN", "message": "请先登录"})
        self.assertEqual(
            self.h.call("probe_command_error", {"code": "FOLDER_ENCRYPT_FAILED"})["error"],
            {"code": "FOLDER_ENCRYPT_FAILED", "message": "probe", "errors": ["a.txt: probe"]})

    def test_every_call_is_answered_exactly_once(self):
        for i in range(40):
            self.h.send({"id": 1000 + i, "cmd": "probe_on_runtime" if i % 2 else "missing"})
        self.assertEqual(self.h.close(), 0)
        ids = [line["id"] for line in self.h.lines if "ok" in line]
        self.assertEqual(sorted(ids), list(range(1000, 1040)))


if __name__ == "__main__":
    unittest.main()
