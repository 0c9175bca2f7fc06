"""Backs up one 1 GiB file to the local stand-ins, then restores it with start_download in a fresh
harness process and reports the restore's throughput and that process's peak memory. A figure,
not a test: run it by hand after `make build`:

    VELTRIN_DEV=build/dev/veltrin-dev VELTRIN_HARNESS=build/veltrin-harness \\
        python3 bench/download_bench.py [--mib 1024]
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from harness import Harness  # noqa: E402
from standins import DevServices  # noqa: E402

SIX = ("access_key_id", "access_key_secret", "security_token", "bucket", "region", "prefix")


def write_random(path, mib):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(mib):
            block = os.urandom(2**20)
            digest.update(block)
            f.write(block)
    return digest.hexdigest()


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(2**22):
            digest.update(block)
    return digest.hexdigest()


def back_up(harness, sts, path):
    reply = harness.call("start_backup", {"paths": [path], "backupName": "bench", "sts": sts})
    if not reply["ok"]:
        raise RuntimeError(reply)
    done = harness.wait_event("backup-complete", timeout=3600)
    if not done["success"]:
        raise RuntimeError(done)


def restore(harness, sts, key, size, save_dir):
    files = [{"backup_id": "bench", "file_name": "", "oss_key": key, "file_size": size}]
    started = time.monotonic()
    reply = harness.call("start_download", {"files": files, "saveDir": save_dir,
                                            "sts": {name: sts[name] for name in SIX}})
    if not reply["ok"]:
        raise RuntimeError(reply)
    done = harness.wait_event("download-complete", timeout=3600)
    seconds = time.monotonic() - started
    if not done["success"]:
        raise RuntimeError(done)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=1024)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="veltrin-bench-")
    dev = DevServices()
    writer = Harness(env=dev.env)
    reader = None
    try:
        writer.call("setup_device_key", {"ownerUserId": "bench"})
        token = dev.login(writer)
        sts = dev.sts(token)
        source = os.path.join(work, "big.bin")
        expected = write_random(source, args.mib)
        back_up(writer, sts, source)
        os.remove(source)
        writer.close()

        # The restore runs in a process of its own, so that its peak memory is its own.
        reader = Harness(env={**dev.env, "HOME": writer.home.name,
                              "XDG_DATA_HOME": writer.data_home,
                              "XDG_CONFIG_HOME": os.path.join(writer.home.name, "config"),
                              "VELTRIN_PROTECTION_KEY_FILE":
                                  os.path.join(writer.home.name, "protection.key")})
        unlocked = reader.call("unlock_device_key", {"ownerUserId": "bench"})
        if not unlocked["ok"]:
            raise RuntimeError(unlocked)
        save_dir = os.path.join(work, "restored")
        key = sts["prefix"] + "bench/big.bin.enc"
        seconds = restore(reader, sts, key, args.mib * 2**20, save_dir)
        size = args.mib * 2**20
        print(f"restore: {size / 2**20:.0f} MiB in {seconds:.1f} s = "
              f"{size / 1e6 / seconds:.1f} MB/s ({size / 2**20 / seconds:.1f} MiB/s)")
        print(f"restoring harness peak memory: {reader.peak_memory_mib():.0f} MiB")
        if file_digest(os.path.join(save_dir, "big.bin")) != expected:
            raise RuntimeError("the restored file differs from the one backed up")
    finally:
        if reader:
            reader.cleanup()
        writer.cleanup()
        dev.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
