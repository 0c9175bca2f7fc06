"""Paths and names from the page, read by the commands through the harness."""

import os
import tempfile
import unittest

from harness import Harness

INVALID = "路径包含无效字符"
STS = {"access_key_id": "k", "access_key_secret": "s", "security_token": "t",
       "bucket": "b", "region": "r", "prefix": "p/"}


def item(name="a.txt", key="p/docs/a.txt.enc"):
    return {"backup_id": "b1", "file_name": name, "oss_key": key, "file_size": 1}


class PathArgumentsTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.cleanup)
        work = tempfile.TemporaryDirectory(prefix="veltrin-args-")
        self.addCleanup(work.cleanup)
        self.root = os.path.realpath(work.name)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    # The system ends a path at NUL: cut there, each of these would name a file that exists.
    def test_a_path_or_name_holding_nul_is_refused_at_once(self):
        for name, data in [("a.txt", b"plain"), ("a.txt.enc", b"x" * 40)]:
            with open(self.path(name), "wb") as f:
                f.write(data)
        os.mkdir(self.path("folder"))
        refused = {"code": "INVALID_PATH", "message": INVALID}
        cases = [
            ("encrypt_file", {"path": self.path("a.txt") + "\0.pdf"}, refused),
            ("encrypt_folder", {"folderPath": self.path("folder") + "\0/sub"}, refused),
            ("decrypt_file", {"encryptedPath": self.path("a.txt.enc") + "\0.enc",
                              "destPath": self.path("out.txt")}, refused),
            ("decrypt_file", {"encryptedPath": self.path("a.txt.enc"),
                              "destPath": self.path("out.txt") + "\0x"}, refused),
            ("start_backup", {"paths": [self.path("a.txt"), self.path("folder") + "\0x"],
                              "backupName": "docs", "sts": STS}, INVALID),
            ("start_backup", {"paths": [self.path("a.txt")], "backupName": "docs\0/x",
                              "sts": STS}, INVALID),
            ("start_download", {"files": [item()], "saveDir": self.path("folder") + "\0x",
                                "sts": STS}, INVALID),
            ("start_download", {"files": [item(name="a.txt\0x", key="p/other")],
                                "saveDir": self.root, "sts": STS}, INVALID),
            ("start_download", {"files": [item(key="p/docs/a\0.txt.enc")],
                                "saveDir": self.root, "sts": STS}, INVALID),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd, args=args):
                reply = self.h.call(cmd, args)
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["error"], expected)
        self.assertEqual(sorted(os.listdir(self.root)), ["a.txt", "a.txt.enc", "folder"])
        self.assertEqual(os.listdir(self.path("folder")), [])


if __name__ == "__main__":
    unittest.main()
