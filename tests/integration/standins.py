"""veltrin-dev for harness tests: the stand-ins on loopback, a login the way the page does it
(SMS code, the harness's own device identity), and fresh temporary credentials."""

import base64
import hashlib
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

PATIENCE = 60



def wait_for(condition, what, patience=60):
    """Polls a state until it holds; the deadline only bounds a hang."""
    deadline = time.monotonic() + patience
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)

class SqlServerControl:
    """The SQL Server stand-in's control server: its scenario and its connection log."""

    def __init__(self, address):
        self.host = address["host"]
        self.port = address["port"]
        self.browser_port = address["browserPort"]
        self.control = address["control"]

    def _call(self, method, path, body=None):
        data = None if method == "GET" else json.dumps(body or {}).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
            return json.loads(reply.read())

    def set_scenario(self, **changes):
        """Replaces the named members of the scenario; gives the whole scenario."""
        return self._call("POST", "/scenario", changes)

    def scenario(self):
        return self._call("GET", "/scenario")

    def log(self):
        """One line per connection, oldest first."""
        return self._call("GET", "/log")

    def reset(self):
        return self._call("POST", "/reset")


class DevServices:
    def __init__(self, latency_ms=0):
        """`latency_ms`: what every answer of the storage and backup service stand-ins waits."""
        self.signer = None
        self.folder = tempfile.TemporaryDirectory(prefix="veltrin-standins-")
        addresses = os.path.join(self.folder.name, "addresses.json")
        self._stderr = open(os.path.join(self.folder.name, "dev.log"), "wb")
        self.process = subprocess.Popen(
            [os.environ["VELTRIN_DEV"], "--addresses", addresses]
            + (["--latency-ms", str(latency_ms)] if latency_ms else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._stderr)
        deadline = time.monotonic() + PATIENCE
        while not os.path.exists(addresses):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("veltrin-dev did not start")
            time.sleep(0.05)
        with open(addresses, encoding="utf-8") as f:
            self.addresses = json.load(f)
        self.backend = self.addresses["backend"]
        self.env = self.addresses["env"]
        self.sqlserver = SqlServerControl(self.addresses["sqlserver"])

    def call(self, method, path, body=None, token=None, signer=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers.update(self.device_proof(method, path, token, signer))
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.backend + path, data=data, method=method,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
                return json.loads(reply.read())
        except urllib.error.HTTPError as refusal:
            return json.loads(refusal.read())

    def device_proof(self, method, path, token, signer=None):
        """The bearer token with the device proof that a session of the harness's device
        carries on every request, signed by the harness (the login's, unless another one of
        the same device is given) as the page has it signed."""
        stamp = str(int(time.time() * 1000))
        nonce = str(uuid.uuid4())
        token_hash = hashlib.sha256(token.encode()).hexdigest()
        message = "\n".join(
            ["veltrin-device-request-v1", method.upper(), path, token_hash, stamp, nonce])
        signature = (signer or self.signer).call(
            "sign_device_message", {"message": message})["value"]
        return {"Authorization": "Bearer " + token, "X-Device-Timestamp": stamp,
                "X-Device-Nonce": nonce, "X-Device-Signature": signature}

    def login(self, harness, phone="13800000000"):
        """Logs in with the harness's device identity; gives the session token. The harness
        then signs the session's requests."""
        self.signer = harness
        self.call("POST", "/api/auth/sms-send", {"phone": phone, "purpose": "login"})
        code = self.call("GET", "/__dev/sms?phone=" + phone)["data"]["code"]
        identity = harness.call("get_device_identity")["value"]
        stamp = str(int(time.time() * 1000))
        message = "\n".join(["veltrin-device-login-v1", phone, identity["installationId"], stamp])
        signature = harness.call("sign_device_message", {"message": message})["value"]
        reply = self.call("POST", "/api/auth/sms-verify", {
            "phone": phone, "code": code, "installationId": identity["installationId"],
            "devicePublicKey": identity["devicePublicKey"], "deviceTimestamp": stamp,
            "deviceSignature": signature})
        return reply["data"]["token"]

    def sts(self, token, signer=None):
        """The credentials as the page passes them to the native commands."""
        data = self.call("POST", "/api/oss/sts", token=token, signer=signer)["data"]
        return {"access_key_id": data["accessKeyId"], "access_key_secret": data["accessKeySecret"],
                "security_token": data["securityToken"], "bucket": data["bucket"],
                "region": data["region"], "prefix": data["prefix"], "api_base": self.backend,
                "auth_token": token}

    def object(self, key):
        request = urllib.request.Request(
            self.backend + "/__dev/storage/objects?key=" + urllib.parse.quote(key, safe=""))
        with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
            return reply.read()

    def put_object(self, key, data):
        """Stores the raw bytes as object `key`, past every signature check."""
        request = urllib.request.Request(
            self.backend + "/__dev/storage/objects?key=" + urllib.parse.quote(key, safe=""),
            data=data, method="PUT", headers={"Content-Type": "application/octet-stream"})
        with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
            answer = json.loads(reply.read())
        if not answer.get("success"):
            raise RuntimeError(f"cannot store {key}: {answer}")

    def set_storage_faults(self, faults):
        return self.call("POST", "/__dev/storage/faults", faults)

    def set_latency(self, backend=None, storage=None):
        """Milliseconds every answer of the named stand-ins waits from now on; gives both."""
        changes = {name: ms for name, ms in (("backend", backend), ("storage", storage))
                   if ms is not None}
        return self.call("POST", "/__dev/latency", changes)["data"]

    def latency(self):
        """Each stand-in's latency and how many answers wait it out now."""
        return self.call("GET", "/__dev/latency")["data"]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            # It removes its data folder on the way out: after a benchmark of 100,000 uploads
            # that alone takes over a minute.
            self.process.wait(10 * PATIENCE)
        self._stderr.close()
        self.folder.cleanup()


class LoggedInTest(unittest.TestCase):
    """Each test gets fresh stand-ins and a harness with an unlocked key, a login and its
    credentials; `master` is the master key, for checking objects independently."""

    HARNESS_OPTIONS = {}

    def setUp(self):
        from harness import Harness
        self.dev = DevServices()
        self.addCleanup(self.dev.close)
        self.h = Harness(env=self.dev.env, **self.HARNESS_OPTIONS)
        self.addCleanup(self.h.cleanup)
        self.assertTrue(self.h.call("setup_device_key", {"ownerUserId": "u1"})["ok"])
        self.master = base64.b64decode(
            self.h.call("export_master_key_for_escrow", {"ownerUserId": "u1"})["value"])
        self.token = self.dev.login(self.h)
        self.sts = self.dev.sts(self.token)

    def reserved(self, signer=None):
        """The capacity the service still holds for open uploads; `signer` a harness of the
        login's device (the first one when not given)."""
        profile = self.dev.call("GET", "/api/user/profile", token=self.token,
                                signer=signer or self.h)
        return profile["data"]["storageReserved"]

    def restarted(self):
        """Kills the harness as a crash would and starts another on the same folders, its key
        unlocked again; gives the new one."""
        from harness import Harness
        self.h.process.kill()
        self.h.process.wait()
        again = Harness(env={**self.dev.env, "HOME": self.h.home.name,
                             "XDG_DATA_HOME": self.h.data_home,
                             "XDG_CONFIG_HOME": os.path.join(self.h.home.name, "config"),
                             "VELTRIN_PROTECTION_KEY_FILE":
                                 os.path.join(self.h.home.name, "protection.key")},
                        **self.HARNESS_OPTIONS)
        self.addCleanup(again.cleanup)
        self.assertTrue(again.call("unlock_device_key", {"ownerUserId": "u1"})["ok"])
        return again
