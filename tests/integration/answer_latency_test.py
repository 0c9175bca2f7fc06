"""The latency veltrin-dev adds to every answer of its storage and backup service stand-ins, as a
network's round trip would: each answer waits it out, answers on other connections wait beside
it rather than after it, and the control routes never wait."""

import os
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import veltrin_dev_test
from standins import DevServices

PATIENCE = 60  # seconds: only a bound on a hang, never a measure of speed
LATENCY = "/__dev/latency"
# Long enough that no answer under it comes back while a test runs.
FOREVER_MS = 600_000


class AnswerLatencyTest(unittest.TestCase):
    def start(self, latency_ms=0):
        self.dev = DevServices(latency_ms=latency_ms)
        self.addCleanup(self.dev.close)

    def backend_answer(self):
        """An API request that needs no login, on a connection of its own: its status."""
        try:
            with urllib.request.urlopen(self.dev.backend + "/api/app/update-check",
                                        timeout=PATIENCE) as reply:
                return reply.status
        except urllib.error.HTTPError as refusal:
            return refusal.code

    def storage_answer(self):
        """An unsigned read on a connection of its own: its status (the refusal's)."""
        addresses = self.dev.addresses
        context = ssl.create_default_context(cafile=addresses["caFile"])
        port = int(addresses["env"]["VELTRIN_CONNECT_TO"].rsplit(":", 1)[1])
        host = f"{addresses['bucket']}.oss-{addresses['region']}.{addresses['storageDomain']}"
        connection = veltrin_dev_test.MappedHTTPSConnection(host, port, context)
        try:
            connection.request("GET", "/nothing-here")
            reply = connection.getresponse()
            reply.read()
            return reply.status
        finally:
            connection.close()

    def latency(self, changes=None):
        """The control route's answer: the envelope's data, or its status on a refusal."""
        answer = self.dev.call("POST" if changes is not None else "GET", LATENCY, changes)
        return answer["data"] if answer["success"] else answer

    def wait_until_waiting(self, backend, storage):
        deadline = time.monotonic() + PATIENCE
        while True:
            state = self.latency()
            if (state["backend"]["waiting"], state["storage"]["waiting"]) == (backend, storage):
                return
            self.assertLess(time.monotonic(), deadline, f"never {backend} and {storage}: {state}")
            time.sleep(0.02)

    def test_every_answer_waits_the_latency_given_at_the_start(self):
        self.start(latency_ms=200)
        self.assertEqual(self.latency(), {"backend": {"ms": 200, "waiting": 0},
                                          "storage": {"ms": 200, "waiting": 0}})
        for name, answer, status in (("backend", self.backend_answer, 200),
                                     ("storage", self.storage_answer, 403)):
            with self.subTest(name):
                started = time.monotonic()
                self.assertEqual(answer(), status)
                self.assertGreaterEqual(time.monotonic() - started, 0.2)

    def test_answers_on_other_connections_wait_beside_each_other(self):
        self.start()
        self.assertEqual(self.latency({"backend": FOREVER_MS, "storage": FOREVER_MS}),
                         {"backend": {"ms": FOREVER_MS, "waiting": 0},
                          "storage": {"ms": FOREVER_MS, "waiting": 0}})
        each = 8
        statuses = []
        requests = [threading.Thread(target=lambda answer=answer: statuses.append(answer()))
                    for answer in [self.backend_answer] * each + [self.storage_answer] * each]
        for request in requests:
            request.start()
        # All of them wait at once; the control routes meanwhile never wait.
        self.wait_until_waiting(each, each)
        self.assertEqual(statuses, [])
        self.assertEqual(self.latency({"storage": 0})["storage"]["ms"], 0)
        self.wait_until_waiting(each, 0)
        self.assertEqual(self.latency({"backend": 0})["backend"]["ms"], 0)
        self.wait_until_waiting(0, 0)
        for request in requests:
            request.join(PATIENCE)
        self.assertEqual(sorted(statuses), [200] * each + [403] * each)

    def test_a_bad_latency_is_refused_and_changes_nothing(self):
        self.start(latency_ms=5)
        for bad in ({"backend": -1}, {"storage": "10"}, {"storage": 86_400_001},
                    {"backend": 10, "network": 10}, [10]):
            with self.subTest(bad):
                self.assertEqual(self.latency(bad)["success"], False)
                self.assertEqual(self.latency(), {"backend": {"ms": 5, "waiting": 0},
                                                  "storage": {"ms": 5, "waiting": 0}})
        for bad in ("-1", "1.5", "ten", "", "86400001"):
            with self.subTest(flag=bad), tempfile.TemporaryDirectory() as folder:
                ended = subprocess.run(
                    [os.environ["VELTRIN_DEV"], "--addresses", os.path.join(folder, "a.json"),
                     "--latency-ms", bad], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, timeout=PATIENCE)
                self.assertEqual(ended.returncode, 2)
                self.assertIn(b"--latency-ms", ended.stderr)


if __name__ == "__main__":
    unittest.main()
