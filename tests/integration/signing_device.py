"""A device identity in the test, signing as the native side signs for the page and for the
upload endpoint: the login proof, device proofs and backup-client signatures."""

import base64
import hashlib
import os
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def now_millis():
    return str(int(time.time() * 1000))


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


class Device:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_key = base64.b64encode(raw).decode()
        self.installation_id = hashlib.sha256(raw).hexdigest()

    def sign(self, *lines):
        return base64.b64encode(self.key.sign("\n".join(lines).encode())).decode()

    def login_identity(self, phone):
        timestamp = now_millis()
        return {
            "installationId": self.installation_id,
            "devicePublicKey": self.public_key,
            "deviceTimestamp": timestamp,
            "deviceSignature": self.sign(
                "veltrin-device-login-v1", phone, self.installation_id, timestamp),
        }

    def proof_headers(self, token, path, method="POST", nonce=None):
        """`path` with its query, as sent. The native side's nonce by default; the page sends
        a UUID text."""
        timestamp = now_millis()
        nonce = nonce or os.urandom(16).hex()
        return {
            "x-device-timestamp": timestamp,
            "x-device-nonce": nonce,
            "x-device-signature": self.sign(
                "veltrin-device-request-v1", method, path, sha256_hex(token), timestamp, nonce),
        }

    def client_headers(self, token, path, body):
        """The backup-client signature over a POST of the body text."""
        timestamp = now_millis()
        nonce = str(uuid.uuid4())
        return {
            "x-backup-client-key": self.public_key,
            "x-backup-client-time": timestamp,
            "x-backup-client-nonce": nonce,
            "x-backup-client-signature": self.sign(
                "veltrin-backup-client-v1", "POST", path, sha256_hex(token or ""), timestamp,
                nonce, sha256_hex(body)),
        }
