"""Veltrin backing up a SQL Server database beside a backup of one file of the same size and
`zstd -3 -T0` on that file, in one run. A measurement, not a test: it asserts no figure. Run it by
hand after a build:

    VELTRIN_DEV=build/dev/veltrin-dev VELTRIN_HARNESS=build/veltrin-harness \\
        python3 bench/sqlserver_backup.py [--mib 1024] [--compressible] [--editions express]

The database is the SQL Server stand-in's (in veltrin-dev), its BACKUP file seeded pseudo-random
bytes, which do not compress; with --compressible, 8 KiB pages of table rows, which do. Each
edition gets stand-ins and a harness of its own:
  developer  the client asks BACKUP for COMPRESSION and uploads the frames as they are (the
             stand-in writes the same bytes either way)
  express    no COMPRESSION: the client compresses each frame with zstd before it is encrypted
BACKUP is timed from start_db_backup to its answer, the upload from there to db-backup-complete.
Stored/file is what the storage stand-in received for the parts over the file's size.

The file is the BACKUP file itself, backed up as a user's file by stand-ins and a harness of its
own (start_backup to backup-complete); each database upload's speed is then given as a share of
that backup's. A quick run:

    ... python3 bench/sqlserver_backup.py --mib 64 --editions express

zstd compresses the very file the client uploaded: a hard link made when BACKUP has answered
keeps it after the client deletes it. Everything lives in one temporary folder removed at the end.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

from compare import (MIB, Client, FileSet, Stop, Veltrin, cpu_model, filesystem_of, fmt_size,
                     on_sigterm, version, warm)

DATABASE = "Bench"
EDITIONS = {"developer": "Developer Edition (64-bit)", "express": "Express Edition (64-bit)"}


def backup(veltrin, port, timeout, link):
    """(measure as compare.py's, BACKUP s, upload s, stored bytes, the file's SHA-256); the file
    stays as `link`."""
    harness = veltrin.harness
    source = harness.call("add_db_source", {"input": {
        "name": "bench", "host": "127.0.0.1", "port": port, "database": DATABASE,
        "authType": "sql", "username": "sa", "password": "Passw0rd!"}})
    if not source["ok"]:
        raise RuntimeError(source)
    sts = veltrin.dev.sts(veltrin.token)
    moments, found = {}, {}

    def run():
        moments["start"] = time.monotonic()
        reply = harness.call("start_db_backup", {"sourceId": source["value"]["id"],
                                                 "kind": "full", "backupName": "bench",
                                                 "sts": sts})
        moments["answered"] = time.monotonic()
        if not reply["ok"]:
            raise RuntimeError(reply)
        found["sha256"] = keep(veltrin.dev.sqlserver, link)
        done = veltrin.wait_complete("db-backup-complete", reply["value"]["taskId"], timeout)
        moments["done"] = time.monotonic()
        if not done["success"]:
            raise RuntimeError(f"Veltrin database backup: {done}")
        found["key"] = done["ossKey"]

    measure = veltrin.measured(run)
    return (measure, moments["answered"] - moments["start"], moments["done"] - moments["answered"],
            stored_bytes(veltrin.dev, found["key"]), found["sha256"])


def keep(sql, link):
    """The stand-ins' folder is in the work folder, so a hard link there can be made."""
    written = [entry for line in sql.log() for entry in line.get("backups", [])][-1]
    os.link(written["path"], link)
    return written["sha256"]


def stored_bytes(dev, key=""):
    requests = dev.call("GET", "/__dev/storage/requests")["data"]
    return sum(r["bodySize"] for r in requests
               if r["method"] == "PUT" and r["status"] == 200 and "uploadId=" in r["query"]
               and r["path"].endswith(key))


def file_backup(path, timeout):
    """The file backed up alone, as compare.py backs up a set: (measure, stored bytes)."""
    veltrin = Veltrin(timeout)
    try:
        file_set = FileSet("file", os.path.dirname(path))
        warm(file_set.folder)
        os.sync()
        # Fresh stand-ins: every part they received is this backup's.
        return veltrin.backup(file_set, "file"), stored_bytes(veltrin.dev)
    finally:
        veltrin.close()


def run_edition(edition, args, link):
    veltrin = Veltrin(args.timeout)
    try:
        sql = veltrin.dev.sqlserver
        sql.set_scenario(edition=EDITIONS[edition],
                         content="pages" if args.compressible else "random",
                         databases={DATABASE: {"backupSize": args.mib * MIB}})
        os.sync()
        return backup(veltrin, sql.port, args.timeout, link)
    finally:
        veltrin.close()


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, on_sigterm)
    for name in ("VELTRIN_DEV", "VELTRIN_HARNESS"):
        if not os.environ.get(name):
            sys.exit(f"{name} is not set: point it at the build's binary")
    if shutil.which("zstd") is None:
        sys.exit("zstd is not installed (apt-get install zstd)")
    work = tempfile.mkdtemp(prefix="veltrin-sqlserver-bench-", dir=args.work)
    # Harness homes, the stand-ins' folders and the backup files go into the same folder.
    os.environ["TMPDIR"] = work
    tempfile.tempdir = work
    client = Client(work)
    try:
        print_header(args, work)
        # A folder of its own: the file's backup takes the whole folder.
        rows, digests, source = [], set(), os.path.join(work, "file", "bench.bak")
        os.makedirs(os.path.dirname(source))
        for edition in args.editions:
            link = os.path.join(work, f"{edition}.bak")
            measure, dump, upload, stored, digest = run_edition(edition, args, link)
            rows.append((f"veltrin {edition}", dump, upload, measure[0], measure[1], measure[2],
                         stored))
            digests.add(digest)
            if os.path.exists(source):
                os.remove(link)
            else:
                os.rename(link, source)
        if len(digests) != 1:
            raise RuntimeError("the editions' BACKUP files differ; zstd would not compare")
        measure, stored = file_backup(source, args.timeout)
        rows.append(("veltrin file", None, measure[0], measure[0], measure[1], measure[2],
                     stored))
        os.sync()
        packed = os.path.join(work, "bench.zst")
        wall, cpu, peak = client.run(["zstd", "-3", "-T0", "-q", "-f", source, "-o", packed],
                                     timeout=args.timeout)
        rows.append(("zstd -3 -T0", None, wall, None, cpu, peak, os.path.getsize(packed)))
        report(rows, args.mib * MIB)
        file_upload = rows[-2][2]
        print("database upload / one file's backup of the same size (speed; > 1: the database "
              "faster)")
        for name, _, upload, *_ in rows[:-2]:
            print(f"  {name:18} {file_upload / upload:5.2f}")
        print(flush=True)
    except (KeyboardInterrupt, Stop):
        print("\nstopped; cleaning up", file=sys.stderr)
        sys.exit(130)
    finally:
        client.stop()
        shutil.rmtree(work, ignore_errors=True)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=1024, help="the BACKUP file's size")
    parser.add_argument("--compressible", action="store_true",
                        help="database pages instead of bytes that do not compress")
    parser.add_argument("--editions", default=",".join(EDITIONS),
                        help="which of developer,express to run")
    parser.add_argument("--work", help="where the run's temporary folder goes (default: TMPDIR)")
    parser.add_argument("--timeout", type=float, default=3600,
                        help="seconds one backup may take before the run gives up")
    args = parser.parse_args()
    args.editions = [e for e in args.editions.split(",") if e]
    unknown = set(args.editions) - set(EDITIONS)
    if unknown or not args.editions:
        parser.error(f"--editions: unknown {', '.join(sorted(unknown))}" if unknown
                     else "--editions: none given")
    if args.work and not os.path.isdir(args.work):
        parser.error(f"--work {args.work} is no folder")
    return args


def print_header(args, work):
    cores = sorted(os.sched_getaffinity(0))
    print(f"host: {cpu_model()}, {os.cpu_count()} cores, running on {len(cores)}")
    print(f"work folder: {work} ({filesystem_of(work)}), removed at the end")
    content = "8 KiB pages of table rows" if args.compressible else "pseudo-random bytes"
    print(f"database {DATABASE}: a full BACKUP of {fmt_size(args.mib * MIB)}, {content}")
    print(f"veltrin: veltrin-harness {os.environ['VELTRIN_HARNESS']}, stand-ins "
          f"{os.environ['VELTRIN_DEV']}")
    print("veltrin file: the first edition's BACKUP file backed up as a user's file, by stand-ins "
          "and a harness of its own")
    print(f"zstd: {version(['zstd', '--version']).strip('* ')}, on the file of the first "
          f"edition's BACKUP")
    print(flush=True)


def report(rows, size):
    print("MB/s = file bytes / 1e6 / seconds; CPU = user+sys seconds of the client (harness or "
          "zstd), peak = its VmHWM;\nstored/file = bytes the storage received for the parts "
          "(zstd: its output) / file bytes")
    print(f"{'':18} {'BACKUP s':>8} {'upload s':>8} {'MB/s':>7} {'whole s':>8} {'MB/s':>7} "
          f"{'CPU s':>7} {'peak MiB':>8} {'stored/file':>11}")
    for name, dump, work, whole, cpu, peak, out in rows:
        print(f"{name:18} {seconds(dump):>8} {seconds(work):>8} {rate(size, work):>7} "
              f"{seconds(whole):>8} {rate(size, whole):>7} {cpu:7.2f} {peak:8.0f} "
              f"{out / size:11.3f}")
    print(flush=True)


def seconds(value):
    return "-" if value is None else f"{value:.2f}"


def rate(size, value):
    return "-" if value is None else f"{size / 1e6 / value:.1f}"


if __name__ == "__main__":
    main()
