"""The stand-ins of veltrin-dev driven as the client drives the real services: SMS login with a
device identity, storage credentials, and a multipart upload authorised part by part."""

import base64
import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from signing_device import Device

PATIENCE = 60  # seconds: only a bound on a hang, never a measure of speed
PHONE = "13800138000"
UPLOAD_PATH = "/api/oss/upload"


class MappedHTTPSConnection(http.client.HTTPSConnection):
    """Reaches the storage stand-in under the bucket host's name, as the client's connect-to
    mapping does: the TLS name and the Host header stay those of the real host."""

    def __init__(self, host, target_port, context):
        super().__init__(host, context=context, timeout=PATIENCE)
        self._target = ("127.0.0.1", target_port)

    def connect(self):
        sock = socket.create_connection(self._target, PATIENCE)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


class VeltrinDevTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="veltrin-dev-it-")
        self.addCleanup(folder.cleanup)
        self.addresses_path = os.path.join(folder.name, "addresses.json")
        self.stderr = open(os.path.join(folder.name, "stderr.log"), "wb")
        self.addCleanup(self.stderr.close)
        self.process = subprocess.Popen(
            [os.environ["VELTRIN_DEV"], "--addresses", self.addresses_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.addCleanup(self.end_process)
        self.addresses = self.wait_for_addresses()
        self.backend = self.addresses["backend"]

    def end_process(self):
        # Asked to stop rather than killed, so that it removes its temporary data folder.
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(PATIENCE)

    def wait_for_addresses(self):
        deadline = time.monotonic() + PATIENCE
        while not os.path.exists(self.addresses_path):
            self.assertIsNone(self.process.poll(), "veltrin-dev ended before it was ready")
            self.assertLess(time.monotonic(), deadline, "veltrin-dev never wrote its addresses")
            time.sleep(0.05)
        with open(self.addresses_path, encoding="utf-8") as f:
            return json.load(f)

    def call(self, method, path, body=None, headers=None, raw=None):
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        request = urllib.request.Request(
            self.backend + path, data=data, method=method,
            headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as refusal:
            return refusal.code, refusal.read()

    def call_json(self, method, path, body=None, headers=None):
        status, payload = self.call(method, path, body, headers)
        return status, json.loads(payload)

    def login(self, device, phone=PHONE):
        status, _ = self.call_json(
            "POST", "/api/auth/sms-send", {"phone": phone, "purpose": "login"})
        self.assertEqual(status, 200)
        status, sms = self.call_json("GET", "/__dev/sms?phone=" + phone)
        self.assertEqual(status, 200)
        code = sms["data"]["code"]
        self.assertRegex(code, r"^\d{6}$")
        status, reply = self.call_json(
            "POST", "/api/auth/sms-verify",
            {"phone": phone, "code": code, **device.login_identity(phone)})
        self.assertEqual(status, 200, reply)
        return reply["data"]["token"]

    def upload_step(self, token, device, body, headers=None):
        if headers is None:
            headers = device.proof_headers(token, UPLOAD_PATH)
        return self.call_json(
            "POST", UPLOAD_PATH, body, {"Authorization": "Bearer " + token, **headers})

    def put_part(self, url, headers, data):
        context = ssl.create_default_context(cafile=self.addresses["caFile"])
        target_port = int(self.addresses["env"]["VELTRIN_CONNECT_TO"].rsplit(":", 1)[1])
        address = urllib.parse.urlsplit(url)
        self.assertEqual(address.scheme, "https")
        connection = MappedHTTPSConnection(address.hostname, target_port, context)
        self.addCleanup(connection.close)
        connection.request("PUT", address.path + "?" + address.query, body=data, headers=headers)
        reply = connection.getresponse()
        return reply.status, reply.getheader("ETag"), reply.read()

    def test_a_device_uploads_two_parts_and_the_object_reads_back(self):
        self.assertEqual(self.addresses["storageDomain"], "veltrin.test")
        self.assertEqual(self.addresses["env"]["VELTRIN_CA_FILE"], self.addresses["caFile"])
        device = Device()
        token = self.login(device)

        status, sts = self.call_json(
            "POST", "/api/oss/sts",
            headers={"Authorization": "Bearer " + token,
                     **device.proof_headers(token, "/api/oss/sts")})
        self.assertEqual(status, 200, sts)
        credentials = sts["data"]
        self.assertEqual(credentials["bucket"], self.addresses["bucket"])
        self.assertEqual(credentials["region"], self.addresses["region"])
        self.assertRegex(credentials["prefix"], r"^users/[^/]+/$")
        for name in ("accessKeyId", "accessKeySecret", "securityToken"):
            self.assertTrue(credentials[name], name)

        key = credentials["prefix"] + "backups/two-parts.bin"
        parts = [os.urandom(100 * 1024 + 7), os.urandom(3000)]
        status, init = self.upload_step(
            token, device, {"action": "init", "key": key, "maxBytes": sum(map(len, parts))})
        self.assertEqual(status, 200, init)
        upload_id = init["data"]["uploadId"]

        completed = []
        for number, data in enumerate(parts, start=1):
            md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
            status, part = self.upload_step(token, device, {
                "action": "part", "bytes": len(data), "key": key, "md5": md5,
                "partNumber": number, "uploadId": upload_id})
            self.assertEqual(status, 200, part)
            put_status, etag, answer = self.put_part(
                part["data"]["url"], part["data"]["headers"], data)
            self.assertEqual(put_status, 200, answer)
            completed.append({"etag": etag.strip('"'), "partNumber": number})

        status, complete = self.upload_step(token, device, {
            "action": "complete", "key": key, "parts": completed, "uploadId": upload_id})
        self.assertEqual(status, 200, complete)

        status, stored = self.call("GET", "/__dev/storage/objects?key=" + urllib.parse.quote(key))
        self.assertEqual(status, 200)
        self.assertEqual(stored, b"".join(parts))

        status, recorded = self.call_json("GET", "/__dev/requests")
        self.assertEqual(status, 200)
        uploads = [r for r in recorded["data"] if r["path"] == UPLOAD_PATH]
        self.assertEqual(len(uploads), 4)
        self.assertTrue(all("x-device-signature" in r["headers"] for r in uploads))

    def test_uploads_without_a_valid_device_proof_are_refused(self):
        device = Device()
        token = self.login(device)
        init = {"action": "init", "key": "users/x/a.bin", "maxBytes": 10}
        cases = [
            # 403, never 401: a signing fault must not look like an ended session.
            ("no proof", {}, 403),
            ("signed by another device", Device().proof_headers(token, UPLOAD_PATH), 403),
            ("signed for another path", device.proof_headers(token, "/api/oss/sts"), 403),
        ]
        for name, headers, expected in cases:
            with self.subTest(name):
                status, reply = self.upload_step(token, device, init, headers)
                self.assertEqual(status, expected, reply)
                self.assertIs(reply["success"], False)
                self.assertIsInstance(reply["error"], str)

    def test_sigterm_stops_both_servers_and_exits_cleanly(self):
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(PATIENCE), 0)


if __name__ == "__main__":
    unittest.main()
