"""Database backups end to end: the harness, SQL Server's BACKUP in the TDS stand-in, the upload
to the storage stand-in, and the object checked by the independent stream tool."""

import base64
import hashlib
import json
import os
import pwd
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from standins import LoggedInTest, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import stream_codec  # noqa: E402

MIB = 1024 * 1024
FRAME = 16 * MIB  # the frame size of every backup up to 140 GiB
HELD = "backup file still locked, waiting before upload"
EXPRESS = "Express Edition (64-bit)"
PATIENCE = 60
# The account the stand-in and the harness run as.
OWN_ACCOUNT = pwd.getpwuid(os.geteuid()).pw_name


class DbBackupCase(LoggedInTest):
    """A harness with a source of the TDS stand-in and what the tests look at."""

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

    def assert_server_may_not_write(self, reply, account):
        """The refusal of a BACKUP into our own folder names the server's account; gives the folder."""
        db_temp = os.path.join(self.app_data, "db_temp")
        self.assertTrue(reply["error"].startswith(
            f"数据库备份失败: 执行 SQL 失败: SQL Server 的服务账户 {account} 无法写入文件夹 {db_temp}，"
            "请让该账户可以在这个文件夹中创建文件: [FreeTDS][SQL Server]Cannot open backup device"),
            reply)
        return db_temp

    def record(self, task_id):
        with open(os.path.join(self.state_folder, task_id + ".dbjson"), encoding="utf-8") as f:
            return json.load(f)

    def recorded_parts(self, task_id):
        """The part numbers of the record; none while it is being rewritten."""
        try:
            return {int(n) for n in self.record(task_id)["partsDone"]}
        except ValueError:
            return None

    def authorised_parts(self, since=0):
        return [n for a, n in self.upload_actions()[since:] if a == "part"]

    def storage_puts(self):
        """(part number, status) of every part the storage answered, in the order answered."""
        requests = self.dev.call("GET", "/__dev/storage/requests")["data"]
        return [(int(urllib.parse.parse_qs(r["query"])["partNumber"][0]), r["status"])
                for r in requests if r["method"] == "PUT" and "uploadId=" in r["query"]]


class DbBackupRunTest(DbBackupCase):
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
        # More frames than go up at once: some are still to be sent when the token expires.
        self.sql.set_scenario(databases={"Sales": {"backupSize": 8 * FRAME}})
        source = self.add_source()
        self.dev.set_storage_faults({"delay_ms": 1500})
        task_id = self.start(source)["value"]["taskId"]
        while self.h.wait_event("db-backup-progress")["framesDone"] < 1:
            pass
        self.dev.set_storage_faults({"expired_token": True})
        self.assertEqual(self.h.wait_event("db-backup-sts-expired"), {"taskId": task_id})
        record = self.record(task_id)
        recorded = {int(n) for n in record["partsDone"]}
        self.assertTrue(1 in recorded and len(recorded) < 8, recorded)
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
        self.assertEqual(sorted(n for a, n in actions if a == "part"),
                         sorted(set(range(1, 9)) - recorded))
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
        self.sql.set_scenario(databases={"Sales": {"backupSize": 10 * FRAME}})
        self.dev.set_storage_faults({"delay_ms": 1000})
        task_id = self.start(self.add_source())["value"]["taskId"]
        while self.h.wait_event("db-backup-progress")["framesDone"] < 1:
            pass
        # The last frame, which is read only once a second round of parts has been answered.
        with open(self.record(task_id)["bakPath"], "r+b") as f:
            f.seek(10 * FRAME - 100)
            f.write(b"written while the first part is on its way")
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual(done["error"], "源文件内容已变化，请重新创建备份")
        self.assertNotIn(("complete", None), self.upload_actions())

    def test_a_cancel_stops_the_part_in_flight_and_cleans_up_quietly(self):
        source = self.add_source()
        self.dev.set_latency(storage=3000)
        self.addCleanup(self.dev.set_latency, storage=0)
        task_id = self.start(source)["value"]["taskId"]
        self.h.wait_event("db-backup-progress")
        path = self.record(task_id)["bakPath"]
        # Cancelled while the storage holds the answer to the first part.
        wait_for(lambda: self.dev.latency()["storage"]["waiting"] >= 1, "a part in flight")
        self.assertIsNone(self.h.call("cancel_db_backup", {"taskId": task_id})["value"])
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual((done["success"], done["error"], done["progress"]["status"]),
                         (False, "备份已取消", "cancelled"))
        self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists(os.path.join(self.state_folder, task_id + ".dbjson")))
        self.assertIn(("abort", None), self.upload_actions())
        self.assertEqual(self.reserved(), 0)
        self.h.close()
        self.assertFalse([line for line in self.h.lines if "notification" in line])

    def test_failed_backups_report_the_servers_error_and_leave_nothing_behind(self):
        self.sql.set_scenario(defaultBackupPath=None,
                              databases={"Sales": {"backupSize": 8 * MIB, "failure": 3201}})
        reply = self.start(self.add_source())
        # Windows' "access denied", which the server gives when its account may not write there.
        self.assert_server_may_not_write(reply, OWN_ACCOUNT)
        written = self.sql.log()[-1]["backups"][-1]
        self.assertTrue(written["partial"])
        # The server wrote into our own folder, since it named none; the partial file goes.
        self.assertEqual(os.path.dirname(written["path"]), os.path.join(self.app_data, "db_temp"))
        self.assertEqual(os.listdir(os.path.join(self.app_data, "db_temp")), [])
        self.assertFalse(os.path.exists(self.state_folder))
        unknown = self.start(self.add_source("NoSuchDb"))
        self.assertIn("Database 'NoSuchDb' does not exist", unknown["error"])
        self.assertFalse([line for line in self.h.lines
                          if "notification" in line or line.get("event") == "backup-failure-alert"])
        # Nobody is at the window for a scheduled run: its refusal is announced.
        scheduled = self.start(self.add_source("NoSuchDb"), scheduled=True)
        alert = self.h.wait_event("backup-failure-alert")
        self.assertEqual((alert["error"], alert["isScheduled"]), (scheduled["error"], True))
        self.assertEqual([line["notification"]["title"] for line in self.h.lines
                          if "notification" in line], ["自动备份失败"])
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

    def test_a_cancel_while_the_server_still_holds_the_file_ends_as_the_cancel(self):
        # The task's client refuses every request once it is cancelled; before, the wait for the
        # file went on and the init then failed on that refusal.
        self.sql.set_scenario(holdSeconds=PATIENCE)
        task_id = self.start(self.add_source())["value"]["taskId"]
        path = self.record(task_id)["bakPath"]
        wait_for(lambda: HELD in self.h.stderr(), "the upload waits for the file")
        self.assertIsNone(self.h.call("cancel_db_backup", {"taskId": task_id})["value"])
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual((done["success"], done["error"], done["progress"]["status"]),
                         (False, "备份已取消", "cancelled"))
        self.assertFalse(os.path.exists(os.path.join(self.state_folder, task_id + ".dbjson")))
        self.assertNotIn(("init", None), self.upload_actions())
        self.assertEqual(self.reserved(), 0)
        # The server still writes it: it is left to the server rather than pulled from under it.
        self.assertTrue(os.path.exists(path))
        self.assertEqual(self.h.call("discard_db_backup", {"taskId": task_id})["value"], None)
        self.assertFalse([line for line in self.h.lines if "notification" in line])

    def test_a_backup_cut_off_by_the_end_of_the_process_leaves_no_file_behind(self):
        server_folder = self.sql.scenario()["defaultBackupPath"]
        sales = {"backupSize": 8 * MIB}
        self.sql.set_scenario(defaultBackupPath=None, databases={"Sales": {**sales, "pause": True}})
        source = self.add_source()
        self.h.send({"id": 900, "cmd": "start_db_backup", "args": {
            "sourceId": source, "kind": "full", "backupName": "Nightly", "sts": self.sts}})
        wait_for(lambda: any(line.get("backupPaused") for line in self.sql.log()),
                 "the server is in the middle of the BACKUP")
        db_temp = os.path.join(self.app_data, "db_temp")
        [cut_off] = os.listdir(db_temp)
        # Beside it: files of other names, one a record names, and ours in the server's folder.
        recorded = "Sales_full_20250105_090012_0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34.bak"
        others = [os.path.join(db_temp, name) for name in
                  ("notes.txt", "Sales_full_20250105_090012.bak", recorded)]
        others.append(os.path.join(server_folder, "Sales_log_20250105_090012_"
                                   "5a7c9e1b-2d4f-4a6c-8e0b-1d3f5a7c9e1b.trn"))
        for other in others:
            with open(other, "wb") as f:
                f.write(b"not ours to remove")
        os.makedirs(self.state_folder, exist_ok=True)
        with open(os.path.join(self.state_folder,
                               "0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34.dbjson"), "w") as f:
            json.dump({"bakPath": os.path.join(db_temp, recorded)}, f)  # unreadable as a record

        again = self.restarted()
        # The server still writes it: the start-up leaves it alone.
        self.assertTrue(os.path.exists(os.path.join(db_temp, cut_off)))
        self.sql.set_scenario(databases={"Sales": sales})
        wait_for(lambda: all("end" in line for line in self.sql.log()
                             if "backupPaused" in line), "the server's BACKUP ends")
        reply = again.call("start_db_backup", {"sourceId": source, "kind": "full",
                                               "backupName": "Nightly", "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(again.wait_event("db-backup-complete")["success"])
        self.assertEqual(sorted(os.listdir(db_temp)),
                         sorted(os.path.basename(o) for o in others[:3]))
        self.assertTrue(all(os.path.exists(other) for other in others))
        self.assertIn("removed orphaned database backup file", again.stderr())


class DbBackupPartsInFlightTest(DbBackupCase):
    """Several parts of one database backup go up at once; each is recorded once answered."""

    def start_slowly(self, frames, delay_ms):
        self.sql.set_scenario(databases={"Sales": {"backupSize": frames * FRAME}})
        self.dev.set_storage_faults({"delay_ms": delay_ms})
        return self.start(self.add_source())["value"]["taskId"]

    def test_a_kill_with_parts_in_flight_resumes_with_the_unrecorded_ones_only(self):
        task_id = self.start_slowly(8, 3000)
        while self.h.wait_event("db-backup-progress")["framesDone"] < 1:
            pass

        def in_flight():
            recorded = self.recorded_parts(task_id)
            return recorded is not None and len(set(self.authorised_parts()) - recorded) >= 2
        wait_for(in_flight, "parts on their way beside the recorded ones")
        again = self.restarted()
        recorded = {int(n) for n in self.record(task_id)["partsDone"]}
        self.assertGreaterEqual(len(set(self.authorised_parts()) - recorded), 2)
        self.assertTrue(0 < len(recorded) < 8, recorded)

        self.dev.set_storage_faults({})
        before = len(self.upload_actions())
        # The credentials of the start: the killed harness can no longer sign for new ones.
        resumed = again.call("resume_db_backup", {"taskId": task_id, "sts": self.sts})
        self.assertEqual(resumed["value"], {"taskId": task_id})
        done = again.wait_event("db-backup-complete")
        self.assertTrue(done["success"], done)
        self.assertEqual(sorted(self.authorised_parts(before)),
                         sorted(set(range(1, 9)) - recorded))
        save_dir = os.path.join(self.h.home.name, "restored")
        reply = again.call("start_download", {"files": [{
            "backup_id": "b1", "file_name": "", "oss_key": done["ossKey"], "file_size": 0}],
            "saveDir": save_dir, "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(again.wait_event("download-complete")["success"])
        [name] = os.listdir(save_dir)
        with open(os.path.join(save_dir, name), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                             self.sql.log()[-1]["backups"][-1]["sha256"])

    def test_a_part_failing_beside_others_fails_the_upload_and_keeps_theirs(self):
        self.sql.set_scenario(databases={"Sales": {"backupSize": 8 * FRAME}})
        self.dev.set_storage_faults({"delay_ms": 1000, "fail_nth": {
            "n": 2, "status": 500, "code": "InternalError", "message": "disk on fire"}})
        task_id = self.start(self.add_source())["value"]["taskId"]
        done = self.h.wait_event("db-backup-complete")
        [failed] = [n for n, status in self.storage_puts() if status == 500]
        self.assertTrue(done["error"].startswith(
            f"分片 {failed} 上传失败: OSS returned status 500: "), done["error"])
        self.assertIn("<Message>disk on fire</Message>", done["error"])
        # The parts beside it went on and are recorded; none was sent after it failed.
        recorded = {int(n) for n in self.record(task_id)["partsDone"]}
        self.assertEqual(recorded, {n for n, status in self.storage_puts() if status == 200})
        self.assertGreaterEqual(len(recorded), 1)
        self.assertEqual(sorted(self.authorised_parts()), sorted(recorded | {failed}))
        self.assertEqual(done["progress"]["framesDone"], len(recorded))

        self.dev.set_storage_faults({})
        before = len(self.upload_actions())
        self.h.call("resume_db_backup", {"taskId": task_id, "sts": self.sts})
        again = self.h.wait_event("db-backup-complete")
        self.assertTrue(again["success"], again)
        self.assertEqual(sorted(self.authorised_parts(before)),
                         sorted(set(range(1, 9)) - recorded))
        self.assertEqual(hashlib.sha256(self.object_plaintext(again["ossKey"])).hexdigest(),
                         self.sql.log()[-1]["backups"][-1]["sha256"])

    def test_a_cancel_with_parts_open_aborts_the_upload(self):
        task_id = self.start_slowly(8, 3000)
        path = self.record(task_id)["bakPath"]
        wait_for(lambda: len(self.authorised_parts()) >= 2, "several parts on their way")
        self.assertIsNone(self.h.call("cancel_db_backup", {"taskId": task_id})["value"])
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual((done["success"], done["error"], done["progress"]["status"]),
                         (False, "备份已取消", "cancelled"))
        actions = self.upload_actions()
        self.assertIn(("abort", None), actions)
        self.assertNotIn("part", [a for a, _ in actions[actions.index(("abort", None)):]])
        self.assertNotIn(("complete", None), actions)
        self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists(os.path.join(self.state_folder, task_id + ".dbjson")))
        self.assertEqual(self.reserved(), 0)


class DbBackupCancelTest(DbBackupCase):
    """A cancel that lands while the backup service holds an answer: whatever the moment, no
    upload stays open and the account holds no space for it."""

    def start_held(self, storage=False):
        """Starts a one-frame backup whose every backup service answer (or, with `storage`,
        storage answer) waits until released; gives the task id and its file."""
        # One frame: with more, parts beside the first one go out while it is held.
        self.sql.set_scenario(databases={"Sales": {"backupSize": 8 * MIB}})
        held = PATIENCE * 1000
        self.dev.set_latency(**({"storage": held} if storage else {"backend": held}))
        self.addCleanup(self.dev.set_latency, backend=0, storage=0)
        task_id = self.start(self.add_source())["value"]["taskId"]
        return task_id, self.record(task_id)["bakPath"]

    def waiting_at_service(self):
        return self.dev.latency()["backend"]["waiting"]

    def cancel_then_release(self, task_id, held):
        """Cancels; the service's answers go on once `held` of them wait, the cancel's own
        abort among them when it sends one."""
        def release():
            wait_for(lambda: self.waiting_at_service() >= held, "the cancel's requests held")
            self.dev.set_latency(backend=0)
        releasing = threading.Thread(target=release)
        releasing.start()
        self.assertIsNone(self.h.call("cancel_db_backup", {"taskId": task_id})["value"])
        releasing.join()
        return self.h.wait_event("db-backup-complete")

    def test_a_cancel_during_the_init_aborts_the_upload_it_opened(self):
        task_id, path = self.start_held()
        wait_for(lambda: self.waiting_at_service() >= 1, "the init at the service")
        # No upload id is known yet, so the cancel itself sends no abort.
        done = self.cancel_then_release(task_id, 1)
        self.assertEqual((done["success"], done["error"]), (False, "备份已取消"))
        actions = self.upload_actions()
        self.assertEqual((actions[0], set(actions[1:])), (("init", None), {("abort", None)}))
        self.assertEqual(self.reserved(), 0)
        self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists(os.path.join(self.state_folder, task_id + ".dbjson")))

    def test_a_cancel_during_the_completion_ends_as_the_service_settled_it(self):
        task_id, path = self.start_held(storage=True)
        wait_for(lambda: self.dev.latency()["storage"]["waiting"] >= 1, "the part in flight")
        self.dev.set_latency(backend=PATIENCE * 1000)
        self.dev.set_latency(storage=0)
        wait_for(lambda: self.recorded_parts(task_id) == {1} and self.waiting_at_service() >= 1,
                 "the completion at the service")
        # The completion is not cut: its answer says whether the object is there. The cancel's
        # abort meets it at the service, and one of the two wins.
        done = self.cancel_then_release(task_id, 2)
        self.assertEqual(self.reserved(), 0)
        if done["success"]:
            self.assertEqual(hashlib.sha256(self.object_plaintext(done["ossKey"])).hexdigest(),
                             self.sql.log()[-1]["backups"][-1]["sha256"])
        else:
            self.assertEqual(done["error"], "备份已取消")
        self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists(os.path.join(self.state_folder, task_id + ".dbjson")))

    def test_an_upload_whose_abort_fails_stays_a_task_to_continue(self):
        self.dev.call("POST", "/__dev/backend/faults",
                      [{"action": "abort", "status": 500, "times": 10,
                        "body": '{"success":false,"error":"busy"}'}])
        task_id, path = self.start_held(storage=True)
        wait_for(lambda: self.dev.latency()["storage"]["waiting"] >= 1, "the part in flight")
        self.assertIsNone(self.h.call("cancel_db_backup", {"taskId": task_id})["value"])
        done = self.h.wait_event("db-backup-complete")
        self.assertEqual((done["success"], done["error"]), (False, "备份已取消"))
        self.assertGreater(self.reserved(), 0)
        self.assertTrue(os.path.exists(path))
        self.wait_until_left(task_id)
        listed = self.h.call("list_resumable_db_backups")["value"]
        self.assertEqual([(t["taskId"], t["resumable"]) for t in listed], [(task_id, True)])
        # Continued, it carries on with the open upload and completes it.
        self.dev.set_latency(storage=0)
        self.dev.call("POST", "/__dev/backend/faults", [])
        self.assertTrue(self.h.call("resume_db_backup", {"taskId": task_id, "sts": self.sts})["ok"])
        self.assertTrue(self.h.wait_event("db-backup-complete")["success"])
        self.assertEqual(self.reserved(), 0)

    def wait_until_left(self, task_id):
        """The task leaves the store a moment after its last event."""
        wait_for(lambda: self.h.call("get_db_backup_progress", {"taskId": task_id}).get("error")
                 == "备份任务不存在", "the task has left")


class DbBackupOfAServerOfItsOwnAccountTest(DbBackupCase):
    """A SQL Server that runs as its own account (here `nobody`) writes the backup file with that
    account's rights; the program runs with an ordinary account's rights on files."""

    HARNESS_OPTIONS = {"ordinary_file_rights": True}
    ACCOUNT = "nobody"

    def setUp(self):
        super().setUp()
        self.sql.set_scenario(account=self.ACCOUNT)
        self.nobody = pwd.getpwnam(self.ACCOUNT)

    def server_folder(self):
        """A folder of the server's account that both it and this program can reach."""
        folder = tempfile.mkdtemp(prefix="veltrin-server-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        os.chown(folder, self.nobody.pw_uid, self.nobody.pw_gid)
        return folder

    def test_a_folder_the_server_cannot_write_is_named_at_once(self):
        # It names no folder of its own, so ours is used, which it cannot reach.
        self.sql.set_scenario(defaultBackupPath=None)
        reply = self.start(self.add_source())
        db_temp = self.assert_server_may_not_write(reply, "nobody")
        self.assertIn("Operating system error 5(Access is denied.)", reply["error"])
        self.assertEqual(os.listdir(db_temp), [])
        self.assertFalse(os.path.exists(self.state_folder))

    def test_a_file_this_account_cannot_read_is_named_at_once(self):
        folder = self.server_folder()
        self.sql.set_scenario(defaultBackupPath=folder, fileMode=0o600)
        task_id = self.start(self.add_source())["value"]["taskId"]
        done = self.h.wait_event("db-backup-complete")
        path = self.record(task_id)["bakPath"]
        self.assertEqual(os.path.dirname(path), folder)
        self.assertEqual(done["error"], f"无法打开备份文件: 账户 {OWN_ACCOUNT} 无权读取账户 nobody 的文件 "
                         f"{path}（权限 rw-------） (路径: {path}, 尝试: 1/180)")
        self.assertNotIn(HELD, self.h.stderr())
        # Kept for a resume once the user may read it.
        os.chmod(path, 0o644)
        self.h.call("resume_db_backup", {"taskId": task_id, "sts": self.sts})
        self.assertTrue(self.h.wait_event("db-backup-complete")["success"])

    def test_a_file_that_cannot_be_deleted_afterwards_is_only_logged(self):
        folder = self.server_folder()
        self.sql.set_scenario(defaultBackupPath=folder, fileMode=0o644)
        task_id, done, written = self.backed_up(self.add_source())
        self.assertTrue(done["success"], done)
        self.assertEqual(os.stat(written["path"]).st_uid, self.nobody.pw_uid)
        self.assertTrue(os.path.exists(written["path"]))
        self.assertIn("failed to delete temp .bak", self.h.stderr())
        self.assertFalse(os.path.exists(os.path.join(self.state_folder, task_id + ".dbjson")))


if __name__ == "__main__":
    unittest.main()
