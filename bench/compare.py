"""Veltrin beside restic and rclone crypt: backup and restore of the same data, on loopback, in one
run and interleaved. A measurement, not a test: it asserts no figure. Run it by hand after a build:

    VELTRIN_DEV=build/dev/veltrin-dev VELTRIN_HARNESS=build/veltrin-harness \\
        python3 bench/compare.py [--cores 2] [--rounds 3] [--scaling 1000,10000,100000]

--scaling-restore restores each scaling backup too, in a harness started afresh for it, so that
its peak memory is the restore's own; --sets '' --systems veltrin runs the scaling alone (a
backup of 100,000 files can take longer than the default --scaling-timeout of 600 s):

    ... python3 bench/compare.py --sets '' --systems veltrin --scaling 30000,100000 \\
        --scaling-restore --scaling-timeout 3600

The data set: one large file (1 GiB), 200 files of 4 MiB and 2,000 files of 4 KiB, random bytes,
each set in a folder of its own and each timed apart; and a mix of a 256 MiB file, 32 files of
4 MiB and 2,000 of 4 KiB in one folder. The 4 KiB set also gives files per second and client CPU
per file: for Veltrin the harness's own CPU time, the stand-ins' apart. Then Veltrin alone backs
up and restores --latency-files 4 KiB files with 0, 10 and 30 ms (--latencies) added to every
answer of both stand-ins, as a network's round trip would add them. Quick runs scale it down:

    ... python3 bench/compare.py --large-mib 64 --medium-files 20 --medium-mib 1 \\
        --small-files 200 --mix-large-mib 16 --mix-medium-files 4 --mix-small-files 200 \\
        --latency-files 50

The peers, both Debian's (installed with apt-get when missing):
  restic   `backup --compression off`, a fresh repository per backup, served over restic's REST
           protocol by `rclone serve restic` on 127.0.0.1; `restore latest` into a fresh folder.
  rclone   `copy` to and from a crypt remote over `rclone serve webdav` on 127.0.0.1.
Veltrin runs veltrin-harness against the stand-ins (veltrin-dev), which listen on loopback too.

Every restore is compared byte for byte with its source. Everything the run makes (data set
unless --data, repositories, stand-in storage, restored folders, caches) lives in one temporary
folder that is removed at the end, also after Ctrl-C.
"""

import argparse
import hashlib
import os
import queue
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from harness import Harness  # noqa: E402
from standins import DevServices  # noqa: E402

MIB = 1 << 20
GIB = 1 << 30
TICK = os.sysconf("SC_CLK_TCK")
SIX = ("access_key_id", "access_key_secret", "security_token", "bucket", "region", "prefix")
SYSTEMS = ("veltrin", "restic", "rclone")
SET_NAMES = ("large", "medium", "small", "mix")
PEER_PASSWORD = "bench-only-password"


class Stop(BaseException):
    """SIGTERM, turned into an exception so that the cleanup runs as it does for Ctrl-C."""


def on_sigterm(signum, frame):
    raise Stop()


# ---------------------------------------------------------------------------------------------
# Processes: their CPU time and peak memory


def cpu_seconds(pid):
    """User plus system time of a live process, all its threads."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime: fields 14 and 15


def peak_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak(pid):
    """Sets the process's peak resident set back to its current one, so that the peak read after
    an operation is that operation's own. False where the kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Client:
    """One run of a peer's command line: wall time, and the rusage of that process alone."""

    def __init__(self, log_folder):
        self.log_folder = log_folder
        self.count = 0
        self.running = None

    def run(self, command, cwd=None, env=None, timeout=None):
        self.count += 1
        log_path = os.path.join(self.log_folder, f"client-{self.count:04}.log")
        with open(log_path, "wb") as log:
            started = time.monotonic()
            self.running = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
            status, usage, peak = wait_measuring(self.running, timeout)
            wall = time.monotonic() - started
            self.running = None
        if status != 0:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                tail = f.read()[-2000:]
            raise RuntimeError(f"{' '.join(command)} failed ({status}):\n{tail}")
        return wall, usage.ru_utime + usage.ru_stime, peak

    def stop(self):
        if self.running is not None and self.running.poll() is None:
            self.running.kill()
            self.running.wait()


def wait_measuring(process, timeout):
    """The exit code, the rusage of the process and its peak resident set (MiB).

    The peak is the program's own VmHWM, read while it runs: ru_maxrss would not do, since at
    exec the kernel keeps the high-water mark of the address space being replaced, and that is
    this script's (subprocess starts children with vfork, sharing it)."""
    deadline = None if timeout is None else time.monotonic() + timeout
    peak = 0.0
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return process.returncode, usage, peak
        try:
            seen = peak_mib(process.pid)
            if seen == seen:  # a process that is ending has no VmHWM any more: nan
                peak = max(peak, seen)
        except OSError:
            pass
        if deadline is not None and time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise TimeoutError(f"{process.args[0]} still running after {timeout} s")
        time.sleep(0.005)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, patience=30):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[:3]} ended with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


class Server:
    """An `rclone serve` on loopback, its log in the run's folder."""

    def __init__(self, kind, folder, log_folder, env):
        self.port = free_port()
        self.log = open(os.path.join(log_folder, f"serve-{kind}.log"), "wb")
        self.process = subprocess.Popen(
            ["rclone", "serve", kind, folder, "--addr", f"127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        try:
            wait_for_port(self.port, self.process)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


# ---------------------------------------------------------------------------------------------
# The data set


class FileSet:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        self.files = []  # relative path, size
        for root, _, names in os.walk(folder):
            for file_name in sorted(names):
                path = os.path.join(root, file_name)
                self.files.append((os.path.relpath(path, folder), os.path.getsize(path)))
        self.bytes = sum(size for _, size in self.files)

    def describe(self):
        counts = {}
        for _, size in self.files:
            counts[size] = counts.get(size, 0) + 1
        kinds = " + ".join(f"{n} × {fmt_size(size)}" for size, n in sorted(counts.items(),
                                                                          reverse=True))
        return f"{self.name}: {kinds} = {fmt_size(self.bytes)}"


def fmt_size(n):
    for unit, scale in (("GiB", GIB), ("MiB", MIB)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    if n >= MIB:
        return f"{n / MIB:.1f} MiB"
    return f"{n // 1024} KiB" if n >= 1024 and n % 1024 == 0 else f"{n} B"


def write_random_files(folder, count, size, name="{:06}.bin"):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, name.format(i)), "wb") as f:
            left = size
            while left:
                block = min(left, 4 * MIB)
                f.write(os.urandom(block))
                left -= block


def data_set(root, args):
    """The sets under root: each one taken as it is when its folder exists, else made."""
    medium, small = args.medium_mib * MIB, args.small_kib * 1024
    wanted = {"large": [(1, args.large_mib * MIB, "{:06}.bin")],
              "medium": [(args.medium_files, medium, "{:06}.bin")],
              "small": [(args.small_files, small, "{:06}.bin")],
              "mix": [(1, args.mix_large_mib * MIB, "large-{:06}.bin"),
                      (args.mix_medium_files, medium, "medium-{:06}.bin"),
                      (args.mix_small_files, small, "small-{:06}.bin")]}
    sets = {}
    for name in args.sets:
        folder = os.path.join(root, name)
        if not os.path.isdir(folder):
            partial = folder + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            for count, size, pattern in wanted[name]:
                write_random_files(partial, count, size, pattern)
            os.rename(partial, folder)
        sets[name] = FileSet(name, folder)
        if not sets[name].files:
            raise RuntimeError(f"{folder} holds no file")
    return sets


def warm(folder):
    """Reads every file once, so that the source is in the page cache for each system alike."""
    for root, _, names in os.walk(folder):
        for file_name in names:
            with open(os.path.join(root, file_name), "rb", buffering=0) as f:
                while f.read(8 * MIB):
                    pass


def same_files(source, restored):
    """None when the restored folder holds exactly the source's files with the same bytes; else
    what differs."""
    got = {}
    for root, _, names in os.walk(restored):
        for file_name in names:
            path = os.path.join(root, file_name)
            got[os.path.relpath(path, restored)] = path
    expected = {relative for relative, _ in source.files}
    if set(got) != expected:
        missing = sorted(expected - set(got))[:3]
        extra = sorted(set(got) - expected)[:3]
        return f"missing {missing}, unexpected {extra}"
    for relative, _ in source.files:
        with open(os.path.join(source.folder, relative), "rb") as a, open(got[relative], "rb") as b:
            while True:
                x, y = a.read(4 * MIB), b.read(4 * MIB)
                if x != y:
                    return f"{relative} differs"
                if not x:
                    break
    return None


# ---------------------------------------------------------------------------------------------
# The three systems. Each backup and restore gives one measurement:
#   wall (s), client CPU (s), client peak (MiB), server CPU (s)


def home_env(home):
    """A harness's data folders and key file in `home`, so that a later harness of the same
    device finds what an earlier one left there."""
    return {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "VELTRIN_PROTECTION_KEY_FILE": os.path.join(home, "protection.key")}


class Veltrin:
    name = "veltrin"

    def __init__(self, timeout, dev=None, home=None):
        """With `home`, the harness keeps its data there; with `dev` as well, it is a later
        harness of an earlier one's device: its stand-ins, its key unlocked instead of set up."""
        self.timeout = timeout
        self.last_progress = None
        self.harness = None
        self.own_dev = dev is None
        self.dev = dev or DevServices()
        try:
            env = dict(self.dev.env)
            if home:
                os.makedirs(home, exist_ok=True)
                env.update(home_env(home))
            self.harness = Harness(env=env)
            key_command = "setup_device_key" if self.own_dev else "unlock_device_key"
            reply = self.harness.call(key_command, {"ownerUserId": "bench"})
            if not reply["ok"]:
                raise RuntimeError(reply)
            self.token = self.dev.login(self.harness)
            self.peak_is_own = reset_peak(self.harness.process.pid)
        except BaseException:
            self.close()
            raise

    def describe(self):
        peak = "" if self.peak_is_own else " (peak memory since the harness started: " \
            "its clear_refs refused a reset)"
        return (f"veltrin-harness {os.environ['VELTRIN_HARNESS']}, stand-ins "
                f"{os.environ['VELTRIN_DEV']} on {self.dev.backend}{peak}")

    def measured(self, action):
        pid, dev_pid = self.harness.process.pid, self.dev.process.pid
        reset_peak(pid)
        cpu, dev_cpu = cpu_seconds(pid), cpu_seconds(dev_pid)
        started = time.monotonic()
        action()
        wall = time.monotonic() - started
        return (wall, cpu_seconds(pid) - cpu, peak_mib(pid), cpu_seconds(dev_pid) - dev_cpu)

    def wait_complete(self, event, task_id, timeout):
        """The task's completion event, or TimeoutError; the last progress seen is kept."""
        deadline = time.monotonic() + timeout
        self.last_progress = None
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(event)
            try:
                line = self.harness.next_line(timeout=min(left, 5))
            except queue.Empty:
                if self.harness.process.poll() is not None:
                    raise RuntimeError(f"veltrin-harness ended: {self.harness.stderr()[-2000:]}")
                continue
            payload = line.get("payload") or {}
            if line.get("event") == "backup-progress":
                self.last_progress = payload
            if line.get("event") == event and payload.get("taskId") == task_id:
                return payload

    def start_backup(self, file_set, label):
        sts = self.dev.sts(self.token)
        reply = self.harness.call("start_backup", {"paths": [file_set.folder],
                                                   "backupName": label, "sts": sts})
        if not reply["ok"]:
            raise RuntimeError(reply)
        return reply["value"]["taskId"]

    def backup(self, file_set, label):
        def run():
            task_id = self.start_backup(file_set, label)
            done = self.wait_complete("backup-complete", task_id, self.timeout)
            if not done["success"]:
                raise RuntimeError(f"Veltrin backup {label}: {done}")
        return self.measured(run)

    def restore(self, file_set, label, target):
        sts = self.dev.sts(self.token)
        prefix = sts["prefix"] + label + "/"
        item = {"backup_id": label, "file_name": label, "oss_key": prefix,
                "file_size": file_set.bytes}

        def run():
            reply = self.harness.call("start_download", {
                "files": [item], "saveDir": target, "sts": {k: sts[k] for k in SIX}})
            if not reply["ok"]:
                raise RuntimeError(reply)
            done = self.wait_complete("download-complete", reply["value"]["taskId"], self.timeout)
            if not done["success"]:
                raise RuntimeError(f"Veltrin restore {label}: {done}")
        return self.measured(run), target

    def end_harness(self):
        """Lets the harness end as the program does at quit; the stand-ins stay."""
        if self.harness:
            self.harness.close()
            self.harness.cleanup()
            self.harness = None

    def close(self):
        if self.harness:
            self.harness.cleanup()
        if self.own_dev:
            self.dev.close()


class Restic:
    name = "restic"

    def __init__(self, work, client, timeout):
        self.client, self.timeout = client, timeout
        self.repos = os.path.join(work, "restic-repos")
        os.makedirs(self.repos)
        self.env = {**os.environ, "RESTIC_PASSWORD": PEER_PASSWORD,
                    "RESTIC_CACHE_DIR": os.path.join(work, "restic-cache")}
        self.server = Server("restic", self.repos, work, self.env)

    def describe(self):
        return (f"{version(['restic', 'version'])}, REST repository by `rclone serve restic` "
                f"on 127.0.0.1:{self.server.port}")

    def repo(self, label):
        return f"rest:http://127.0.0.1:{self.server.port}/{label}/"

    def measured(self, command, cwd=None):
        server_cpu = cpu_seconds(self.server.process.pid)
        wall, cpu, peak = self.client.run(command, cwd=cwd, env=self.env, timeout=self.timeout)
        return wall, cpu, peak, cpu_seconds(self.server.process.pid) - server_cpu

    def backup(self, file_set, label):
        # A fresh repository each time: one that held the data already would send nothing.
        self.client.run(["restic", "-r", self.repo(label), "init"], env=self.env)
        parent, folder = os.path.split(file_set.folder)
        return self.measured(["restic", "-r", self.repo(label), "backup", "--compression", "off",
                              folder], cwd=parent)

    def restore(self, file_set, label, target):
        measure = self.measured(["restic", "-r", self.repo(label), "restore", "latest",
                                 "--target", target])
        # A relative path is stored as it was given: the set's folder is the top of the snapshot.
        return measure, os.path.join(target, os.path.basename(file_set.folder))

    def forget(self, label):
        shutil.rmtree(os.path.join(self.repos, label), ignore_errors=True)

    def close(self):
        self.server.close()


class RcloneCrypt:
    name = "rclone"

    def __init__(self, work, client, timeout):
        self.client, self.timeout = client, timeout
        self.store = os.path.join(work, "rclone-store")
        os.makedirs(self.store)
        self.env = {**os.environ, "RCLONE_CONFIG": os.path.join(work, "rclone.conf"),
                    "RCLONE_CACHE_DIR": os.path.join(work, "rclone-cache")}
        obscured = [subprocess.run(["rclone", "obscure", secret], env=self.env, check=True,
                                   stdout=subprocess.PIPE, text=True).stdout.strip()
                    for secret in (PEER_PASSWORD, PEER_PASSWORD + "-salt")]
        self.server = Server("webdav", self.store, work, self.env)
        with open(self.env["RCLONE_CONFIG"], "w", encoding="utf-8") as f:
            f.write(f"[dav]\ntype = webdav\nurl = http://127.0.0.1:{self.server.port}/\n"
                    f"vendor = rclone\n\n[sealed]\ntype = crypt\nremote = dav:store\n"
                    f"password = {obscured[0]}\npassword2 = {obscured[1]}\n")

    def describe(self):
        return (f"{version(['rclone', 'version'])}, crypt remote over `rclone serve webdav` on "
                f"127.0.0.1:{self.server.port}, copy with rclone's default transfers (4)")

    def measured(self, command):
        server_cpu = cpu_seconds(self.server.process.pid)
        wall, cpu, peak = self.client.run(command, env=self.env, timeout=self.timeout)
        return wall, cpu, peak, cpu_seconds(self.server.process.pid) - server_cpu

    def backup(self, file_set, label):
        return self.measured(["rclone", "copy", file_set.folder, f"sealed:{label}"])

    def restore(self, file_set, label, target):
        return self.measured(["rclone", "copy", f"sealed:{label}", target]), target

    def forget(self, label):
        shutil.rmtree(os.path.join(self.store, "store"), ignore_errors=True)

    def close(self):
        self.server.close()


def version(command):
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, timeout=30).stdout.splitlines()[0]
    except (OSError, subprocess.SubprocessError, IndexError):
        return command[0] + " (version unknown)"


def ensure_peers():
    missing = [tool for tool in ("restic", "rclone") if shutil.which(tool) is None]
    if not missing:
        return
    print(f"installing {' '.join(missing)} from Debian", flush=True)
    command = ["apt-get", "install", "-y", *missing]
    if os.geteuid() != 0:
        command = ["sudo", *command]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------------------------------------
# The single-core SHA-256 rate


def sha256_rate():
    """MB/s of one thread hashing a large buffer: hashlib's, and `openssl speed`'s when it runs."""
    # 256 MiB hashed in 4 MiB pieces: a rate of large buffers without a large process.
    block = os.urandom(4 * MIB)
    best = 0.0
    for _ in range(3):
        digest = hashlib.sha256()
        started = time.perf_counter()
        for _ in range(64):
            digest.update(block)
        digest.digest()
        best = max(best, 64 * len(block) / 1e6 / (time.perf_counter() - started))
    rates = {"hashlib": best}
    try:
        out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", str(MIB),
                              "-seconds", "3"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, timeout=60).stdout
        line = [row for row in out.splitlines() if row.lower().startswith("sha256")][-1]
        rates["openssl"] = float(line.split()[-1].rstrip("k")) * 1000 / 1e6  # "k" = 1000 B/s
    except (OSError, subprocess.SubprocessError, IndexError, ValueError):
        pass
    return rates


# ---------------------------------------------------------------------------------------------
# The run


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, on_sigterm)
    for name in ("VELTRIN_DEV", "VELTRIN_HARNESS"):
        if "veltrin" in args.systems and not os.environ.get(name):
            sys.exit(f"{name} is not set: point it at the build's binary")
    if args.cores:
        available = sorted(os.sched_getaffinity(0))
        if args.cores > len(available):
            sys.exit(f"--cores {args.cores}: only {len(available)} cores are available")
        # What `taskset -c 0-(N-1)` does; every process started from here inherits it.
        os.sched_setaffinity(0, available[:args.cores])
    if any(system != "veltrin" for system in args.systems):
        ensure_peers()

    work = tempfile.mkdtemp(prefix="veltrin-compare-", dir=args.work)
    # Harness homes, the stand-ins' storage and every other temporary go into the same folder.
    os.environ["TMPDIR"] = work
    tempfile.tempdir = work
    client = Client(work)
    systems = []
    try:
        data_root = args.data or os.path.join(work, "data")
        sets = data_set(data_root, args) if args.sets else {}
        for file_set in sets.values():
            warm(file_set.folder)
        for name in args.systems:
            if name == "veltrin":
                systems.append(Veltrin(args.timeout))
            elif name == "restic":
                systems.append(Restic(work, client, args.timeout))
            else:
                systems.append(RcloneCrypt(work, client, args.timeout))
        print_header(args, work, data_root, sets, systems)
        rates = sha256_rate()
        results = run_sets(args, work, sets, systems)
        report(results, sets, rates, systems)
        for system in systems:
            system.close()
        systems.clear()
        if args.latencies and "veltrin" in args.systems:
            latency_sweep(args, work)
        if args.scaling:
            scaling(args, work)
    except (KeyboardInterrupt, Stop):
        print("\nstopped; cleaning up", file=sys.stderr)
        sys.exit(130)
    finally:
        client.stop()
        for system in systems:
            try:
                system.close()
            except Exception as failure:  # the rest is cleaned up all the same
                print(f"closing {system.name}: {failure}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", help="the data set's folder: its large/, medium/, small/ and "
                        "mix/ are taken as they are; missing ones are made there and kept")
    parser.add_argument("--work", help="where the run's temporary folder goes (default: TMPDIR)")
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--medium-files", type=int, default=200)
    parser.add_argument("--medium-mib", type=int, default=4)
    parser.add_argument("--small-files", type=int, default=2000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--mix-large-mib", type=int, default=256)
    parser.add_argument("--mix-medium-files", type=int, default=32,
                        help="files of --medium-mib in the mix")
    parser.add_argument("--mix-small-files", type=int, default=2000,
                        help="files of --small-kib in the mix")
    parser.add_argument("--sets", default=",".join(SET_NAMES),
                        help="which sets to run, of large,medium,small,mix ('' for none)")
    parser.add_argument("--latencies", default="0,10,30",
                        help="milliseconds added to every answer of both stand-ins, one Veltrin "
                        "backup and restore of --latency-files each ('' for none)")
    parser.add_argument("--latency-files", type=int, default=500,
                        help="files of --small-kib backed up and restored at each latency")
    parser.add_argument("--systems", default=",".join(SYSTEMS),
                        help="which systems to run, of veltrin,restic,rclone")
    parser.add_argument("--rounds", type=int, default=1,
                        help="repeat every measurement; the median is reported")
    parser.add_argument("--cores", type=int, help="pin everything to cores 0..N-1")
    parser.add_argument("--timeout", type=float, default=3600,
                        help="seconds one backup or restore may take before the run gives up")
    parser.add_argument("--scaling", help="counts of 4 KiB files Veltrin backs up one after "
                        "another, e.g. 1000,10000,100000, for its time per file")
    parser.add_argument("--scaling-timeout", type=float, default=600,
                        help="seconds each scaling size may take")
    parser.add_argument("--scaling-restore", action="store_true",
                        help="restore each scaling backup as well, in a fresh harness of the same "
                        "device, so that its peak memory is the restore's alone")
    args = parser.parse_args()
    args.sets = [s for s in args.sets.split(",") if s]
    args.systems = [s for s in args.systems.split(",") if s]
    for value, known, option in ((args.sets, SET_NAMES, "--sets"),
                                 (args.systems, SYSTEMS, "--systems")):
        unknown = set(value) - set(known)
        if unknown:
            parser.error(f"{option}: unknown {', '.join(sorted(unknown))}")
    args.scaling = [int(n) for n in args.scaling.split(",")] if args.scaling else []
    args.latencies = [int(ms) for ms in args.latencies.split(",") if ms]
    if args.work and not os.path.isdir(args.work):
        parser.error(f"--work {args.work} is no folder")
    return args


def cpu_model():
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def print_header(args, work, data_root, sets, systems):
    cores = sorted(os.sched_getaffinity(0))
    print(f"host: {cpu_model()}, {os.cpu_count()} cores, running on {len(cores)}: "
          f"{cores[0]}-{cores[-1]}")
    print(f"work folder: {work} ({filesystem_of(work)})")
    print(f"data: {data_root}" + (" (kept)" if args.data else " (removed at the end)"))
    for file_set in sets.values():
        print(f"  {file_set.describe()}")
    for system in systems:
        print(f"{system.name}: {system.describe()}")
    print(f"rounds: {args.rounds}; systems interleaved per set, their order rotated each round; "
          f"source read into the page cache before each backup; sync before each operation")
    if any(system.name == "veltrin" for system in systems):
        print("note: Veltrin syncs each restored file before renaming it into place, restic 0.14 "
              "and rclone do not; --work on a tmpfs takes the disk out of that")
    print(flush=True)


def filesystem_of(path):
    best, kind = "", "?"
    with open("/proc/mounts", encoding="utf-8") as f:
        for line in f:
            _, mount, fs_type = line.split()[:3]
            if path.startswith(mount) and len(mount) > len(best):
                best, kind = mount, fs_type
    return kind


def run_sets(args, work, sets, systems):
    """results[(set, direction, system)] = list of measurements, one a round."""
    results = {}
    for round_number in range(args.rounds):
        shift = round_number % len(systems) if systems else 0
        order = systems[shift:] + systems[:shift]
        for set_name, file_set in sets.items():
            label = f"{set_name}-{round_number + 1}"
            for system in order:
                warm(file_set.folder)
                os.sync()
                measure = system.backup(file_set, label)
                results.setdefault((set_name, "backup", system.name), []).append(measure)
                progress(system.name, "backup", label, measure, file_set)
            for system in order:
                target = os.path.join(work, f"restored-{system.name}-{label}")
                os.sync()
                measure, restored = system.restore(file_set, label, target)
                results.setdefault((set_name, "restore", system.name), []).append(measure)
                progress(system.name, "restore", label, measure, file_set)
                difference = same_files(file_set, restored)
                if difference:
                    raise RuntimeError(f"{system.name} restored {label} wrongly: {difference}")
                shutil.rmtree(target)
                if hasattr(system, "forget"):
                    system.forget(label)
    return results


def progress(system, direction, label, measure, file_set):
    print(f"  {system:8} {direction:8} {label:10} {measure[0]:8.2f} s "
          f"{file_set.bytes / 1e6 / measure[0]:9.1f} MB/s", file=sys.stderr, flush=True)


def median(measures, index):
    return statistics.median(m[index] for m in measures)


def figures(measures, file_set):
    wall = median(measures, 0)
    gib = file_set.bytes / GIB
    return {"wall": wall, "mbs": file_set.bytes / 1e6 / wall, "files": len(file_set.files) / wall,
            "cpu": median(measures, 1) / gib, "peak": median(measures, 2),
            "server": median(measures, 3) / gib}


def report(results, sets, rates, systems):
    if not results:
        return
    names = [s.name for s in systems]
    print("per set and direction (medians; CPU = user+sys seconds per GiB moved; client peak = "
          "VmHWM of each client process; server = veltrin-dev or rclone serve)")
    print(f"{'set':7} {'dir':8} {'system':8} {'wall s':>8} {'MB/s':>8} {'files/s':>9} "
          f"{'client CPU':>10} {'peak MiB':>9} {'server CPU':>10}")
    table = {}
    for set_name, file_set in sets.items():
        for direction in ("backup", "restore"):
            for name in names:
                f = figures(results[(set_name, direction, name)], file_set)
                table[(set_name, direction, name)] = f
                print(f"{set_name:7} {direction:8} {name:8} {f['wall']:8.2f} {f['mbs']:8.1f} "
                      f"{f['files']:9.1f} {f['cpu']:10.2f} {f['peak']:9.0f} {f['server']:10.2f}")
    if "veltrin" in names and len(names) > 1:
        print()
        print("Veltrin / peer (speed > 1: Veltrin faster; CPU and memory > 1: Veltrin uses more)")
        print(f"{'set':7} {'dir':8} {'peer':8} {'MB/s':>7} {'files/s':>8} {'client CPU':>10} "
              f"{'peak':>7} {'server CPU':>10}")
        for set_name in sets:
            for direction in ("backup", "restore"):
                v = table[(set_name, direction, "veltrin")]
                for peer in (n for n in names if n != "veltrin"):
                    p = table[(set_name, direction, peer)]
                    print(f"{set_name:7} {direction:8} {peer:8} {ratio(v['mbs'], p['mbs']):>7} "
                          f"{ratio(v['files'], p['files']):>8} {ratio(v['cpu'], p['cpu']):>10} "
                          f"{ratio(v['peak'], p['peak']):>7} "
                          f"{ratio(v['server'], p['server']):>10}")
    if "small" in sets:
        per_file(table, sets["small"], names)
    print()
    rate = max(rates.values())
    shown = ", ".join(f"{source} {value:.0f} MB/s" for source, value in rates.items())
    print(f"SHA-256, one core: {shown}; bound for one large file (hashed three times): "
          f"{rate / 3:.0f} MB/s")
    for direction in ("backup", "restore"):
        found = table.get(("large", direction, "veltrin"))
        if found:
            print(f"  Veltrin large-file {direction}: {found['mbs']:.1f} MB/s = "
                  f"{100 * found['mbs'] / (rate / 3):.0f}% of that bound")
    print(flush=True)


def per_file(table, file_set, names):
    """The small set again, per file: CPU in ms a file, client apart from the server."""
    gib = file_set.bytes / GIB
    count = len(file_set.files)
    print()
    print(f"{file_set.describe()}, per file (client CPU: the client process alone; server: "
          f"veltrin-dev or rclone serve)")
    print(f"{'dir':8} {'system':8} {'files/s':>9} {'client CPU ms/file':>18} "
          f"{'server CPU ms/file':>18}")
    for direction in ("backup", "restore"):
        for name in names:
            f = table[("small", direction, name)]
            client, server = (1000 * f[kind] * gib / count for kind in ("cpu", "server"))
            print(f"{direction:8} {name:8} {f['files']:9.1f} {client:18.3f} {server:18.3f}")


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def latency_sweep(args, work):
    """One harness and its stand-ins; before each backup both stand-ins get the next latency."""
    label = "latency"
    folder = os.path.join(work, label)
    write_random_files(folder, args.latency_files, args.small_kib * 1024)
    file_set = FileSet(label, folder)
    print(f"Veltrin with latency added to every answer of both stand-ins: {file_set.describe()}")
    veltrin = Veltrin(args.timeout)
    try:
        for ms in args.latencies:
            veltrin.dev.set_latency(backend=ms, storage=ms)
            run_label = f"{label}-{ms}ms"
            warm(folder)
            os.sync()
            latency_line(ms, "backup ", veltrin.backup(file_set, run_label), file_set)
            target = os.path.join(work, f"restored-{run_label}")
            os.sync()
            measure, restored = veltrin.restore(file_set, run_label, target)
            latency_line(ms, "restore", measure, file_set)
            difference = same_files(file_set, restored)
            if difference:
                raise RuntimeError(f"Veltrin restored {run_label} wrongly: {difference}")
            shutil.rmtree(target)
    finally:
        veltrin.close()
        shutil.rmtree(folder)
    print(flush=True)


def latency_line(ms, direction, measure, file_set):
    wall, cpu, peak, dev_cpu = measure
    count = len(file_set.files)
    print(f"  {ms:3} ms {direction} {wall:8.2f} s {count / wall:8.1f} files/s, client CPU "
          f"{1000 * cpu / count:6.3f} ms/file, stand-ins CPU {1000 * dev_cpu / count:6.3f} "
          f"ms/file, client peak {peak:6.1f} MiB", flush=True)


def scaling(args, work):
    """Each size with stand-ins and a harness of its own, so that nothing earlier weighs on it."""
    print("Veltrin time per 4 KiB file, by number of files")
    for count in args.scaling:
        label = f"scaling-{count}"
        folder = os.path.join(work, label)
        write_random_files(folder, count, 4096)
        file_set = FileSet(label, folder)
        warm(folder)
        os.sync()
        home = os.path.join(work, label + "-home")
        veltrin = Veltrin(args.scaling_timeout, home=home)
        started = time.monotonic()
        try:
            measure = veltrin.backup(file_set, label)
            scaling_line("backup ", count, measure, veltrin)
            if args.scaling_restore:
                veltrin.end_harness()
                scaling_restore(args, work, file_set, label, veltrin.dev, home)
        except TimeoutError:
            elapsed = time.monotonic() - started
            done = (veltrin.last_progress or {}).get("files_completed", 0)
            so_far = f", {1000 * elapsed / done:.2f} ms/file so far" if done else ""
            print(f"  backup  {count:>7} files: timed out after {args.scaling_timeout:.0f} s "
                  f"({done} of {count} done{so_far})", flush=True)
        finally:
            veltrin.close()
            shutil.rmtree(folder)
            shutil.rmtree(home, ignore_errors=True)


def scaling_line(direction, count, measure, veltrin):
    wall, cpu, peak, dev_cpu = measure
    print(f"  {direction} {count:>7} files: {wall:8.1f} s, {1000 * wall / count:7.2f} ms/file, "
          f"client CPU {1000 * cpu / count:6.2f} ms/file, stand-ins CPU "
          f"{1000 * dev_cpu / count:6.2f} ms/file, client peak {peak:6.1f} MiB, "
          f"stand-ins peak {peak_mib(veltrin.dev.process.pid):6.1f} MiB", flush=True)


def scaling_restore(args, work, file_set, label, dev, home):
    """The backup restored by a harness started afresh, so that nothing of the backup weighs on
    the restore's peak."""
    target = os.path.join(work, label + "-restored")
    os.sync()
    veltrin = Veltrin(args.scaling_timeout, dev=dev, home=home)
    count = len(file_set.files)
    try:
        measure, restored = veltrin.restore(file_set, label, target)
        scaling_line("restore", count, measure, veltrin)
        difference = same_files(file_set, restored)
        if difference:
            raise RuntimeError(f"Veltrin restored {label} wrongly: {difference}")
    except TimeoutError:
        print(f"  restore {count:>7} files: timed out after {args.scaling_timeout:.0f} s",
              flush=True)
    finally:
        veltrin.close()
        shutil.rmtree(target, ignore_errors=True)


if __name__ == "__main__":
    main()
