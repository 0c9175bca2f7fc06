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


if __name__ == "__main__":
    unittest.main()
