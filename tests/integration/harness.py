"""Drives veltrin-harness over its JSON-lines protocol, each run in fresh data folders."""

import ctypes
import json
import os
import queue
import subprocess
import tempfile
import threading

PATIENCE = 60  # seconds: only a bound on a hang, never a measure of speed

# What lets root ignore file permissions and take leases on others' files: CAP_DAC_OVERRIDE,
# CAP_DAC_READ_SEARCH, CAP_FOWNER and CAP_LEASE.
_FILE_PRIVILEGES = (1, 2, 3, 28)
_PR_CAPBSET_DROP = 24


def _drop_file_privileges():
    """Run in the child before it starts: root keeps its account but gets an ordinary
    account's rights on files, as a user's program has them."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in _FILE_PRIVILEGES:
        if libc.prctl(_PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


class Harness:
    def __init__(self, *arguments, env=None, keep_bus=False, ordinary_file_rights=False):
        self.home = tempfile.TemporaryDirectory(prefix="veltrin-it-")
        self.data_home = os.path.join(self.home.name, "data")
        full_env = dict(os.environ)
        full_env.update({
            "HOME": self.home.name,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(self.home.name, "config"),
        })
        if not keep_bus:
            # The user's protection key: a file of this run, never a desktop keyring.
            full_env["VELTRIN_PROTECTION_KEY_FILE"] = os.path.join(self.home.name, "protection.key")
            full_env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        full_env.pop("LOCALAPPDATA", None)
        full_env.update(env or {})
        self.stderr_path = os.path.join(self.home.name, "stderr.log")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            [os.environ["VELTRIN_HARNESS"], *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
            env=full_env, preexec_fn=_drop_file_privileges if ordinary_file_rights else None)
        self._next_id = 0
        self._replies = {}
        self._others = queue.Queue()
        self._cond = threading.Condition()
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = json.loads(raw)
            with self._cond:
                self.lines.append(line)
                if "id" in line and "ok" in line:
                    self._replies[line["id"]] = line
                    self._cond.notify_all()
                else:
                    self._others.put(line)

    def send(self, request):
        self.process.stdin.write((json.dumps(request) + "\n").encode())
        self.process.stdin.flush()

    def call(self, cmd, args=None, raw_bytes=None):
        self._next_id += 1
        request = {"id": self._next_id, "cmd": cmd}
        if raw_bytes is not None:
            request["bytes"] = raw_bytes
        elif args is not None:
            request["args"] = args
        self.send(request)
        return self.reply(self._next_id)

    def reply(self, request_id):
        with self._cond:
            if not self._cond.wait_for(lambda: request_id in self._replies, PATIENCE):
                raise TimeoutError(f"no reply to request {request_id}")
            return self._replies.pop(request_id)

    def next_line(self, timeout=PATIENCE):
        """The next event or notification line."""
        return self._others.get(timeout=timeout)

    def wait_event(self, name, timeout=PATIENCE):
        while True:
            line = self.next_line(timeout)
            if line.get("event") == name:
                return line["payload"]

    def peak_memory_mib(self):
        """The process's largest resident set so far."""
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        """Ends the input and returns the exit code."""
        self.process.stdin.close()
        code = self.process.wait(timeout=PATIENCE)
        self._reader.join(timeout=PATIENCE)
        self._stderr.close()
        return code

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8") as f:
            return f.read()

    def cleanup(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=PATIENCE)
        for stream in (self.process.stdin, self.process.stdout):
            if not stream.closed:
                stream.close()
        if not self._stderr.closed:
            self._stderr.close()
        self.home.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
