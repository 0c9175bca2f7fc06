"""The database backup record commands through the harness, on records written by hand."""

import json
import os
import unittest

from harness import Harness

TASK = "0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34"
NO_TASK = "备份任务不存在"
STARTED = ("该任务已开始云端上传，不能直接丢弃。请继续上传，或联系管理员核实分片清理和容量释放。")
ENTRY_KEYS = ["taskId", "backupName", "sourceId", "kind", "totalBytes", "progress", "resumable"]


class DbBackupRecordCommandsTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.cleanup)
        self.folder = os.path.join(self.h.data_home, "com.veltrin.app", "backup_state")
        self.temp = os.path.join(self.h.home.name, "Sales_full_20250105_090012.bak")

    def ok(self, cmd, args=None):
        reply = self.h.call(cmd, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def error(self, cmd, args=None):
        reply = self.h.call(cmd, args)
        self.assertFalse(reply["ok"], reply)
        return reply["error"]

    def record_path(self, task_id=TASK):
        return os.path.join(self.folder, task_id + ".dbjson")

    def write_record(self, task_id=TASK, **changes):
        record = {"taskId": task_id, "sourceId": "src-1", "backupName": "每晚", "kind": "log",
                  "bakPath": self.temp, "bakSize": 123456, "ossKey": "u123/每晚/x.trn.dbenc",
                  "nativeCompression": False, "chunkSize": 16777216,
                  "noncePrefix": [1, 2, 3, 4], "framesTotal": 12, "uploadId": None,
                  "partsDone": {}, "sourceSha256": "", "status": "Pending", **changes}
        os.makedirs(self.folder, exist_ok=True)
        with open(self.record_path(task_id), "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False, indent=2)

    def write_temp_file(self):
        with open(self.temp, "wb") as f:
            f.write(b"backup bytes")

    def test_nothing_recorded(self):
        self.assertEqual(self.ok("list_resumable_db_backups", {}), [])
        self.assertIsNone(self.ok("discard_db_backup", {"taskId": TASK}))
        self.assertFalse(os.path.exists(self.folder))

    def test_records_are_listed_with_progress_and_whether_the_file_is_there(self):
        self.write_temp_file()
        self.write_record(partsDone={"1": "a", "2": "b", "3": "c"}, uploadId="up-1",
                          status={"Failed": "网络错误"})
        other = "5a7c9e1b-2d4f-4a6c-8e0b-1d3f5a7c9e1b"
        self.write_record(other, bakPath=self.temp + ".gone", framesTotal=0, status="Completed")
        with open(os.path.join(self.folder, "damaged.dbjson"), "w") as f:
            f.write("{not json")
        with open(os.path.join(self.folder, TASK + ".json"), "w") as f:
            f.write("{}")

        entries = sorted(self.ok("list_resumable_db_backups", {}), key=lambda e: e["taskId"])
        self.assertEqual([list(e) for e in entries], [ENTRY_KEYS, ENTRY_KEYS])
        self.assertEqual(entries, [
            {"taskId": TASK, "backupName": "每晚", "sourceId": "src-1", "kind": "log",
             "totalBytes": 123456, "progress": 25.0, "resumable": True},
            {"taskId": other, "backupName": "每晚", "sourceId": "src-1", "kind": "log",
             "totalBytes": 123456, "progress": 0.0, "resumable": False},
        ])

    def test_discard_deletes_the_temporary_file_and_the_record(self):
        for temp_present in (True, False):
            with self.subTest(temp_present=temp_present):
                if temp_present:
                    self.write_temp_file()
                self.write_record()
                self.assertIsNone(self.ok("discard_db_backup", {"taskId": TASK}))
                self.assertFalse(os.path.exists(self.temp))
                self.assertFalse(os.path.exists(self.record_path()))
                self.assertEqual(self.ok("list_resumable_db_backups", {}), [])

    def test_discard_refuses_a_started_upload_and_an_unreadable_record(self):
        self.write_temp_file()
        for started in ({"uploadId": "up-1"}, {"sourceSha256": "ab" * 32}):
            with self.subTest(started=started):
                self.write_record(**started)
                self.assertEqual(self.error("discard_db_backup", {"taskId": TASK}), STARTED)
                self.assertTrue(os.path.exists(self.record_path()))
        with open(self.record_path(), "w") as f:
            f.write("{not json")
        reason = self.error("discard_db_backup", {"taskId": TASK})
        self.assertIsInstance(reason, str)
        self.assertIn("line 1", reason)
        self.assertTrue(os.path.exists(self.record_path()))
        self.assertTrue(os.path.exists(self.temp))

    def test_unknown_tasks_have_no_progress_and_cannot_be_cancelled(self):
        self.write_record()  # a record on disk is no running task
        for cmd in ("get_db_backup_progress", "cancel_db_backup"):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.error(cmd, {"taskId": TASK}), NO_TASK)
        self.assertEqual(self.ok("get_runtime_health", {})["tasks"], [])


if __name__ == "__main__":
    unittest.main()
