"""Backs up one 1 GiB file and 2000 small files to the local stand-ins and reports throughput
and the harness's peak memory. A figure, not a test: run it by hand after `make build`:

    VELTRIN_DEV=build/dev/veltrin-dev VELTRIN_HARNESS=build/veltrin-harness \\
        python3 bench/file_backup_bench.py [--big-mib 1024] [--small 2000]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from harness import Harness  # noqa: E402
from standins import DevServices  # noqa: E402


def run(label, harness, dev, token, paths, total_bytes, files):
    sts = dev.sts(token)
    started = time.monotonic()
    reply = harness.call("start_backup", {"paths": paths, "backupName": label, "sts": sts})
    if not reply["ok"]:
        raise RuntimeError(reply)
    done = harness.wait_event("backup-complete", timeout=3600)
    seconds = time.monotonic() - started
    if not done["success"]:
        raise RuntimeError(done)
    print(f"{label}: {files} files, {total_bytes / 2**20:.1f} MiB in {seconds:.1f} s = "
          f"{total_bytes / 2**20 / seconds:.1f} MiB/s, {files / seconds:.1f} files/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big-mib", type=int, default=1024)
    parser.add_argument("--small", type=int, default=2000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="veltrin-bench-")
    dev = DevServices()
    harness = Harness(env=dev.env)
    try:
        harness.call("setup_device_key", {"ownerUserId": "bench"})
        token = dev.login(harness)

        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            for _ in range(args.big_mib):
                f.write(os.urandom(2**20))
        run("big", harness, dev, token, [big], args.big_mib * 2**20, 1)

        small = os.path.join(work, "small")
        os.makedirs(small)
        for i in range(args.small):
            with open(os.path.join(small, f"{i:05}.txt"), "wb") as f:
                f.write(os.urandom(4096))
        run("small", harness, dev, token, [small], args.small * 4096, args.small)

        print(f"harness peak memory: {harness.peak_memory_mib():.0f} MiB")
    finally:
        harness.cleanup()
        dev.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
