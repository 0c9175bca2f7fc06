"""Database backups end to end: the harness, SQL Server's BACKUP in the TDS stand-in, the upload
to the storage stand-in, and the object checked by the independent stream tool."""

import base64
import hashlib
import json
import os
import sys
import time
import unittest

from standins import LoggedInTest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import stream_codec  # noqa: E402

MIB = 1024 * 1024
HELD = "backup file still locked, waiting before upload"
EXPRESS = "Express Edition (64-bit)"


class DbBackupRunTest(LoggedInTest):
    def setUp(self):
        super().setUp()
        self.sql = self.dev.sqlserver
        self.sql.reset()
        self.app_data = os.path.join(self.h.data_home, "com.veltrin.app")
        self.state_folder = os.path.join(self.app_data, "backup_state")

    def add_source(self, database="Sales"):
        reply = self.h.call("add_db_source", {"input": {
            "name": "销售库", "host": "127.0.0.1", "port": self.sql.port, "database": database,
            "authType": "sql", "username": "sa", "password": "Passw0rd!"}})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]["id"]

    def start(self, source, kind="full", name=" Nightly ", scheduled=None):
        args = {"sourceId": source, "kind": kind, "backupName": name, "sts": self.sts}
        if scheduled is not None:
            args["isScheduled"] = scheduled
        return self.h.call("start_db_backup", args)

    def backed_up(self, source, kind="full"):
        """Runs one backup to its end: the task id, the end event's payload and the file the
        stand-in wrote."""
        reply = self.start(source, kind)
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual(done["taskId"], task_id)
        return task_id, done, self.sql.log()[-1]["backups"][-1]

    def object_plaintext(self, key):
        stored = self.dev.object(key)
        return stream_codec.decode_db(stream_codec.file_key(self.master, key), stored)

    def upload_actions(self):
        bodies = [json.loads(base64.b64decode(r["body"]))
                  for r in self.dev.call("GET", "/__dev/requests")["data"]
                  if r["path"] == "/api/oss/upload"]
        return [(b["action"], b.get("partNumber")) for b in bodies]

    def record(self, task_id):
        with open(os.path.join(self.state_folder, task_id + ".dbjson"), encoding="utf-8") as f:
            return json.load(f)

    def test_each_kind_uploads_the_servers_file_byte_for_byte(self):
        source = self.add_source()
        # Express editions do not compress backups, so the client's zstd frames go up.
        for kind, edition, name_part, extension in [
                ("full", None, "_full_", ".bak"), ("copy_full", EXPRESS, "_copy_full_", ".bak"),
                ("differential", None, "_diff_", ".bak"), ("log", EXPRESS, "_log_", ".trn")]:
            with self.subTest(kind=kind):
                self.sql.set_scenario(edition=edition or "Developer Edition (64-bit)")
                task_id, done, written = self.backed_up(source, kind)
                self.assertEqual(list(done), sorted(done))
                self.assertEqual(list(done["progress"]), sorted(done["progress"]))
                self.assertTrue(done["success"], done)
                self.assertEqual(done["kind"], name_part.strip("_"))
                key = done["ossKey"]
                self.assertTrue(key.startswith(self.sts["prefix"] + "Nightly/Sales" + name_part))
                self.assertTrue(key.endswith(task_id + extension + ".dbenc"), key)
                self.assertEqual(written["compression"], edition is None)
                self.assertEqual(written["size"], 40 * MIB)
                self.assertEqual(hashlib.sha256(self.object_plaintext(key)).hexdigest(),
                                 written["sha256"])
                self.assertEqual(done["progress"]["framesDone"], 3)
                self.assertEqual(done["progress"]["status"], "completed")
                self.assertFalse(os.path.exists(written["path"]))
                self.assertEqual(os.listdir(self.state_folder), [])
        self.assertNotIn("notification", self.h.stderr())

    def test_a_nearly_empty_database_still_meets_the_storages_part_minimum(self):
        # Its frames compress to a few hundred bytes, below the 100 KiB the storage wants of
        # every part but the last.
        self.sql.set_scenario(edition=EXPRESS, content="empty")
        _, done, written = self.backed_up(self.add_source())
        self.assertTrue(done["success"], done)
        self.assertEqual(self.object_plaintext(done["ossKey"]), bytes(40 * MIB))
        self.assertEqual(hashlib.sha256(bytes(40 * MIB)).hexdigest(), written["sha256"])

    def test_the_object_restores_through_a_download(self):
        _, done, written = self.backed_up(self.add_source())
        save_dir = os.path.join(self.h.home.name, "restored")
        reply = self.h.call("start_download", {"files": [{
            "backup_id": "b1", "file_name": "", "oss_key": done["ossKey"], "file_size": 0}],
            "saveDir": save_dir, "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(self.h.wait_event("download-complete")["success"])
        [name] = os.listdir(save_dir)
        with open(os.path.join(save_dir, name), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), written["sha256"])

    def test_a_file_still_held_by_the_server_is_waited_for(self):
        self.sql.set_scenario(holdSeconds=2.5)
        _, done, _ = self.backed_up(self.add_source())
        self.assertTrue(done["success"], done)
        self.assertEqual(self.h.stderr().count(HELD), 3)

    def test_expired_credentials_stop_at_a_part_and_the_resume_sends_only_the_rest(self):
        source = self.add_source()
        self.dev.set_storage_faults({"delay_ms": 1500})
        task_id = self.start(source)["value"]["taskId"]
        while self.h.wait_event("db-backup-progress")["framesDone"] < 1:
            pass
        self.dev.set_storage_faults({"expired_token": True})
        self.assertEqual(self.h.wait_event("db-backup-sts-expired"), {"taskId": task_id})
        record = self.record(task_id)
        self.assertEqual(list(record["partsDone"]), ["1"])
        self.assertTrue(os.path.exists(record["bakPath"]))
        listed = self.h.call("list_resumable_db_backups", {})["value"]
        self.assertEqual([(e["taskId"], e["resumable"]) for e in listed], [(task_id, True)])

        self.dev.set_storage_faults({})
        before = len(self.upload_actions())
        resumed = self.h.call("resume_db_backup", {"taskId": task_id,
                                                   "sts": self.dev.sts(self.token)})
        self.assertEqual(resumed["value"], {"taskId": task_id})
        done = self.h.wait_event("db-backup-complete")
        self.assertTrue(done["success"], done)
        actions = self.upload_actions()[before:]
        self.assertNotIn(("init", None), actions)
        self.assertEqual([n for a, n in actions if a == "part"], [2, 3])
        written = self.sql.log()[-1]["backups"][-1]
        self.assertEqual(hashlib.sha256(self.object_plaintext(done["ossKey"])).hexdigest(),
                         written["sha256"])

    def test_a_file_changed_before_the_resume_is_refused_before_any_request(self):
        source = self.add_source()
        self.dev.set_storage_faults({"expired_token": True})
        task_id = self.start(source)["value"]["taskId"]
        self.h.wait_event("db-backup-sts-expired")
        path = self.record(task_id)["bakPath"]
        with open(path, "r+b") as f:
            f.seek(20 * MIB)
            f.write(b"changed at the same size")
        self.dev.set_storage_faults({})
        before = len(self.upload_actions())
        self.h.call("resume_db_backup", {"taskId": task_id, "sts": self.sts})
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual(done["error"], "源文件内容已变化，请重新创建备份")
        self.assertEqual(self.upload_actions()[before:], [])
        self.assertTrue(os.path.exists(path))

    def test_a_file_changed_during_the_upload_is_never_completed(self):
        self.sql.set_scenario(databases={"Sales": {"backupSize": 80 * MIB}})
        self.dev.set_storage_faults({"delay_ms": 1000})
        task_id = self.start(self.add_source())["value"]["taskId"]
        while self.h.wait_event("db-backup-progress")["framesDone"] < 1:
            pass
        # The last frame, which is read only while the fourth part goes up.
        with open(self.record(task_id)["bakPath"], "r+b") as f:
            f.seek(80 * MIB - 100)
            f.write(b"written while the first part is on its way")
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual(done["error"], "源文件内容已变化，请重新创建备份")
        self.assertNotIn(("complete", None), self.upload_actions())

    def test_a_cancel_stops_the_part_in_flight_and_cleans_up_quietly(self):
        source = self.add_source()
        self.dev.set_storage_faults({"delay_ms": 3000})
        task_id = self.start(source)["value"]["taskId"]
        self.h.wait_event("db-backup-progress")
        path = self.record(task_id)["bakPath"]
        time.sleep(0.5)  # into the first part's transfer
        self.assertIsNone(self.h.call("cancel_db_backup", {"taskId": task_id})["value"])
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual((done["success"], done["error"], done["progress"]["status"]),
                         (False, "备份已取消", "cancelled"))
        self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists(os.path.join(self.state_folder, task_id + ".dbjson")))
        self.assertIn(("abort", None), self.upload_actions())
        self.h.close()
        self.assertFalse([line for line in self.h.lines if "notification" in line])

    def test_failed_backups_report_the_servers_error_and_leave_nothing_behind(self):
        self.sql.set_scenario(defaultBackupPath=None,
                              databases={"Sales": {"backupSize": 8 * MIB, "failure": 3201}})
        reply = self.start(self.add_source())
        self.assertTrue(reply["error"].startswith(
            "数据库备份失败: 执行 SQL 失败: [FreeTDS][SQL Server]Cannot open backup device"),
            reply)
        written = self.sql.log()[-1]["backups"][-1]
        self.assertTrue(written["partial"])
        # The server wrote into our own folder, since it named none; the partial file goes.
        self.assertEqual(os.path.dirname(written["path"]), os.path.join(self.app_data, "db_temp"))
        self.assertEqual(os.listdir(os.path.join(self.app_data, "db_temp")), [])
        self.assertFalse(os.path.exists(self.state_folder))
        unknown = self.start(self.add_source("NoSuchDb"))
        self.assertIn("Database 'NoSuchDb' does not exist", unknown["error"])
        self.assertEqual(self.start("no-such-source")["error"], "数据源不存在")
        self.assertEqual(self.start(self.add_source(), name="a/b")["error"],
                         "备份名称不能包含路径分隔符")

    def test_the_record_is_on_disk_as_soon_as_the_server_is_done(self):
        self.dev.set_storage_faults({"delay_ms": 2000})
        task_id = self.start(self.add_source(), kind="log")["value"]["taskId"]
        record = self.record(task_id)
        self.assertEqual((record["kind"], record["bakSize"], record["framesTotal"]),
                         ("log", 40 * MIB, 3))
        self.assertEqual(record["chunkSize"], 16 * MIB)
        health = self.h.call("get_runtime_health")["value"]
        self.assertIn(task_id, [t["id"] for t in health["tasks"] if t["kind"] == "database"])
        self.h.call("cancel_db_backup", {"taskId": task_id})
        self.h.wait_event("db-backup-complete")


if __name__ == "__main__":
    unittest.main()
