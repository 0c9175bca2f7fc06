"""What a start of the harness does with what an earlier, killed process left behind."""

import os
import tempfile
import time
import unittest
import uuid

from harness import Harness

HOUR = 3600


class LeftoversTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="veltrin-start-")
        self.addCleanup(work.cleanup)
        self.data_home = work.name
        self.app = os.path.join(self.data_home, "com.veltrin.app")

    def leave(self, relative):
        """A file written an hour ago, as a killed process would have left it."""
        path = os.path.join(self.app, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"left")
        os.utime(path, (time.time() - HOUR, time.time() - HOUR))
        return path

    def test_a_start_removes_the_temporaries_of_killed_saves_and_records_of_downloads(self):
        task = str(uuid.uuid4())
        stale = ["backup_state/.0a1b2c3d4e5f.vtmp", f"backup_state/.{task}.json.0a1b2c3d4e5f.tmp",
                 "download_state/.a1b2c3d4e5f6.vtmp", f"download_state/dl_{task}.json",
                 ".a1b2c3d4e5f6.vtmp"]
        kept = [f"backup_state/{task}.json", "backup_state/notes.vtmp",
                "backup_state/.0A1B2C3D4E5F.vtmp", "download_state/dl_notes.json",
                "download_state/readme.txt", "notes.txt",
                ".user-protection.key.0a1b2c3d4e5f"]
        for relative in stale + kept:
            self.leave(relative)

        h = Harness(env={"XDG_DATA_HOME": self.data_home})
        self.addCleanup(h.cleanup)
        self.assertEqual(h.call("get_download_progress", {"taskId": task})["error"],
                         "下载任务不存在")
        for relative in stale:
            self.assertFalse(os.path.exists(os.path.join(self.app, relative)), relative)
        for relative in kept:
            self.assertTrue(os.path.exists(os.path.join(self.app, relative)), relative)


    def test_a_start_clears_what_killed_runs_left_in_the_folders_they_wrote_into(self):
        users = tempfile.TemporaryDirectory(prefix="veltrin-users-")
        self.addCleanup(users.cleanup)
        folder = os.path.realpath(users.name)
        env = {"XDG_DATA_HOME": self.data_home,
               "VELTRIN_PROTECTION_KEY_FILE": os.path.join(self.data_home, "protection.key")}
        task = str(uuid.uuid4())
        ours = [".0a1b2c3d4e5f.vtmp", ".0a1b2c3d4e5f.partial.enc",
                f"report.{task}.enc.download", f"report.{task}.restore.tmp"]
        others = ["notes.vtmp", ".0a1b2c3d4e5f.partial.txt", f"report.{task}.txt", "report.txt"]

        def leave_in_folder():
            for name in ours + others:
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(b"left")
                os.utime(path, (time.time() - HOUR, time.time() - HOUR))

        def start():
            h = Harness(env=env)
            self.addCleanup(h.cleanup)
            self.assertTrue(h.call("check_setup")["ok"])
            return h

        first = start()
        self.assertTrue(first.call("setup_device_key", {"ownerUserId": "u1"})["ok"])
        with open(os.path.join(folder, "a.txt"), "wb") as f:
            f.write(b"plain")
        self.assertTrue(first.call("encrypt_file", {"path": os.path.join(folder, "a.txt")})["ok"])
        leave_in_folder()
        # While the run that wrote there goes on, a second start leaves its folders alone.
        start().close()
        self.assertEqual(sorted(os.listdir(folder)), sorted(ours + others + ["a.txt", "a.txt.enc"]))

        first.process.kill()
        first.process.wait()
        start()
        self.assertEqual(sorted(os.listdir(folder)), sorted(others + ["a.txt", "a.txt.enc"]))


if __name__ == "__main__":
    unittest.main()
