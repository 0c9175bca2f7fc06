"""File backups through the harness against the stand-ins."""

import base64
import json
import os
import sys
import tempfile
import unittest
import urllib.parse

from harness import Harness
from standins import LoggedInTest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import stream_codec  # noqa: E402


def decode(master, key, stored):
    return stream_codec.decode(stream_codec.file_key(master, key), stored)


class BackupCommandsTest(LoggedInTest):
    def setUp(self):
        super().setUp()
        self.tree = tempfile.TemporaryDirectory(prefix="veltrin-tree-")
        self.addCleanup(self.tree.cleanup)

    def write(self, relative, data):
        path = os.path.join(self.tree.name, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_a_tree_backs_up_exactly_its_files_and_each_object_decrypts(self):
        expected = {"a.txt": b"alpha", "sub/deeper/b.bin": os.urandom(70000),
                    "sub/.hidden-folder/c.txt": b"", "name\\with-backslash.txt": b"x"}
        for relative, data in expected.items():
            self.write(relative, data)
        for skipped in [".hidden", "old.ENC", "scratch.Tmp", "sub/x.enc"]:
            self.write(skipped, b"skip me")
        os.symlink(self.tree.name, os.path.join(self.tree.name, "sub", "loop"))

        reply = self.h.call("start_backup", {"paths": [self.tree.name], "backupName": " docs ",
                                             "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        done = self.h.wait_event("backup-complete")
        self.assertEqual(done["taskId"], task_id)
        self.assertTrue(done["success"], done)
        self.assertEqual(done["progress"]["files_total"], len(expected))
        self.assertEqual(done["progress"]["status"], "completed")
        for relative, data in expected.items():
            key = self.sts["prefix"] + "docs/" + relative + ".enc"
            stored = self.dev.object(key)
            self.assertEqual(decode(self.master, key, stored), data, key)
        state = os.path.join(self.h.data_home, "com.veltrin.app", "backup_state", task_id + ".json")
        self.assertFalse(os.path.exists(state))
        self.assertEqual(self.h.call("get_backup_progress", {"taskId": task_id})["error"],
                         "备份任务不存在")

    def test_start_refusals(self):
        empty = tempfile.mkdtemp(dir=self.tree.name)
        self.write("one.txt", b"1")
        cases = [
            ({"paths": [empty], "backupName": "x"}, "未找到可备份的文件"),
            ({"paths": ["/no/such/path"], "backupName": "x"},
             "扫描文件失败: 路径不存在或不可访问: /no/such/path"),
            ({"paths": [self.tree.name], "backupName": "   "}, "备份名称不能为空"),
            ({"paths": [self.tree.name], "backupName": "a/b"}, "备份名称不能包含路径分隔符"),
            ({"paths": [self.tree.name], "backupName": "x" * 201}, "备份名称过长"),
        ]
        for args, error in cases:
            with self.subTest(error=error):
                reply = self.h.call("start_backup", {**args, "sts": self.sts})
                self.assertEqual(reply["error"], error)
        self.h.call("lock")
        self.assertEqual(self.h.call("start_backup", {"paths": ["/no/such"], "backupName": "x",
                                                      "sts": self.sts})["error"], "请先登录")

    def test_failed_parts_are_retried_then_offered_and_retried_alone(self):
        good = self.write("good.txt", b"good")
        bad = self.write("bad.txt", b"bad")
        # The first file's part is refused three times: three attempts, then it is Failed.
        self.dev.call("POST", "/__dev/backend/faults",
                      [{"action": "part", "status": 500, "times": 3,
                        "body": '{"success":false,"error":"busy"}'}])
        reply = self.h.call("start_backup", {"paths": [bad, good], "backupName": "r",
                                             "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        done = self.h.wait_event("backup-complete")
        self.assertFalse(done["success"])
        self.assertIn("1 个文件上传失败：bad.txt（", done["error"])
        note = self.h.next_line()
        self.assertEqual(note["notification"]["title"], "备份失败")
        alert = self.h.wait_event("backup-failure-alert")
        self.assertEqual(alert["taskId"], reply["value"]["taskId"])

        listed = self.h.call("list_retryable_file_backups",
                             {"storagePrefix": self.sts["prefix"]})["value"]
        self.assertEqual([item["taskId"] for item in listed], [reply["value"]["taskId"]])
        self.assertEqual(listed[0]["failedFiles"], 1)
        again = self.h.call("resume_backup", {"taskId": reply["value"]["taskId"],
                                              "sts": self.sts, "retryFailed": True})
        self.assertTrue(again["ok"], again)
        self.assertTrue(self.h.wait_event("backup-complete")["success"])
        key = self.sts["prefix"] + "r/bad.txt.enc"
        self.assertEqual(decode(self.master, key, self.dev.object(key)),
                         b"bad")

    def test_a_cancel_during_a_part_is_no_failure(self):
        big = self.write("big.bin", os.urandom(20 * 1024 * 1024))
        self.dev.set_storage_faults({"delay_ms": 2000})
        reply = self.h.call("start_backup", {"paths": [big], "backupName": "c", "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        while self.h.wait_event("backup-progress")["current_file_progress"] == 0:
            pass  # part 1 is in; part 2 is on its way
        self.assertIsNone(self.h.call("cancel_backup", {"taskId": task_id})["value"])
        done = self.h.wait_event("backup-complete")
        self.assertEqual((done["success"], done["error"]), (False, "备份已取消"))
        self.assertEqual(done["progress"]["status"], "cancelled")
        self.assertEqual(self.h.close(), 0)
        self.assertFalse([line for line in self.h.lines
                          if "notification" in line or line.get("event") == "backup-failure-alert"])
        state = os.path.join(self.h.data_home, "com.veltrin.app", "backup_state", task_id + ".json")
        self.assertFalse(os.path.exists(state))

    def test_runtime_health_follows_a_running_backup_and_then_forgets_it(self):
        self.write("one.txt", b"1" * 1000)
        self.write("two.txt", b"2" * 3000)
        self.dev.set_storage_faults({"delay_ms": 300})
        task_id = self.h.call("start_backup", {"paths": [self.tree.name], "backupName": "h",
                                               "sts": self.sts})["value"]["taskId"]
        health = self.h.call("get_runtime_health", {})["value"]
        self.assertTrue(health["schedulerOk"])
        [line] = health["tasks"]
        self.assertEqual((line["id"], line["kind"], line["status"]), (task_id, "files", "uploading"))
        self.assertTrue(0 <= line["progress"] < 100)

        # Progress counts bytes, not files: one of two files in is 25 or 75 per cent.
        seen = []
        while True:
            event = self.h.next_line()
            if event.get("event") == "backup-progress":
                seen.append((event["payload"]["files_completed"],
                             event["payload"]["overall_progress"]))
            if event.get("event") == "backup-complete":
                break
        self.assertTrue({(1, 25.0), (1, 75.0)} & set(seen), seen)
        self.assertEqual(seen[-1], (2, 100.0))
        self.assertEqual(self.h.call("get_runtime_health", {})["value"]["tasks"], [])

    def test_a_killed_backup_resumes_with_only_the_missing_parts(self):
        data = os.urandom(40 * 1024 * 1024)
        big = self.write("big.bin", data)
        reply = self.h.call("start_backup", {"paths": [big], "backupName": "k", "sts": self.sts})
        task_id = reply["value"]["taskId"]
        while self.h.wait_event("backup-progress")["current_file_progress"] == 0:
            pass  # part 1 is recorded
        self.h.process.kill()
        self.h.process.wait()

        again = Harness(env={**self.dev.env, "HOME": self.h.home.name,
                             "XDG_DATA_HOME": self.h.data_home,
                             "XDG_CONFIG_HOME": os.path.join(self.h.home.name, "config"),
                             "VELTRIN_PROTECTION_KEY_FILE":
                                 os.path.join(self.h.home.name, "protection.key")})
        self.addCleanup(again.cleanup)
        self.assertTrue(again.call("unlock_device_key", {"ownerUserId": "u1"})["ok"])
        resumed = again.call("resume_backup",
                             {"taskId": task_id, "sts": self.dev.sts(self.token, again)})
        self.assertEqual(resumed["value"], {"taskId": task_id})
        self.assertTrue(again.wait_event("backup-complete")["success"])

        key = self.sts["prefix"] + "k/big.bin.enc"
        self.assertEqual(decode(self.master, key, self.dev.object(key)),
                         data)
        bodies = [json.loads(base64.b64decode(r["body"]))
                  for r in self.dev.call("GET", "/__dev/requests")["data"]
                  if r["path"] == "/api/oss/upload"]
        actions = [(b["action"], b.get("partNumber")) for b in bodies]
        self.assertEqual(actions.count(("init", None)), 1)
        parts = [n for action, n in actions if action == "part"]
        self.assertEqual(sorted(set(parts)), [1, 2, 3])
        self.assertEqual(parts.count(1), 1)  # part 1 was never sent again
        state = os.path.join(self.h.data_home, "com.veltrin.app", "backup_state", task_id + ".json")
        self.assertFalse(os.path.exists(state))

    def test_expired_credentials_stop_the_run_and_a_resume_finishes_it(self):
        files = {"a.txt": b"first", "b.bin": os.urandom(20 * 1024 * 1024), "c.txt": b"third"}
        paths = [self.write(name, data) for name, data in files.items()]
        self.dev.set_storage_faults({"delay_ms": 1500})
        task_id = self.h.call("start_backup", {"paths": paths, "backupName": "e",
                                               "sts": self.sts})["value"]["taskId"]
        while True:
            progress = self.h.wait_event("backup-progress")
            if progress["current_file"] == "b.bin" and progress["current_file_progress"] > 0:
                break
        self.dev.set_storage_faults({"expired_token": True})
        expired = self.h.wait_event("backup-sts-expired")
        self.assertEqual(expired["taskId"], task_id)
        self.assertTrue(expired["error"].startswith("STS_EXPIRED:"), expired)

        self.dev.set_storage_faults({})
        fresh = self.dev.sts(self.token)
        # File 2 stopped in the middle of its upload: not a failed file that can be sent again.
        refusals = [({"taskId": task_id, "sts": fresh, "retryFailed": True},
                     "失败文件或本地源文件无法安全校验，暂不能自动补传"),
                    ({"taskId": "no-such-task", "sts": fresh}, "未找到可恢复的备份任务")]
        for args, error in refusals:
            self.assertEqual(self.h.call("resume_backup", args)["error"], error)
        self.assertEqual(self.h.call("cancel_backup", {"taskId": "no-such-task"})["error"],
                         "备份任务不存在")
        resumed = self.h.call("resume_backup", {"taskId": task_id, "sts": fresh})
        self.assertTrue(resumed["ok"], resumed)
        again = self.h.call("resume_backup", {"taskId": task_id, "sts": fresh})
        self.assertEqual(again["error"], "备份任务正在运行")
        self.assertTrue(self.h.wait_event("backup-complete")["success"])
        self.assertEqual(self.h.close(), 0)
        self.assertFalse([line for line in self.h.lines if "notification" in line])
        completes = [line for line in self.h.lines if line.get("event") == "backup-complete"]
        self.assertEqual(len(completes), 1)  # the expired run reported only its expiry
        for name, data in files.items():
            key = self.sts["prefix"] + "e/" + name + ".enc"
            self.assertEqual(decode(self.master, key, self.dev.object(key)),
                             data, name)


if __name__ == "__main__":
    unittest.main()
