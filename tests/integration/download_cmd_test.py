"""Downloads and restores through the harness against the stand-ins."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid

from harness import PATIENCE, Harness
from standins import LoggedInTest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import stream_codec  # noqa: E402

BAD_TAG = "decryption failed (wrong key or corrupted data)"
CHUNK = 4096
NONCE_PREFIX = b"\x01\x02\x03\x04"
MIB = 1 << 20


def zstd(data):
    return subprocess.run(["zstd", "-3", "-c", "-q"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def records(stream):
    """The header and the length-prefixed records of a stream, each record with its length."""
    out, pos = [], 13
    while pos < len(stream):
        length = int.from_bytes(stream[pos:pos + 4], "little")
        out.append(stream[pos:pos + 4 + length])
        pos += 4 + length
    return stream[:13], out


def swapped(stream, first):
    head, parts = records(stream)
    parts[first], parts[first + 1] = parts[first + 1], parts[first]
    return head + b"".join(parts)


def cut_after(stream, count):
    head, parts = records(stream)
    return head + b"".join(parts[:count])


def current_umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def file_texts(first, second):
    return f"{first}\n兼容旧格式解密也失败: {second}"


def db_text(pass1, pass2):
    return f"数据库备份流式恢复失败: {pass1}；旧格式兼容恢复失败: {pass2}"


def db_frame_failed(n):
    return f"数据库备份第 {n} 帧解密失败: DecryptionFailed"


# Both passes of a database stream under a key that does not open it.
DB_WRONG_KEY = db_text(db_frame_failed(1), db_frame_failed(1))


def tree_of(folder):
    """Every file under the folder, by relative path, with its bytes; symlinks as their target."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[relative] = f.read()
    return found


class DownloadCommandsTest(LoggedInTest):
    def setUp(self):
        super().setUp()
        self.backup_sts = self.sts
        self.sts = {name: self.backup_sts[name]
                    for name in ("access_key_id", "access_key_secret", "security_token", "bucket",
                                 "region", "prefix")}
        self.prefix = self.sts["prefix"]
        self.stored_sizes = {}
        self.work = tempfile.TemporaryDirectory(prefix="veltrin-download-")
        self.addCleanup(self.work.cleanup)

    def folder(self, name):
        path = os.path.join(self.work.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def key(self, relative):
        return self.prefix + relative

    def file_key(self, relative):
        return stream_codec.file_key(self.master, self.key(relative))

    def put(self, relative_key, data):
        key = self.prefix + relative_key
        self.dev.put_object(key, data)
        self.stored_sizes[key] = len(data)
        return key

    def item(self, key, name="", size=0):
        return {"backup_id": "b1", "file_name": name, "oss_key": key, "file_size": size}

    def sized(self, key, name=""):
        """An item whose size the page gives, so that the start asks the storage nothing."""
        return self.item(key, name, self.stored_sizes[key])

    def start(self, files, save_dir):
        return self.h.call("start_download", {"files": files, "saveDir": save_dir,
                                              "sts": self.sts})

    def download(self, files, save_dir):
        """Runs one download to its end: the task id and the events it sent, in order."""
        reply = self.start(files, save_dir)
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        events = []
        while True:
            line = self.h.next_line()
            if "event" in line:
                events.append((line["event"], line["payload"]))
            if line.get("event") == "download-complete":
                self.assertEqual(line["payload"]["taskId"], task_id)
                return task_id, events

    def state_folder(self):
        return os.path.join(self.h.data_home, "com.veltrin.app", "download_state")

    def state_path(self, task_id):
        return os.path.join(self.state_folder(), f"dl_{task_id}.json")

    def statuses(self, task_id):
        with open(self.state_path(task_id), encoding="utf-8") as f:
            return {entry["oss_key"]: entry["status"] for entry in json.load(f)["files"]}

    def test_a_backed_up_tree_comes_back_whole_into_a_new_folder(self):
        source = self.folder("tree")
        expected = {"a.txt": b"alpha", "sub/deeper/b.bin": os.urandom(70000),
                    "sub/empty.txt": b"", "name\\with-backslash.txt": b"x",
                    "big.bin": os.urandom(3 * MIB + 5)}
        for relative, data in expected.items():
            self.write(os.path.join(source, relative), data)
        backup = self.h.call("start_backup", {"paths": [source], "backupName": "docs",
                                              "sts": self.backup_sts})
        self.assertTrue(backup["ok"], backup)
        self.assertTrue(self.h.wait_event("backup-complete")["success"])

        save_dir = os.path.join(self.work.name, "restored", "here")
        before = len(self.dev.call("GET", "/__dev/storage/requests")["data"])
        task_id, events = self.download(
            [self.item(self.prefix + "docs/", "docs", 12345)], save_dir)
        # The listing sizes every object: one listing, then the objects' ranges, no HEAD.
        methods = [r["method"] for r in self.dev.call("GET", "/__dev/storage/requests")["data"]]
        self.assertNotIn("HEAD", methods[before:])
        names = [name for name, _ in events]
        self.assertEqual(names.count("download-progress"), 3 * len(expected))
        self.assertEqual(names.count("download-complete"), 1)
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": True})
        last_progress = [payload for name, payload in events if name == "download-progress"][-1]
        self.assertEqual((last_progress["files_completed"], last_progress["status"],
                          last_progress["overall_progress"]), (len(expected), "completed", 100.0))
        self.assertEqual(tree_of(save_dir), expected)  # and so no temporary either
        # Written while the files came in, removed at the end.
        self.assertEqual(os.listdir(self.state_folder()), [])
        self.assertEqual(self.h.call("get_download_progress", {"taskId": task_id})["error"],
                         "下载任务不存在")

    def test_every_stored_form_restores_byte_equal(self):
        data = os.urandom(10000)
        compressible = b"0123456789abcdef" * 700
        key, fk = self.key, self.file_key
        # An older-layout frame is exactly the chunk size; this zstd frame is made to fit one.
        odd = os.urandom(3000)
        odd_frame = zstd(odd)
        odd_chunk = len(odd_frame)
        raw_tail = os.urandom(odd_chunk)
        longest_raw = os.urandom(2 * CHUNK + MIB)  # sealed: exactly the longest frame allowed
        forms = [
            # relative key, stored bytes, file name sent, name restored, restored bytes
            ("f/per-file.bin.enc", stream_codec.encode(fk("f/per-file.bin.enc"), CHUNK,
                                                       NONCE_PREFIX, data), "", "per-file.bin",
             data),
            ("f/empty.txt.enc", stream_codec.encode(fk("f/empty.txt.enc"), CHUNK, NONCE_PREFIX,
                                                    b""), "", "empty.txt", b""),
            ("f/master.bin.enc", stream_codec.encode(self.master, CHUNK, NONCE_PREFIX, data),
             "ignored name", "master.bin", data),
            ("f/blob.txt.enc", stream_codec.seal(self.master, data), "", "blob.txt", data),
            ("f/other.dat", stream_codec.seal(self.master, data), "other named.dat",
             "other named.dat", data),
            ("f/db-prefixed.bak.dbenc",
             stream_codec.encode_db(fk("f/db-prefixed.bak.dbenc"), CHUNK, NONCE_PREFIX,
                                    [zstd(p) for p in pieces(compressible, CHUNK)], "prefixed"),
             "", "db-prefixed.bak", compressible),
            ("f/db-older.bak.dbenc",
             stream_codec.encode_db(fk("f/db-older.bak.dbenc"), CHUNK, NONCE_PREFIX,
                                    pieces(data, CHUNK), "older"), "", "db-older.bak", data),
            ("f/db-mixed.bak.dbenc",
             stream_codec.encode_db(self.master, CHUNK, NONCE_PREFIX,
                                    [zstd(compressible[:CHUNK]), data[:CHUNK], b"xy", b"",
                                     zstd(b"\0" * CHUNK), longest_raw], "prefixed"),
             "", "db-mixed.bak", compressible[:CHUNK] + data[:CHUNK] + b"xy" + b"\0" * CHUNK +
             longest_raw),
            ("f/db-master-older.bak.dbenc",
             stream_codec.encode_db(self.master, odd_chunk, NONCE_PREFIX,
                                    [odd_frame, raw_tail, zstd(compressible[:odd_chunk])],
                                    "older"),
             "", "db-master-older.bak", odd + raw_tail + compressible[:odd_chunk]),
        ]
        save_dir = self.folder("forms")
        files = []
        for index, (relative, stored, sent_name, _, _) in enumerate(forms):
            self.put(relative, stored)
            files.append(self.item(key(relative), sent_name, len(stored) if index % 2 else 0))
        task_id, events = self.download(files, save_dir)
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": True}, events[-1])
        for relative, _, _, name, expected in forms:
            with self.subTest(key=relative):
                with open(os.path.join(save_dir, name), "rb") as f:
                    self.assertEqual(f.read(), expected)
        self.assertEqual(sorted(os.listdir(save_dir)), sorted(form[3] for form in forms))

    def test_names_as_long_as_the_system_allows_are_restored(self):
        usual = 0o666 & ~current_umask()
        # 70 Chinese characters are 210 bytes; a folder takes names of up to 255 bytes.
        expected = {name: os.urandom(3000 + i) for i, name in enumerate(
            ["长" * 70, "长" * 70 + ".txt", "n" * 251 + ".bin", "长" * 85])}
        source = self.folder("long")
        for name, data in expected.items():
            self.write(os.path.join(source, name), data)
        backup = self.h.call("start_backup", {"paths": [source], "backupName": "long",
                                              "sts": self.backup_sts})
        self.assertTrue(backup["ok"], backup)
        self.assertTrue(self.h.wait_event("backup-complete")["success"])
        # The other stored forms, each under a name of 255 bytes.
        data = os.urandom(9000)
        for relative, stored in [
                ("forms/" + "d" * 255 + ".dbenc",
                 stream_codec.encode_db(self.file_key("forms/" + "d" * 255 + ".dbenc"), CHUNK,
                                        NONCE_PREFIX, [zstd(p) for p in pieces(data, CHUNK)],
                                        "prefixed")),
                ("forms/" + "b" * 255 + ".enc", stream_codec.seal(self.master, data))]:
            self.put(relative, stored)
            expected[relative[len("forms/"):].rsplit(".", 1)[0]] = data
        other = self.put("other/x", stream_codec.seal(self.master, data))
        expected["o" * 255] = data

        save_dir = self.folder("long-restored")
        task_id, events = self.download(
            [self.item(self.prefix + "long/", "long"), self.item(self.prefix + "forms/", "forms"),
             self.item(other, "o" * 255)], save_dir)
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": True}, events[-1])
        self.assertEqual(tree_of(save_dir), expected)  # and so no temporary either
        for name in expected:
            with self.subTest(name=name):
                self.assertEqual(os.stat(os.path.join(save_dir, name)).st_mode & 0o777, usual)

    def test_a_later_download_clears_what_killed_ones_left_beside_its_targets(self):
        data = os.urandom(5000)
        keys = {name: self.put(f"later/{name}.enc", stream_codec.encode(
            self.file_key(f"later/{name}.enc"), CHUNK, NONCE_PREFIX, data))
            for name in ["report.txt", "长" * 85]}
        dead = str(uuid.uuid4())
        save_dir = self.folder("later")

        def beside_longest(suffix):
            """Beside a 255-byte name the name is cut to fit, at the end of a character."""
            return "长" * ((255 - len(f".{dead}{suffix}")) // 3) + f".{dead}{suffix}"

        left = [f"report.{dead}.enc.download", f"report.{dead}.restore.tmp",
                f"report.{dead}.dbenc.download", f"report.{dead}.download",
                beside_longest(".enc.download"), beside_longest(".restore.tmp")]
        foreign = [f"report.{dead}.txt", "report.notes.enc.download", f"other.{dead}.restore.tmp",
                   f"report.{dead.upper()}.enc.download", f"report.x{dead}.restore.tmp",
                   "report.txt.bak"]
        for name in left + foreign:
            self.write(os.path.join(save_dir, name), b"left behind")
        os.mkdir(os.path.join(save_dir, f"report.{str(uuid.uuid4())}.download"))

        task_id, events = self.download([self.item(k) for k in keys.values()], save_dir)
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": True}, events[-1])
        remaining = tree_of(save_dir)
        self.assertEqual(sorted(remaining), sorted(foreign + list(keys)))
        self.assertEqual({name: remaining[name] for name in keys}, dict.fromkeys(keys, data))

    def test_a_transfer_that_fails_midway_is_reported_as_the_download_failing(self):
        data = os.urandom(24 * MIB)
        key = self.put("midway/big.bin.enc", stream_codec.encode(
            self.file_key("midway/big.bin.enc"), CHUNK, NONCE_PREFIX, data))
        save_dir = self.folder("midway")
        # The HEAD and the first range go through; the second range is refused.
        self.dev.set_storage_faults({"fail_nth": {"n": 3, "status": 500}})
        task_id, events = self.download([self.item(key)], save_dir)
        self.dev.set_storage_faults({})
        self.assertEqual(events[-1][1]["success"], False, events[-1])
        status = self.statuses(task_id)[key]
        self.assertTrue(status["Failed"].startswith(f"【诊断】OSS下载失败\nOSS Key: {key}\n错误: "),
                        status)
        self.assertEqual(os.listdir(save_dir), [])

    def test_what_killed_downloads_left_is_cleared_by_the_next_run(self):
        data = os.urandom(24 * MIB)  # more than one range, so the restore is killed midway
        key = self.put("killed/big.bin.enc", stream_codec.encode(
            self.file_key("killed/big.bin.enc"), CHUNK, NONCE_PREFIX, data))
        save_dir = self.folder("killed")
        self.dev.set_storage_faults({"delay_ms": 2000})
        reply = self.start([self.item(key)], save_dir)
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        # Killed while the object comes in, deciphered as it arrives.
        temporary = os.path.join(save_dir, f"big.{task_id}.restore.tmp")
        deadline = time.monotonic() + PATIENCE
        while not os.path.exists(temporary):
            self.assertLess(time.monotonic(), deadline, os.listdir(save_dir))
            time.sleep(0.01)
        self.h.process.kill()
        self.h.process.wait()
        self.assertTrue(os.path.exists(self.state_path(task_id)))
        self.dev.set_storage_faults({})

        # The same user starts again: the same data folder and protection key.
        again = Harness(env={**self.dev.env, "XDG_DATA_HOME": self.h.data_home,
                             "VELTRIN_PROTECTION_KEY_FILE":
                                 os.path.join(self.h.home.name, "protection.key")})
        self.addCleanup(again.cleanup)
        self.assertTrue(again.call("unlock_device_key", {"ownerUserId": "u1"})["ok"])
        self.assertEqual(os.listdir(self.state_folder()), [])
        # Cleared by the start itself, whether or not anything is downloaded there again.
        self.assertEqual(os.listdir(save_dir), [])
        reply = again.call("start_download", {"files": [self.item(key)], "saveDir": save_dir,
                                              "sts": self.sts})
        self.assertTrue(reply["ok"], reply)
        done = again.wait_event("download-complete")
        self.assertEqual(done, {"taskId": reply["value"]["taskId"], "success": True})
        self.assertEqual(os.listdir(save_dir), ["big.bin"])
        self.assertEqual(tree_of(save_dir)["big.bin"], data)

    def test_damaged_objects_fail_with_their_texts_and_leave_targets_alone(self):
        data = os.urandom(3 * CHUNK)
        key, fk = self.key, self.file_key

        def stream(relative, **options):
            return stream_codec.encode(fk(relative), CHUNK, NONCE_PREFIX, data, **options)

        def db(relative, **options):
            return stream_codec.encode_db(fk(relative), CHUNK, NONCE_PREFIX,
                                          [zstd(p) for p in pieces(data, CHUNK)], "prefixed",
                                          **options)

        master_fails = f"第 1 帧解密失败: {BAD_TAG}"
        cases = [
            # relative key, stored bytes, the file's Failed text
            ("d/wrong-key.txt.enc",
             stream_codec.encode(os.urandom(32), CHUNK, NONCE_PREFIX, data),
             file_texts(master_fails, master_fails)),
            ("d/cut.txt.enc", cut_after(stream("d/cut.txt.enc"), 2),
             file_texts(f"第 2 帧解密失败: {BAD_TAG}", master_fails)),
            ("d/swapped.txt.enc", swapped(stream("d/swapped.txt.enc"), 1),
             file_texts(f"第 2 帧解密失败: {BAD_TAG}", master_fails)),
            ("d/too-short.txt.enc", b"VLT1\x01",
             "读取加密备份文件头失败: failed to fill whole buffer"),
            ("d/header-only.txt.enc", stream_codec.header(CHUNK, NONCE_PREFIX),
             file_texts("加密备份不包含任何数据帧", "加密备份不包含任何数据帧")),
            ("d/version-2.txt.enc", b"VLT1\x02" + stream("x")[5:],
             file_texts("解析加密备份文件头失败: unsupported stream version: 2",
                        "解析加密备份文件头失败: unsupported stream version: 2")),
            ("d/blob.txt.enc", stream_codec.seal(os.urandom(32), data),
             f"【诊断】文件备份解密失败\n文件: {key('d/blob.txt.enc')}\n错误: {BAD_TAG}"),
            ("d/other.dat", stream_codec.seal(os.urandom(32), b"abc"),
             f"【诊断】文件备份解密失败\n文件: {key('d/other.dat')}\n加密数据大小: 31 bytes\n"
             f"解密方式: chunk (.enc)\n错误: {BAD_TAG}"),
            ("d/db-wrong-key.bak.dbenc",
             stream_codec.encode_db(os.urandom(32), CHUNK, NONCE_PREFIX, [b"frame"], "prefixed"),
             file_texts(DB_WRONG_KEY, DB_WRONG_KEY)),
            ("d/db-cut.bak.dbenc", cut_after(db("d/db-cut.bak.dbenc"), 2),
             file_texts(db_text(db_frame_failed(2), db_frame_failed(1)), DB_WRONG_KEY)),
            ("d/db-swapped.bak.dbenc", swapped(db("d/db-swapped.bak.dbenc"), 1),
             file_texts(db_text(db_frame_failed(2), db_frame_failed(1)), DB_WRONG_KEY)),
            ("d/db-tiny.bak.dbenc", b"VLT1\x01",
             file_texts(db_text("数据库备份文件过小: 5 bytes", "数据库备份文件过小: 5 bytes"),
                        db_text("数据库备份文件过小: 5 bytes", "数据库备份文件过小: 5 bytes"))),
        ]
        # Whole records sealed as if more were to follow, then a fragment of a length field.
        for stray in (1, 2, 3):
            relative = f"d/stray-{stray}.txt.enc"
            cases.append((relative, stream(relative, last_marked=False) + b"\0" * stray,
                          file_texts("第 4 帧长度前缀不完整", master_fails)))
            relative = f"d/db-stray-{stray}.bak.dbenc"
            cases.append((relative, db(relative, last_marked=False) + b"\0" * stray,
                          file_texts(db_text("数据库备份第 4 帧长度前缀不完整", db_frame_failed(1)),
                                     DB_WRONG_KEY)))

        save_dir = self.folder("damaged")
        kept = {"wrong-key.txt": b"old one", "blob.txt": b"old two", "other.dat": b"old three",
                "db-cut.bak": b"old four"}
        for name, old in kept.items():
            self.write(os.path.join(save_dir, name), old)
        replaced = os.path.join(save_dir, "replaced.txt")
        self.write(replaced, b"old five")
        good = self.put("d/replaced.txt.enc", stream("d/replaced.txt.enc"))
        files = [self.item(self.put(relative, stored), relative.split("/")[-1])
                 for relative, stored, _ in cases]
        task_id, events = self.download(files + [self.item(good)], save_dir)

        self.assertEqual(events[-1][1], {"taskId": task_id, "success": False,
                                         "error": f"{len(cases)} 个文件下载失败"})
        statuses = self.statuses(task_id)
        for relative, _, text in cases:
            with self.subTest(key=relative):
                self.assertEqual(statuses[key(relative)], {"Failed": text})
        self.assertEqual(statuses[good], "Completed")
        self.assertEqual(tree_of(save_dir), {**kept, "replaced.txt": data})

    def test_a_folder_of_2500_objects_is_listed_in_three_pages_and_sized_before_the_answer(self):
        keys = [self.put(f"many/{i:04}", stream_codec.seal(self.master, b"%d" % i))
                for i in range(2500)]
        seen_before = len(self.dev.call("GET", "/__dev/storage/requests")["data"])
        reply = self.start([self.item(self.prefix + "many/", "many")], self.folder("many"))
        self.assertTrue(reply["ok"], reply)
        requests = self.dev.call("GET", "/__dev/storage/requests")["data"][seen_before:]
        self.cancel_and_wait(reply["value"]["taskId"])

        listings = [dict(urllib.parse.parse_qsl(r["query"], keep_blank_values=True))
                    for r in requests[:3]]
        self.assertEqual([(r["method"], r["path"]) for r in requests[:3]], [("GET", "/")] * 3)
        self.assertEqual([q.get("marker") for q in listings], [None, keys[999], keys[1999]])
        for query in listings:
            self.assertEqual((query["prefix"], query["max-keys"]), (self.prefix + "many/", "1000"))
        # The listing gives every size: no object needs a HEAD of its own.
        self.assertNotIn("HEAD", [r["method"] for r in requests])
        with open(self.state_path(reply["value"]["taskId"]), encoding="utf-8") as f:
            sizes = {entry["oss_key"]: entry["file_size"] for entry in json.load(f)["files"]}
        self.assertEqual(list(sizes), keys)
        for k in (keys[0], keys[1234], keys[-1]):
            self.assertEqual(sizes[k], len(self.dev.object(k)), k)

    def cancel_and_wait(self, task_id):
        self.assertIsNone(self.h.call("cancel_download", {"taskId": task_id})["value"])
        done = self.h.wait_event("download-complete")
        self.assertEqual(done, {"taskId": task_id, "success": False, "error": "下载已取消"})

    def test_names_that_would_leave_the_folder_are_refused_and_nothing_is_written(self):
        save_dir = self.folder("save")
        outside = self.folder("outside")
        os.symlink(outside, os.path.join(save_dir, "link"))
        plain = self.put("escape/plain", stream_codec.seal(self.master, b"p"))
        # Listed keys with ".." reach the storage as they are and are refused only by name.
        names = ["../x", "/etc/x", "C:\\x", "a\\..\\..\\x", "link/x"]
        for index, name in enumerate(names):
            listed = self.put(f"escape{index}/" + name, stream_codec.seal(self.master, b"l"))
            for label, item in [("file item", self.item(plain, name, 1)),
                                ("listed key", self.item(self.prefix + f"escape{index}/", "e"))]:
                with self.subTest(name=name, form=label):
                    reply = self.start([item], save_dir)
                    self.assertEqual(reply.get("error"), "文件名无法安全保存到目标目录: " + name,
                                     (reply, listed))
        self.assertEqual(tree_of(save_dir), {"link": "-> " + outside})
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.exists(os.path.join(self.work.name, "x")))
        self.assertFalse(os.path.exists("/etc/x"))
        self.assertFalse(os.path.exists(self.state_folder()))

    def test_a_cancel_stops_between_files_and_a_failed_file_spares_the_others(self):
        contents = [b"first", b"second", b"third"]
        keys = [self.put(f"three/{i}.txt.enc", stream_codec.encode(
            self.file_key(f"three/{i}.txt.enc"), CHUNK, NONCE_PREFIX, data))
            for i, data in enumerate(contents)]
        save_dir = self.folder("cancelled")
        self.dev.set_storage_faults({"delay_ms": 300})
        reply = self.start([self.item(k) for k in keys], save_dir)
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        self.h.wait_event("download-progress")
        self.cancel_and_wait(task_id)
        self.assertEqual(tree_of(save_dir), {"0.txt": b"first"})
        self.assertEqual(list(self.statuses(task_id).values()),
                         ["Completed", "Pending", "Pending"])

        self.dev.set_storage_faults({})
        broken = self.put("three/1-broken.txt.enc", stream_codec.seal(os.urandom(32), b"x" * 20))
        save_dir = self.folder("one-failed")
        task_id, events = self.download([self.item(keys[0]), self.item(broken),
                                         self.item(keys[2])], save_dir)
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": False,
                                         "error": "1 个文件下载失败"})
        self.assertEqual(tree_of(save_dir), {"0.txt": b"first", "2.txt": b"third"})
        self.assertEqual(self.statuses(task_id)[broken],
                         {"Failed": f"【诊断】文件备份解密失败\n文件: {broken}\n错误: {BAD_TAG}"})

    def stream_object(self, relative, data):
        return self.put(relative, stream_codec.encode(self.file_key(relative), CHUNK, NONCE_PREFIX,
                                                      data))

    def progress_of(self, events):
        return [(p["current_file"], p["files_completed"], p["status"])
                for name, p in events if name == "download-progress"]

    def expected_progress(self, names, failing):
        """The progress a task taking its files one at a time tells: a file that comes through
        is named at its start and after its fetch, then counted; one that fails in its restore
        is named at its start only."""
        out, completed = [], 0
        for name in names:
            out.append((name, completed, "downloading"))
            if name in failing:
                continue
            out.append((name, completed, "downloading"))
            completed += 1
            whole = completed == len(names)
            out.append(("", completed, "completed" if whole else "downloading"))
        return out

    def test_files_restored_side_by_side_are_placed_counted_and_told_in_order(self):
        big = os.urandom(24 * MIB)  # too large to be restored ahead: its three ranges come first
        big_key = self.stream_object("side/big.bin.enc", big)
        tree = {f"sub/{i % 3}/{i:02}.txt": os.urandom(4096 + i) for i in range(12)}
        for name, data in tree.items():
            self.stream_object(f"side/tree/{name}.enc", data)
        broken = self.put("side/tree/sub/1/04-broken.txt.enc",
                          stream_codec.seal(os.urandom(32), b"x" * 20))
        # Two entries with one name, which share their temporaries: the later one stays.
        dups = [self.stream_object(f"side/dup{n}/dup.txt.enc", data)
                for n, data in enumerate([b"earlier", b"later"])]
        items = [self.sized(big_key), self.item(self.prefix + "side/tree/", "tree"),
                 *(self.sized(k) for k in dups)]
        names = ["big.bin", *sorted([*tree, "sub/1/04-broken.txt"]), "dup.txt", "dup.txt"]
        expected = {"big.bin": big, **tree, "dup.txt": b"later"}
        save_dir = self.folder("side")
        self.dev.set_storage_faults({"delay_ms": 300})
        before = len(self.dev.call("GET", "/__dev/storage/requests")["data"])
        task_id, events = self.download(items, save_dir)
        self.dev.set_storage_faults({})
        answered = [r["path"] for r in self.dev.call("GET", "/__dev/storage/requests")["data"]
                    [before:] if r["method"] == "GET"]

        self.assertEqual(self.progress_of(events),
                         self.expected_progress(names, {"sub/1/04-broken.txt"}))
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": False,
                                         "error": "1 个文件下载失败"})
        self.assertEqual(tree_of(save_dir), expected)  # and so no temporary either
        statuses = self.statuses(task_id)
        self.assertEqual(statuses.pop(broken),
                         {"Failed": f"【诊断】文件备份解密失败\n文件: {broken}\n错误: {BAD_TAG}"})
        self.assertEqual(set(map(str, statuses.values())), {"Completed"})
        # Later files were answered before the first one was through, and still came after it.
        last_range = max(i for i, path in enumerate(answered) if path == "/" + big_key)
        first_small = self.prefix + "side/tree/sub/0/00.txt.enc"
        self.assertLess(answered.index("/" + first_small), last_range, answered)

    def test_a_cancel_with_files_restored_ahead_leaves_only_what_the_task_reached(self):
        contents = [os.urandom(4096) for _ in range(12)]
        keys = [self.stream_object(f"open/{i:02}.txt.enc", data) for i, data in enumerate(contents)]
        save_dir = self.folder("open")
        self.write(os.path.join(save_dir, "05.txt"), b"old five")
        self.dev.set_storage_faults({"delay_ms": 300})
        before = len(self.dev.call("GET", "/__dev/storage/requests")["data"])
        reply = self.start([self.sized(k) for k in keys], save_dir)
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        self.h.wait_event("download-progress")
        self.cancel_and_wait(task_id)
        self.dev.set_storage_faults({})
        self.assertEqual(tree_of(save_dir), {"00.txt": contents[0], "05.txt": b"old five"})
        self.assertEqual(list(self.statuses(task_id).values()), ["Completed"] + ["Pending"] * 11)
        # Several were open when the cancel came.
        requests = self.dev.call("GET", "/__dev/storage/requests")["data"][before:]
        asked = {r["path"] for r in requests}
        self.assertTrue({"/" + k for k in keys[1:4]} <= asked, asked)

    def test_a_kill_with_files_restored_ahead_leaves_every_target_old_or_new(self):
        big = os.urandom(24 * MIB)
        new = {"big.bin": big, **{f"{i:02}.txt": os.urandom(4096) for i in range(6)}}
        old = {name: b"old " + name.encode() for name in new}
        keys = [self.stream_object(f"crash/{name}.enc", data) for name, data in new.items()]
        save_dir = self.folder("crash")
        for name, data in old.items():
            self.write(os.path.join(save_dir, name), data)
        self.dev.set_storage_faults({"delay_ms": 1000})
        reply = self.start([self.sized(k) for k in keys], save_dir)
        self.assertTrue(reply["ok"], reply)
        task_id = reply["value"]["taskId"]
        # Killed while the first file comes in and later ones wait, restored, for their turn.
        deadline = time.monotonic() + PATIENCE
        while len([n for n in os.listdir(save_dir) if n.endswith(".restore.tmp")]) < 3:
            self.assertLess(time.monotonic(), deadline, os.listdir(save_dir))
            time.sleep(0.01)
        again = self.restarted()
        self.dev.set_storage_faults({})
        # Cleared by the start itself; every target whole, as it was or as restored.
        remaining = tree_of(save_dir)
        self.assertEqual(sorted(remaining), sorted(new))
        for name, data in remaining.items():
            with self.subTest(name=name):
                self.assertIn(data, (old[name], new[name]))
        self.assertEqual(os.listdir(self.state_folder()), [])
        self.h = again
        task_id, events = self.download([self.sized(k) for k in keys], save_dir)
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": True})
        self.assertEqual(tree_of(save_dir), new)

    def test_expired_credentials_fail_each_file_in_its_turn(self):
        names = [f"{i}.txt" for i in range(10)]
        keys = [self.stream_object(f"expired/{name}.enc", os.urandom(100)) for name in names]
        save_dir = self.folder("expired")
        self.dev.set_storage_faults({"expired_token": True})
        task_id, events = self.download([self.sized(k, n) for k, n in zip(keys, names)], save_dir)
        self.dev.set_storage_faults({})
        self.assertEqual(self.progress_of(events), self.expected_progress(names, set(names)))
        self.assertEqual(events[-1][1], {"taskId": task_id, "success": False,
                                         "error": f"{len(names)} 个文件下载失败"})
        for key, status in self.statuses(task_id).items():
            with self.subTest(key=key):
                self.assertTrue(status["Failed"].startswith(
                    f"【诊断】OSS下载失败\nOSS Key: {key}\n错误: "), status)
                self.assertIn("SecurityTokenExpired", status["Failed"])
        self.assertEqual(os.listdir(save_dir), [])

    def test_start_refusals_and_unknown_tasks(self):
        files = [self.item(self.put("r/one", stream_codec.seal(self.master, b"1")), "one")]
        cases = [
            ({"files": files, "saveDir": ""}, "保存目录必须是绝对路径"),
            ({"files": files, "saveDir": "relative/dir"}, "保存目录必须是绝对路径"),
            ({"files": [], "saveDir": self.folder("r")}, "未选择任何文件"),
        ]
        for args, error in cases:
            with self.subTest(error=error, args=args["saveDir"]):
                reply = self.h.call("start_download", {**args, "sts": self.sts})
                self.assertEqual(reply.get("error"), error)
        for command in ("get_download_progress", "cancel_download"):
            with self.subTest(command=command):
                self.assertEqual(self.h.call(command, {"taskId": "no-such-task"})["error"],
                                 "下载任务不存在")
        self.h.call("lock")
        self.assertEqual(self.h.call("start_download", {"files": [], "saveDir": "",
                                                        "sts": self.sts})["error"], "请先登录")
        self.assertFalse(os.path.exists(os.path.join(os.getcwd(), "relative")))


if __name__ == "__main__":
    unittest.main()
