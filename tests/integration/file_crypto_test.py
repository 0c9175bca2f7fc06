"""Encrypting and decrypting files and folders as the page does, through the harness."""

import hashlib
import os
import tempfile
import unittest

from harness import Harness

LIMIT = 536870912
OVERHEAD = 28


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def invalid_path(message):
    return {"code": "INVALID_PATH", "message": message}


def current_umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def too_large(path):
    return {"code": "FILE_TOO_LARGE", "message": f"文件超过 512 MB 限制: {path}"}


class FileCryptoCase(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.cleanup)
        work = tempfile.TemporaryDirectory(prefix="veltrin-files-")
        self.addCleanup(work.cleanup)
        self.root = os.path.realpath(work.name)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def ok(self, cmd, args):
        reply = self.h.call(cmd, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def error(self, cmd, args):
        reply = self.h.call(cmd, args)
        self.assertFalse(reply["ok"], reply)
        return reply["error"]


class LockedKeyTest(FileCryptoCase):
    def test_path_errors_are_reported_before_the_locked_key(self):
        write(self.path("a.txt"), b"plain")
        write(self.path("a.txt.enc"), b"x" * 40)
        os.mkdir(self.path("folder"))
        not_logged_in = {"code": "NOT_LOGGED_IN", "message": "请先登录"}
        cases = [
            ("encrypt_file", {"path": ""}, invalid_path("路径不能为空")),
            ("encrypt_file", {"path": self.path("a.txt")}, not_logged_in),
            ("encrypt_folder", {"folderPath": self.path("folder")}, not_logged_in),
            ("decrypt_file", {"encryptedPath": self.path("a.txt.enc"),
                              "destPath": self.path("folder")},
             invalid_path(f"目标路径是目录: {self.path('folder')}")),
            ("decrypt_file", {"encryptedPath": self.path("a.txt.enc"),
                              "destPath": self.path("out.txt")}, not_logged_in),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.error(cmd, args), expected)
        self.assertEqual(sorted(os.listdir(self.root)), ["a.txt", "a.txt.enc", "folder"])


class UnlockedKeyTest(FileCryptoCase):
    def setUp(self):
        super().setUp()
        self.ok("setup_device_key", {"ownerUserId": "u1"})

    def encrypt(self, path):
        return self.ok("encrypt_file", {"path": path})

    def test_a_file_round_trips_over_an_existing_destination(self):
        content = os.urandom(100000)
        write(self.path("in", "report.pdf"), content)
        write(self.path("out", "restored.pdf"), b"an older file, replaced")

        sealed = self.encrypt(self.path("in", "..", "in", "report.pdf"))
        self.assertEqual(list(sealed), ["encryptedPath", "originalSize", "encryptedSize",
                                        "checksum"])
        self.assertEqual(sealed["encryptedPath"], self.path("in", "report.pdf.enc"))
        self.assertEqual(sealed["originalSize"], len(content))
        self.assertEqual(sealed["encryptedSize"], len(content) + OVERHEAD)
        written = read(sealed["encryptedPath"])
        self.assertEqual(len(written), sealed["encryptedSize"])
        self.assertEqual(sealed["checksum"], hashlib.sha256(written).hexdigest())

        opened = self.ok("decrypt_file", {"encryptedPath": sealed["encryptedPath"],
                                          "destPath": self.path("out", "restored.pdf")})
        self.assertEqual(opened, {"decryptedPath": self.path("out", "restored.pdf"),
                                  "size": len(content)})
        self.assertEqual(read(self.path("out", "restored.pdf")), content)
        self.assertEqual(os.listdir(self.path("out")), ["restored.pdf"])

    def test_names_as_long_as_the_system_allows_round_trip(self):
        usual = 0o666 & ~current_umask()
        # 70 Chinese characters are 210 bytes; 251 bytes leave room for ".enc" within 255.
        for name in ["长" * 70, "n" * 251]:
            with self.subTest(length=len(name.encode())):
                folder = self.path(f"in-{len(name)}")
                content = os.urandom(5000)
                write(os.path.join(folder, name), content)
                sealed = self.encrypt(os.path.join(folder, name))
                self.assertEqual(sealed["encryptedPath"], os.path.join(folder, name + ".enc"))
                # The plaintext under a name of the longest length the folder takes.
                destination = self.path(f"out-{len(name)}", "长" * 85 if len(name) == 70
                                        else "d" * 255)
                os.makedirs(os.path.dirname(destination))
                opened = self.ok("decrypt_file", {"encryptedPath": sealed["encryptedPath"],
                                                  "destPath": destination})
                self.assertEqual(opened["size"], len(content))
                self.assertEqual(read(destination), content)
                self.assertEqual(os.stat(destination).st_mode & 0o777, usual)
                self.assertEqual(os.listdir(os.path.dirname(destination)),
                                 [os.path.basename(destination)])

                os.remove(sealed["encryptedPath"])
                totals = self.ok("encrypt_folder", {"folderPath": folder})
                self.assertEqual(totals["fileCount"], 1)
                self.assertEqual(sorted(os.listdir(folder)), [name, name + ".enc"])

    def test_extension_rules_ignore_case(self):
        write(self.path("notes.txt"), b"notes")
        write(self.path("notes.ENC"), b"not really sealed")
        self.assertEqual(self.error("encrypt_file", {"path": self.path("notes.ENC")}),
                         invalid_path("不能重复加密 .enc 文件"))
        self.assertEqual(
            self.error("decrypt_file", {"encryptedPath": self.path("notes.txt"),
                                        "destPath": self.path("out.txt")}),
            invalid_path("请选择 .enc 加密文件"))

        os.replace(self.encrypt(self.path("notes.txt"))["encryptedPath"], self.path("notes.ENC"))
        opened = self.ok("decrypt_file", {"encryptedPath": self.path("notes.ENC"),
                                          "destPath": self.path("out.txt")})
        self.assertEqual(opened["size"], 5)
        self.assertEqual(read(self.path("out.txt")), b"notes")

    def test_undecryptable_files_are_crypto_errors(self):
        write(self.path("short.enc"), b"x" * 27)
        write(self.path("garbled.enc"), os.urandom(60))
        cases = [
            ("short.enc", "解密失败: encrypted data too short"),
            ("garbled.enc", "解密失败: decryption failed (wrong key or corrupted data)"),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                self.assertEqual(
                    self.error("decrypt_file", {"encryptedPath": self.path(name),
                                                "destPath": self.path("out.txt")}),
                    {"code": "CRYPTO_ERROR", "message": message})
        self.assertFalse(os.path.exists(self.path("out.txt")))

    def test_files_over_512_mib_are_refused_before_anything_is_written(self):
        sparse(self.path("tree", "sub", "huge.bin"), LIMIT + 1)
        write(self.path("tree", "small.txt"), b"small")
        self.assertEqual(self.error("encrypt_file", {"path": self.path("tree", "sub", "huge.bin")}),
                         too_large(self.path("tree", "sub", "huge.bin")))
        self.assertEqual(self.error("encrypt_folder", {"folderPath": self.path("tree")}),
                         too_large(self.path("tree", "sub", "huge.bin")))
        self.assertEqual(sorted(os.listdir(self.path("tree"))), ["small.txt", "sub"])
        self.assertEqual(os.listdir(self.path("tree", "sub")), ["huge.bin"])

    def test_a_folder_with_nothing_to_encrypt_succeeds_empty(self):
        write(self.path("sealed", "a.enc"), b"x")
        write(self.path("sealed", "sub", "B.Enc"), b"y")
        os.mkdir(self.path("empty"))
        for folder in ["sealed", "empty"]:
            with self.subTest(folder=folder):
                self.assertEqual(
                    self.ok("encrypt_folder", {"folderPath": self.path(folder)}),
                    {"fileCount": 0, "totalOriginalSize": 0, "totalEncryptedSize": 0,
                     "errors": []})

    def test_a_folder_is_encrypted_without_following_links(self):
        write(self.path("outside", "x.txt"), b"outside")
        write(self.path("tree", "a.txt"), b"aaa")
        write(self.path("tree", "sub", "b.txt"), b"bbbbb")
        os.symlink(self.path("outside", "x.txt"), self.path("tree", "link.txt"))
        os.symlink(self.path("outside"), self.path("tree", "link-folder"))

        result = self.ok("encrypt_folder", {"folderPath": self.path("tree")})
        self.assertEqual(result, {"fileCount": 2, "totalOriginalSize": 8,
                                  "totalEncryptedSize": 8 + 2 * OVERHEAD, "errors": []})
        self.assertEqual(sorted(os.listdir(self.path("tree"))),
                         ["a.txt", "a.txt.enc", "link-folder", "link.txt", "sub"])
        self.assertEqual(sorted(os.listdir(self.path("tree", "sub"))), ["b.txt", "b.txt.enc"])
        self.assertEqual(os.listdir(self.path("outside")), ["x.txt"])

        opened = self.ok("decrypt_file", {"encryptedPath": self.path("tree", "sub", "b.txt.enc"),
                                          "destPath": self.path("b.out")})
        self.assertEqual(opened["size"], 5)
        self.assertEqual(read(self.path("b.out")), b"bbbbb")

    def block_the_third_file(self, folder):
        """Makes the third file in walk order fail, a folder standing where its ".enc" output
        goes, and gives the first file an ".enc" file from before; answers both paths.

        The walk lists entries as the system does, so the order comes from the listing; the
        attempt is repeated should the new entries reorder it.
        """
        def files():
            return [n for n in os.listdir(folder) if not n.endswith(".enc")]
        for _ in range(10):
            first, _, third = files()[:3]
            os.mkdir(os.path.join(folder, third + ".enc"))
            write(os.path.join(folder, first + ".enc"), b"bytes from before")
            if files()[:3:2] == [first, third]:
                return os.path.join(folder, first), os.path.join(folder, third)
            os.rmdir(os.path.join(folder, third + ".enc"))
            os.remove(os.path.join(folder, first + ".enc"))
        self.fail("the folder listing never settled")

    def test_one_failed_file_undoes_the_whole_folder(self):
        folder = self.path("five")
        for i in range(5):
            write(os.path.join(folder, f"file{i}.txt"), b"x" * (i + 1))
        first, third = self.block_the_third_file(folder)
        before = sorted(os.listdir(folder))

        error = self.error("encrypt_folder", {"folderPath": folder})
        self.assertEqual(error["code"], "FOLDER_ENCRYPT_FAILED")
        self.assertEqual(error["message"], "文件夹加密失败，已清理 4 个已生成文件")
        self.assertEqual(len(error["errors"]), 1)
        self.assertTrue(error["errors"][0].startswith(f"{third}: 写入加密文件失败: "),
                        error["errors"][0])
        self.assertEqual(sorted(os.listdir(folder)), before)
        self.assertEqual(read(first + ".enc"), b"bytes from before")


if __name__ == "__main__":
    unittest.main()
