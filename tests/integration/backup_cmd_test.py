"""File backups through the harness against the stand-ins."""

import base64
import hashlib
import json
import os
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import PATIENCE, Harness
from standins import LoggedInTest, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import stream_codec  # noqa: E402


def decode(master, key, stored):
    return stream_codec.decode(stream_codec.file_key(master, key), stored)


KEY_CHANGED = "主密钥已更换，无法续传用原密钥加密的备份，请重新创建备份"
NAME_NOT_UTF8 = "文件名不是有效的 UTF-8 编码，无法备份: "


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

    def state_file(self, task_id):
        return os.path.join(self.h.data_home, "com.veltrin.app", "backup_state", task_id + ".json")

    def read_state(self, task_id):
        """The task's record as the program reads it: the record file, and the journal of the
        changes since when that journal follows this very record."""
        with open(self.state_file(task_id), "rb") as f:
            text = f.read()
        state = json.loads(text)
        journal = self.state_file(task_id)[:-len(".json")] + ".journal"
        if not os.path.exists(journal):
            return state
        with open(journal, "rb") as f:
            lines = f.read().split(b"\n")
        if json.loads(lines[0]) != {"base": hashlib.sha256(text).hexdigest()}:
            return state
        # The last element follows the last line break: empty, or a line cut off by a crash.
        for line in lines[1:-1]:
            change = json.loads(line)
            if change["change"] == "file":
                state["files"][change["file"]] = change["record"]
            elif change["change"] == "part":
                state["files"][change["file"]]["parts_done"][str(change["part"])] = change["etag"]
            else:
                state["uploaded_bytes"] = change["uploaded_bytes"]
                state["abandoned_uploads"] = change["abandoned_uploads"]
        return state

    def new_master_key(self, harness):
        """Replaces the account's key on this computer, as another login or a reset would."""
        self.assertTrue(harness.call("clear_device_key", {"ownerUserId": "u1"})["ok"])
        self.assertTrue(harness.call("setup_device_key", {"ownerUserId": "u1"})["ok"])
        return base64.b64decode(
            harness.call("export_master_key_for_escrow", {"ownerUserId": "u1"})["value"])

    def start_and_stop_midway(self, paths, name, stop_at):
        """Starts a backup and kills the harness once `stop_at` has its first part recorded."""
        reply = self.h.call("start_backup", {"paths": paths, "backupName": name, "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        while True:
            progress = self.h.wait_event("backup-progress")
            if progress["current_file"] == stop_at and progress["current_file_progress"] > 0:
                break
        return reply["value"]["taskId"], self.restarted()

    def wait_until_ended(self, task_id, harness=None):
        """A task stays in the store for a moment after its last event; a listing or resume
        right after it would still see it running."""
        harness = harness or self.h
        gone = "备份任务不存在"
        while harness.call("get_backup_progress", {"taskId": task_id}).get("error") != gone:
            time.sleep(0.05)

    def upload_actions(self):
        bodies = [json.loads(base64.b64decode(r["body"]))
                  for r in self.dev.call("GET", "/__dev/requests")["data"]
                  if r["path"] == "/api/oss/upload"]
        return [(b["action"], b.get("partNumber")) for b in bodies]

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

    def test_a_manual_refusal_is_only_answered_a_scheduled_one_is_announced(self):
        missing = os.path.join(self.tree.name, "unplugged-drive")
        error = "扫描文件失败: 路径不存在或不可访问: " + missing
        before = len(self.h.lines)
        manual = self.h.call("start_backup", {"paths": [missing], "backupName": "m",
                                              "sts": self.sts})
        self.assertEqual(manual["error"], error)
        # The page's own text, as the reply gave it, and no one else tells it: a 10 MB path is
        # repeated up to its first 256 characters.
        huge = "/" + "p" * (10 << 20)
        self.assertEqual(
            self.h.call("start_backup", {"paths": [huge], "backupName": "m",
                                         "sts": self.sts})["error"],
            "扫描文件失败: 无法访问路径（路径过长）: /" + "p" * 255 + f"…({len(huge)} bytes)")
        self.assertFalse([line for line in self.h.lines[before:]
                          if "notification" in line or "event" in line])

        scheduled = self.h.call("start_backup", {"paths": [self.tree.name, missing],
                                                 "backupName": "s", "sts": self.sts,
                                                 "isScheduled": True})
        self.assertEqual(scheduled["error"], error)
        note = self.h.next_line()
        self.assertEqual(note["notification"], {"title": "自动备份失败", "body": error})
        alert = self.h.wait_event("backup-failure-alert")
        self.assertEqual((alert["error"], alert["isScheduled"]), (error, True))
        self.assertRegex(alert["taskId"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-")
        # Nothing was started under that id.
        self.assertEqual(self.h.call("get_backup_progress", {"taskId": alert["taskId"]})["error"],
                         "备份任务不存在")

    def test_a_key_longer_than_the_storage_takes_fails_that_file_alone_unsent(self):
        self.write("short.txt", b"short")
        # Every level below the storage's 1023 bytes of key, together above them.
        levels = ["第" + "层" * 60 + str(i) for i in range(6)]
        long_relative = "/".join(levels) + "/long.txt"
        self.write(long_relative, b"long")
        reply = self.h.call("start_backup", {"paths": [self.tree.name], "backupName": "k",
                                             "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        done = self.h.wait_event("backup-complete")
        self.assertFalse(done["success"])
        key = self.sts["prefix"] + "k/" + long_relative + ".enc"
        size = len(key.encode())
        self.assertGreater(size, 1023)
        shown = long_relative[:256] + f"…({len(long_relative.encode())} bytes)"
        self.assertEqual(done["error"], "1 个文件上传失败：" + shown + "（文件路径过长：备份后的存储路径为 "
                         + f"{size} 字节，云存储最多接受 1023 字节，请缩短文件夹或文件名后再备份）")
        self.assertEqual((done["progress"]["files_completed"], done["progress"]["files_total"]),
                         (1, 2))
        short_key = self.sts["prefix"] + "k/short.txt.enc"
        self.assertEqual(decode(self.master, short_key, self.dev.object(short_key)), b"short")
        # The short file's upload only: nothing was asked for the long one.
        self.assertEqual(self.upload_actions(), [("init", None), ("part", 1), ("complete", None)])
        self.wait_until_ended(reply["value"]["taskId"])
        self.assertEqual(self.h.call("list_retryable_file_backups",
                                     {"storagePrefix": self.sts["prefix"]})["value"], [])

    def test_failed_parts_are_retried_then_offered_and_retried_alone(self):
        good = self.write("good.txt", b"good")
        bad = self.write("bad.txt", b"bad")
        # The first file's part is refused three times: three attempts, then it is Failed; the
        # other file, in flight beside it, is not refused.
        self.dev.call("POST", "/__dev/backend/faults",
                      [{"action": "part", "status": 500, "times": 3,
                        "key": self.sts["prefix"] + "r/bad.txt.enc",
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
        self.wait_until_ended(reply["value"]["taskId"])

        # The failed file's upload is aborted: the service holds no capacity for it.
        self.assertEqual(self.reserved(self.h), 0)
        listed = self.h.call("list_retryable_file_backups",
                             {"storagePrefix": self.sts["prefix"]})["value"]
        self.assertEqual([item["taskId"] for item in listed], [reply["value"]["taskId"]])
        self.assertEqual((listed[0]["failedFiles"], listed[0]["interruptedFiles"]), (1, 0))
        again = self.h.call("resume_backup", {"taskId": reply["value"]["taskId"],
                                              "sts": self.sts, "retryFailed": True})
        self.assertTrue(again["ok"], again)
        self.assertTrue(self.h.wait_event("backup-complete")["success"])
        key = self.sts["prefix"] + "r/bad.txt.enc"
        self.assertEqual(decode(self.master, key, self.dev.object(key)),
                         b"bad")

    def test_a_cancel_during_a_part_is_no_failure(self):
        # More parts than go out at once, so parts are still to go when the first are in.
        big = self.write("big.bin", os.urandom(80 * 1024 * 1024 + 1))
        self.dev.set_storage_faults({"delay_ms": 2000})
        reply = self.h.call("start_backup", {"paths": [big], "backupName": "c", "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        while self.h.wait_event("backup-progress")["current_file_progress"] == 0:
            pass  # the first parts are in; the last ones are still to go
        self.assertIsNone(self.h.call("cancel_backup", {"taskId": task_id})["value"])
        done = self.h.wait_event("backup-complete")
        self.assertEqual((done["success"], done["error"]), (False, "备份已取消"))
        self.assertEqual(done["progress"]["status"], "cancelled")
        self.wait_until_ended(task_id)
        self.assertEqual(self.reserved(), 0)
        self.assertEqual(self.h.close(), 0)
        self.assertFalse([line for line in self.h.lines
                          if "notification" in line or line.get("event") == "backup-failure-alert"])
        state = os.path.join(self.h.data_home, "com.veltrin.app", "backup_state", task_id + ".json")
        self.assertFalse(os.path.exists(state))

    def cancel_while_held(self, held_before, held_with_cancel):
        """Backs up one small file, every backup service answer held once `held_before` is
        true; cancels then, and lets the answers go once `held_with_cancel` wait (the cancel's
        own aborts among them). Gives the end event."""
        small = self.write("small.txt", b"small")
        self.addCleanup(self.dev.set_latency, backend=0, storage=0)
        held_before()
        task_id = self.h.call("start_backup", {"paths": [small], "backupName": "c",
                                               "sts": self.sts})["value"]["taskId"]
        waiting = lambda: self.dev.latency()["backend"]["waiting"]  # noqa: E731
        wait_for(lambda: waiting() >= 1, "an answer held")

        def release():
            wait_for(lambda: waiting() >= held_with_cancel, "the cancel's requests held")
            self.dev.set_latency(backend=0)
        releasing = threading.Thread(target=release)
        releasing.start()
        self.assertIsNone(self.h.call("cancel_backup", {"taskId": task_id})["value"])
        releasing.join()
        done = self.h.wait_event("backup-complete")
        self.wait_until_ended(task_id)
        self.assertEqual(self.reserved(), 0)
        self.assertFalse(os.path.exists(self.state_file(task_id)))
        return done

    def test_a_cancel_during_the_init_aborts_the_upload_it_opened(self):
        done = self.cancel_while_held(lambda: self.dev.set_latency(backend=PATIENCE * 1000), 1)
        self.assertEqual((done["success"], done["error"]), (False, "备份已取消"))
        actions = self.upload_actions()
        self.assertEqual((actions[0], set(actions[1:])), (("init", None), {("abort", None)}))

    def test_a_cancel_during_the_completion_ends_as_the_service_settled_it(self):
        def hold_the_completion():
            # The part's storage answer waits; the service's answers are held from then on.
            self.dev.set_latency(storage=PATIENCE * 1000)
            threading.Thread(target=lambda: (
                wait_for(lambda: self.dev.latency()["storage"]["waiting"] >= 1, "the part"),
                self.dev.set_latency(backend=PATIENCE * 1000),
                self.dev.set_latency(storage=0))).start()
        done = self.cancel_while_held(hold_the_completion, 2)
        actions = self.upload_actions()
        self.assertIn(("complete", None), actions)
        if done["success"]:
            key = self.sts["prefix"] + "c/small.txt.enc"
            self.assertEqual(decode(self.master, key, self.dev.object(key)), b"small")
        else:
            self.assertEqual(done["error"], "备份已取消")

    def test_runtime_health_follows_a_running_backup_and_then_forgets_it(self):
        self.write("one.txt", b"1" * 1000)
        self.write("two.txt", b"2" * 3000)
        # two.txt's part is held, so the run is seen midway whatever the files' timing.
        self.dev.set_storage_faults({"path": "/" + self.sts["prefix"] + "h/two.txt.enc",
                                     "hold": True})
        task_id = self.h.call("start_backup", {"paths": [self.tree.name], "backupName": "h",
                                               "sts": self.sts})["value"]["taskId"]
        health = self.h.call("get_runtime_health", {})["value"]
        self.assertTrue(health["schedulerOk"])
        [line] = health["tasks"]
        self.assertEqual((line["id"], line["kind"], line["status"]), (task_id, "files", "uploading"))
        self.assertTrue(0 <= line["progress"] < 100)

        # Progress counts bytes, not files: with one.txt in and two.txt held, 1,000 of 4,000.
        seen = []
        while not seen or seen[-1][1] == 0:
            event = self.h.next_line()
            if event.get("event") == "backup-progress":
                seen.append((event["payload"]["files_completed"],
                             event["payload"]["overall_progress"]))
        self.assertEqual(seen[-1][1], 25.0, seen)
        self.dev.set_storage_faults({})
        while True:
            event = self.h.next_line()
            if event.get("event") == "backup-progress":
                seen.append((event["payload"]["files_completed"],
                             event["payload"]["overall_progress"]))
            if event.get("event") == "backup-complete":
                break
        self.assertEqual(seen[-1], (2, 100.0))
        # The task leaves the running ones only after its report, a moment after the event.
        deadline = time.monotonic() + PATIENCE
        while self.h.call("get_runtime_health", {})["value"]["tasks"]:
            self.assertLess(time.monotonic(), deadline, "the ended task is still listed")
            time.sleep(0.01)

    def test_a_killed_backup_resumes_with_only_the_missing_parts(self):
        data = os.urandom(40 * 1024 * 1024)
        big = self.write("big.bin", data)
        reply = self.h.call("start_backup", {"paths": [big], "backupName": "k", "sts": self.sts})
        task_id = reply["value"]["taskId"]
        while self.h.wait_event("backup-progress")["current_file_progress"] == 0:
            pass  # a part is recorded
        self.h.process.kill()
        self.h.process.wait()
        recorded = {int(n) for n in self.read_state(task_id)["files"][0]["parts_done"]}
        self.assertTrue(recorded)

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
        for number in recorded:
            self.assertEqual(parts.count(number), 1, number)  # never sent again
        state = os.path.join(self.h.data_home, "com.veltrin.app", "backup_state", task_id + ".json")
        self.assertFalse(os.path.exists(state))

    def test_a_kill_with_several_files_in_flight_resumes_each_without_resending_a_part(self):
        files = {"a.bin": os.urandom(20 * 1024 * 1024), "b.bin": os.urandom(20 * 1024 * 1024),
                 "c.txt": b"small"}
        paths = [self.write(name, data) for name, data in files.items()]
        keys = {name: self.sts["prefix"] + "w/" + name + ".enc" for name in files}
        # The two large files have every part stored while their completion is refused: they
        # wait between their attempts, both in flight, when the harness is killed.
        self.dev.call("POST", "/__dev/backend/faults",
                      [{"action": "complete", "status": 500, "times": 100, "key": keys[name],
                        "body": '{"success":false,"error":"busy"}'} for name in ("a.bin", "b.bin")])
        reply = self.h.call("start_backup", {"paths": paths, "backupName": "w", "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        while True:
            self.h.wait_event("backup-progress")
            if not os.path.exists(self.state_file(task_id)):
                continue
            state = self.read_state(task_id)
            if all(len(f["parts_done"]) == 2 for f in state["files"][:2]):
                break
        again = self.restarted()
        at_kill = self.read_state(task_id)
        self.assertEqual([len(f["parts_done"]) for f in at_kill["files"][:2]], [2, 2])
        self.assertTrue(all(f["status"] != "Completed" for f in at_kill["files"][:2]))

        self.dev.call("POST", "/__dev/backend/faults", [])
        resumed = again.call("resume_backup",
                             {"taskId": task_id, "sts": self.dev.sts(self.token, again)})
        self.assertEqual(resumed["value"], {"taskId": task_id})
        self.assertTrue(again.wait_event("backup-complete")["success"])
        for name, data in files.items():
            self.assertEqual(decode(self.master, keys[name], self.dev.object(keys[name])), data,
                             name)
        bodies = [json.loads(base64.b64decode(r["body"]))
                  for r in self.dev.call("GET", "/__dev/requests")["data"]
                  if r["path"] == "/api/oss/upload"]
        for name in ("a.bin", "b.bin"):
            actions = [(b["action"], b.get("partNumber"))
                       for b in bodies if b.get("key") == keys[name]]
            self.assertEqual(actions.count(("init", None)), 1, name)
            self.assertEqual(sorted(n for action, n in actions if action == "part"), [1, 2], name)

    def test_expired_credentials_stop_the_run_and_a_resume_finishes_it(self):
        files = {"a.txt": b"first", "b.bin": os.urandom(20 * 1024 * 1024), "c.txt": b"third"}
        paths = [self.write(name, data) for name, data in files.items()]
        # c.txt is in flight beside b.bin; its part waits for the expiry.
        self.dev.set_storage_faults({"path": "/" + self.sts["prefix"] + "e/c.txt.enc",
                                     "hold": True})
        task_id = self.h.call("start_backup", {"paths": paths, "backupName": "e",
                                               "sts": self.sts})["value"]["taskId"]
        while True:
            progress = self.h.wait_event("backup-progress")
            if progress["current_file"] == "c.txt" or (
                    progress["current_file"] == "b.bin" and progress["current_file_progress"] > 0):
                break
        self.dev.set_storage_faults({"expired_token": True})
        expired = self.h.wait_event("backup-sts-expired")
        self.assertEqual(expired["taskId"], task_id)
        self.assertTrue(expired["error"].startswith("STS_EXPIRED:"), expired)

        self.dev.set_storage_faults({})
        fresh = self.dev.sts(self.token)
        # Stopped in this process: its own run renews the credentials and resumes it, so the
        # retry listing does not offer it as well.
        self.assertEqual(self.h.call("list_retryable_file_backups",
                                     {"storagePrefix": fresh["prefix"]})["value"], [])
        self.assertEqual(self.h.call("resume_backup", {"taskId": "no-such-task", "sts": fresh})
                         ["error"], "未找到可恢复的备份任务")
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

    def test_a_backup_killed_midway_is_offered_after_a_restart_and_resumed_once(self):
        data = os.urandom(40 * 1024 * 1024)
        big = self.write("big.bin", data)
        done = self.write("done.txt", b"sent before the crash")
        task_id, again = self.start_and_stop_midway([done, big], "k", "big.bin")
        fresh = self.dev.sts(self.token, again)
        recorded = {int(n) for n in self.read_state(task_id)["files"][1]["parts_done"]}
        self.assertTrue(recorded)

        listed = again.call("list_retryable_file_backups",
                            {"storagePrefix": fresh["prefix"]})["value"]
        self.assertEqual(listed, [{"taskId": task_id, "backupName": "k",
                                   "storagePrefix": fresh["prefix"],
                                   "backupKey": fresh["prefix"] + "k/", "failedFiles": 0,
                                   "retention": None, "interruptedFiles": 1}])
        # The page resumes a listed task with retryFailed; two resumes at once start it once.
        args = {"taskId": task_id, "sts": fresh, "retryFailed": True}
        again.send({"id": 101, "cmd": "resume_backup", "args": args})
        again.send({"id": 102, "cmd": "resume_backup", "args": args})
        replies = [again.reply(101), again.reply(102)]
        self.assertEqual(sorted(r.get("error", "") for r in replies), ["", "备份任务正在运行"])
        self.assertIn({"taskId": task_id}, [r.get("value") for r in replies])
        self.assertTrue(again.wait_event("backup-complete")["success"])
        self.wait_until_ended(task_id, again)

        key = self.sts["prefix"] + "k/big.bin.enc"
        self.assertEqual(decode(self.master, key, self.dev.object(key)), data)
        actions = self.upload_actions()
        self.assertEqual(actions.count(("init", None)), 2)  # one per file, none again
        # The parts recorded before the crash went once (part 1 also for done.txt); only those
        # still on the wire then went again.
        for number in recorded:
            self.assertEqual(actions.count(("part", number)), 1 + (number == 1), number)
        self.assertFalse(os.path.exists(self.state_file(task_id)))
        self.assertEqual(again.call("list_retryable_file_backups",
                                    {"storagePrefix": fresh["prefix"]})["value"], [])
        self.assertEqual(self.reserved(again), 0)

    def test_a_resume_under_a_new_master_key_sends_the_partly_sent_file_again(self):
        data = os.urandom(40 * 1024 * 1024)
        big = self.write("big.bin", data)
        task_id, again = self.start_and_stop_midway([big], "n", "big.bin")
        master = self.new_master_key(again)
        resumed = again.call("resume_backup",
                             {"taskId": task_id, "sts": self.dev.sts(self.token, again)})
        self.assertEqual(resumed["value"], {"taskId": task_id})
        self.assertTrue(again.wait_event("backup-complete")["success"])

        key = self.sts["prefix"] + "n/big.bin.enc"
        self.assertEqual(decode(master, key, self.dev.object(key)), data)
        actions = self.upload_actions()
        self.assertEqual(actions.count(("init", None)), 2)
        self.assertEqual(actions.count(("part", 1)), 2)
        self.assertEqual(actions.count(("abort", None)), 1)  # the upload of the old key
        self.assertEqual(self.reserved(again), 0)

    def test_a_resume_under_a_new_master_key_is_refused_once_a_file_was_completed(self):
        first = self.write("a.txt", b"completed under the first key")
        big = self.write("b.bin", os.urandom(40 * 1024 * 1024))
        task_id, again = self.start_and_stop_midway([first, big], "m", "b.bin")
        with open(self.state_file(task_id), "rb") as f:
            before = f.read()
        self.new_master_key(again)
        fresh = self.dev.sts(self.token, again)
        for retry in (False, True):
            self.assertEqual(again.call("resume_backup", {"taskId": task_id, "sts": fresh,
                                                          "retryFailed": retry})["error"],
                             KEY_CHANGED)
        self.assertEqual(again.call("list_retryable_file_backups",
                                    {"storagePrefix": fresh["prefix"]})["value"], [])
        with open(self.state_file(task_id), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_state_of_an_older_version_sends_its_partly_sent_file_again(self):
        data = os.urandom(40 * 1024 * 1024)
        big = self.write("big.bin", data)
        task_id, again = self.start_and_stop_midway([big], "o", "big.bin")
        # Written before tasks named their key: which key sealed the recorded part is unknown.
        state = self.read_state(task_id)
        for added in ("key_check", "abandoned_uploads"):
            state.pop(added, None)
        state["files"][0].pop("unsupported_name", None)
        with open(self.state_file(task_id), "w", encoding="utf-8") as f:
            json.dump(state, f)
        resumed = again.call("resume_backup",
                             {"taskId": task_id, "sts": self.dev.sts(self.token, again)})
        self.assertTrue(resumed["ok"], resumed)
        self.assertTrue(again.wait_event("backup-complete")["success"])

        key = self.sts["prefix"] + "o/big.bin.enc"
        self.assertEqual(decode(self.master, key, self.dev.object(key)), data)
        actions = self.upload_actions()
        self.assertEqual(actions.count(("part", 1)), 2)
        self.assertEqual(actions.count(("abort", None)), 1)
        self.assertEqual(self.reserved(again), 0)

    def test_a_file_name_that_is_not_utf8_fails_alone(self):
        names = os.path.join(self.tree.name, "names")
        os.makedirs(names)
        with open(os.path.join(names.encode(), b"bad\xff.txt"), "wb") as f:
            f.write(b"left by an archive tool")
        flaky = self.write("flaky.txt", b"its part is refused three times")
        good = self.write("good.txt", b"good")
        self.dev.call("POST", "/__dev/backend/faults",
                      [{"action": "part", "status": 500, "times": 3,
                        "key": self.sts["prefix"] + "u/flaky.txt.enc",
                        "body": '{"success":false,"error":"busy"}'}])
        reply = self.h.call("start_backup", {"paths": [names, flaky, good], "backupName": "u",
                                             "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        done = self.h.wait_event("backup-complete")
        self.assertFalse(done["success"])
        self.assertTrue(done["error"].startswith(
            "2 个文件上传失败：bad?.txt（" + NAME_NOT_UTF8 + names + "/bad?.txt）；flaky.txt（"),
            done["error"])
        key = self.sts["prefix"] + "u/good.txt.enc"
        self.assertEqual(decode(self.master, key, self.dev.object(key)), b"good")
        self.wait_until_ended(task_id)

        # The state was saved all along; the name never reached the service.
        state = self.read_state(task_id)
        self.assertEqual([(f["relative_path"], f["unsupported_name"], f["status"] == "Completed")
                          for f in state["files"]],
                         [("bad?.txt", True, False), ("flaky.txt", False, False),
                          ("good.txt", False, True)])
        self.assertEqual(self.upload_actions().count(("init", None)), 2)
        listed = self.h.call("list_retryable_file_backups",
                             {"storagePrefix": self.sts["prefix"]})["value"]
        self.assertEqual([(i["taskId"], i["failedFiles"]) for i in listed], [(task_id, 2)])
        again = self.h.call("resume_backup", {"taskId": task_id, "sts": self.sts,
                                              "retryFailed": True})
        self.assertTrue(again["ok"], again)
        retried = self.h.wait_event("backup-complete")
        self.assertEqual(retried["error"],
                         "1 个文件上传失败：bad?.txt（" + NAME_NOT_UTF8 + names + "/bad?.txt）")
        # Nothing is left that a retry could send.
        self.assertFalse(os.path.exists(self.state_file(task_id)))

    def test_an_upload_whose_abort_fails_is_aborted_by_the_retry(self):
        bad = self.write("bad.txt", b"bad")
        self.dev.call("POST", "/__dev/backend/faults",
                      [{"action": "part", "status": 500, "times": 3,
                        "body": '{"success":false,"error":"busy"}'},
                       {"action": "abort", "status": 500, "times": 1,
                        "body": '{"success":false,"error":"busy"}'}])
        task_id = self.h.call("start_backup", {"paths": [bad], "backupName": "a",
                                               "sts": self.sts})["value"]["taskId"]
        self.assertFalse(self.h.wait_event("backup-complete")["success"])
        self.wait_until_ended(task_id)
        self.assertGreater(self.reserved(self.h), 0)
        state = self.read_state(task_id)
        self.assertIsNone(state["files"][0]["upload_id"])
        self.assertEqual(len(state["abandoned_uploads"]), 1)

        again = self.h.call("resume_backup", {"taskId": task_id, "sts": self.sts,
                                              "retryFailed": True})
        self.assertTrue(again["ok"], again)
        self.assertTrue(self.h.wait_event("backup-complete")["success"])
        self.assertEqual(self.reserved(self.h), 0)
        self.assertEqual(self.upload_actions().count(("abort", None)), 2)


if __name__ == "__main__":
    unittest.main()
